// The bodies of the other JSON routes: `POST /v1/completions`,
// `POST /v1/embeddings` and `POST /v1/admin/resources/vram-limit`.
//
// The reading rules are those of the chat request (chat_request.h): exact
// keys, unknown keys ignored, a repeated key refused, `null` only for optional
// fields, integers only for unsigned fields, values with several forms tried
// in a fixed order. Routes validate ranges afterwards. Records are plain
// values owned by one request task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/json/error.h"
#include "lib/json/schema.h"
#include "sabrel-server/api/chat_request.h"

namespace sabrel::server {

struct CompletionRequest {
  std::string model;
  std::string prompt;
  // Given (the empty string included): a fill-in-the-middle request.
  std::optional<std::string> suffix;
  uint64_t max_tokens = 256;
  float temperature = 1.0f;
  float top_p = 1.0f;
  float min_p = 0.0f;
  float frequency_penalty = 0.0f;
  float presence_penalty = 0.0f;
  bool stream = false;
  std::optional<StopInput> stop;
  // The number of top alternatives to report per token (not a boolean).
  std::optional<uint64_t> logprobs;
  static const json::schema::RecordDesc kSchema;
};

// One text, several texts, or several pre-tokenized inputs.
struct EmbeddingInput {
  std::variant<std::string, std::vector<std::string>, std::vector<std::vector<uint32_t>>> value;
};

enum class EncodingFormat { Float, Base64 };

struct EmbeddingRequest {
  std::string model;
  EmbeddingInput input;
  EncodingFormat encoding_format = EncodingFormat::Float;
  std::optional<uint64_t> dimensions;
  static const json::schema::RecordDesc kSchema;
};

struct SetVramLimitRequest {
  // Parsed by the route with the governor's memory-limit parser.
  std::string limit;
  static const json::schema::RecordDesc kSchema;
};

json::Result<CompletionRequest> read_completion_request(std::string_view body);
json::Result<EmbeddingRequest> read_embedding_request(std::string_view body);
json::Result<SetVramLimitRequest> read_set_vram_limit_request(std::string_view body);

}  // namespace sabrel::server
