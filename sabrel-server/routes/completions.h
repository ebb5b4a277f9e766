// `POST /v1/completions`: one prompt in, generated text out, as one JSON
// answer or as a stream of server-sent events. A request with a `suffix` is
// fill-in-the-middle: the prompt is framed by the fill-in-the-middle tokens
// that the model's tokenizer configuration declares, and the driver serves
// it alone, reporting only its final output.
//
// Like the chat route, the body is read on the event loop and the rest runs
// on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "lib/http/message.h"
#include "sabrel-engine/generation/request.h"
#include "sabrel-server/api/requests.h"
#include "sabrel-server/routes/chat_support.h"
#include "sabrel-server/server_state.h"

namespace sabrel::server {

inline constexpr uint64_t kMaxCompletionLogprobs = 5;

// The eight range checks, in order; each failure is a 400.
std::expected<void, ApiError> validate_completion_request(const CompletionRequest& request,
                                                          const ServerConfig& config);

struct PreparedCompletion {
  struct Plain {
    engine::GenerateRequest request;
  };
  struct Infill {
    std::string prompt;
    std::string suffix;
    engine::GenerateOptions options;
  };
  std::variant<Plain, Infill> kind;
  uint64_t prefill = 0;
};

// Options from the request plus the default stop tokens; the prompt
// tokenized (framed first for fill-in-the-middle, whose ids are then dropped:
// the driver frames and encodes again). 500 "prompt tokenization failed: {}".
std::expected<PreparedCompletion, ApiError> prepare_completion_generation(const CompletionRequest& request,
                                                                          const LoadedModel& model);

// Admission and submission; a plain request with a session runs in it.
std::expected<EventReceiver, ApiError> submit_completion(PreparedCompletion prepared, const std::shared_ptr<LoadedModel>& model,
                                                         const std::optional<std::string>& session_id,
                                                         AppState& state);

// The blocking body of the handler: answers `responder` (a streamed request
// as soon as it is submitted, then runs its stream task on this thread).
void run_completion(const AppState& state, const http::Headers& headers, CompletionRequest request,
                    http::Responder responder);

// The route handler.
void completions(const AppState& state, http::Request request, http::Responder responder);

}  // namespace sabrel::server
