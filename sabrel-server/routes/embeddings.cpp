/*
 * Serves embeddings: the input, which is one string, a list of strings or a list of token-id
 * lists, is turned into token id lists and checked, then each list is sent to the model's driver
 * and pooled into one vector. Every input is checked before any is embedded, so one bad item
 * refuses the whole request with 400 before the driver sees anything. The vectors are returned in
 * input order, each with its index and encoded as floats or base64, with usage counting every
 * input token. The body is read on the event loop, and the model work runs on the blocking pool
 * through answer_blocking.
 */
#include "sabrel-server/routes/embeddings.h"

#include <fmt/format.h>

#include <utility>
#include <variant>
#include <vector>

#include "lib/http/blocking_pool.h"
#include "sabrel-server/api/requests.h"
#include "sabrel-server/api/responses.h"
#include "sabrel-server/drivers/pipeline.h"
#include "sabrel-server/routes/chat_support.h"

namespace sabrel::server {

namespace {

constexpr std::string_view kEmptyInputList = "embedding input array must not be empty";
constexpr std::string_view kNoTokens = "embedding input must contain at least one token";

std::expected<std::vector<engine::TokenId>, ApiError> tokenize_input(const ort::ModelTokenizer& tokenizer,
                                                                     const std::string& text) {
  auto ids = tokenizer.encode(text);
  // Tokenization failure is treated as the client's input error, 400, and only the outermost
  // message is kept.
  if (!ids) return std::unexpected(ApiError::bad_request(fmt::format("input tokenization failed: {}", outer_message(ids.error()))));
  // A text that encodes to no tokens is refused, since there would be nothing to pool.
  if (ids->empty()) return std::unexpected(ApiError::bad_request(std::string(kNoTokens)));
  return std::move(*ids);
}

// Every input's token ids, in order; the first failing input ends the check.
std::expected<std::vector<std::vector<engine::TokenId>>, ApiError> input_tokens(const EmbeddingInput& input,
                                                                              const ort::ModelTokenizer& tokenizer) {
  std::vector<std::vector<engine::TokenId>> out;
  if (const auto* one = std::get_if<std::string>(&input.value)) {
    auto ids = tokenize_input(tokenizer, *one);
    if (!ids) return std::unexpected(ids.error());
    out.push_back(std::move(*ids));
  } else if (const auto* texts = std::get_if<std::vector<std::string>>(&input.value)) {
    if (texts->empty()) return std::unexpected(ApiError::bad_request(std::string(kEmptyInputList)));
    for (const std::string& t : *texts) {
      auto ids = tokenize_input(tokenizer, t);
      if (!ids) return std::unexpected(ids.error());
      out.push_back(std::move(*ids));
    }
  } else {
    // The remaining case is read as token-id lists; std::get throws bad_variant_access if the
    // value holds any other type.
    const auto& lists = std::get<std::vector<std::vector<uint32_t>>>(input.value);
    if (lists.empty()) return std::unexpected(ApiError::bad_request(std::string(kEmptyInputList)));
    for (const auto& ids : lists) {
      if (ids.empty()) return std::unexpected(ApiError::bad_request(std::string(kNoTokens)));
      // An id the tokenizer does not know is the client's mistake, refused
      // before the model sees it.
      for (uint32_t id : ids) {
        // The check stops at the first unknown id. Example: lists [[5, 99999]] on a smaller
        // vocabulary are refused, naming 99999.
        if (!tokenizer.tokenizer().id_to_token(id)) {
          return std::unexpected(ApiError::bad_request(fmt::format("token id {} is not in the tokenizer vocabulary", id)));
        }
      }
    }
    // The lists are copied only after every one has passed, so out is never partly filled on
    // failure.
    out.assign(lists.begin(), lists.end());
  }
  return out;
}

RouteResult embed_blocking(const AppState& state, EmbeddingRequest request) {
  auto resolved = resolve_model(state.registry, request.model);
  if (!resolved) return std::unexpected(resolved.error());
  const LoadedModel& model = **resolved;
  // Zero dimensions is refused before tokenization, so it is reported even when the input is also
  // bad.
  if (request.dimensions && *request.dimensions == 0)
    return std::unexpected(ApiError::bad_request("dimensions must be greater than zero"));
  auto inputs = input_tokens(request.input, *model.tokenizer);
  if (!inputs) return std::unexpected(inputs.error());

  // A pipeline has no embedding output to pool: the client asked the wrong model.
  if (model.is_pipeline)
    return std::unexpected(ApiError::bad_request(fmt::format("embedding failed: {}", kPipelineNoEmbeddings)));

  // The token total is read before the loop moves each id list into the driver, after which the
  // sizes are gone.
  uint64_t total = 0;
  for (const auto& ids : *inputs) total += ids.size();
  const bool base64 = request.encoding_format == EncodingFormat::Base64;
  EmbeddingResponse response;
  response.data.reserve(inputs->size());
  DriverHandle driver = model.driver;
  for (size_t i = 0; i < inputs->size(); ++i) {
    engine::EmbeddingOptions options;  // the declared or detected hidden output, mean pooling, not normalised
    // Inputs are embedded one at a time, in order; the first failure ends the request and drops
    // the vectors already made.
    auto vector = driver.embed(std::move((*inputs)[i]), options);
    if (!vector) {
      const std::string& message = vector.error().message();
      // The stopped-driver message is passed through without the prefix, matching the 500 text
      // submit_error gives for the same state.
      if (message == kDriverStoppedMessage) return std::unexpected(ApiError::internal(message));
      return std::unexpected(ApiError::internal(fmt::format("embedding failed: {}", message)));
    }
    // Each vector keeps its position i as its index, so a client can match vectors to inputs.
    response.data.push_back(EmbeddingData{encode_embedding(std::move(*vector), base64), i});
  }
  response.model = std::move(request.model);
  // Embeddings generate no tokens, so prompt and total usage are both the input token count.
  response.usage = EmbeddingUsage{total, total};
  return into_http(std::move(response).into_response());
}

}  // namespace

void embeddings(const AppState& state, http::Request request, http::Responder responder) {
  auto body = read_json_body(request, &read_embedding_request);
  if (!body) return std::move(responder).send(std::move(body.error()));
  // The request state and body are copied into the task, which must outlive this handler;
  // answer_blocking turns an exception into a 500.
  answer_blocking(std::move(responder), [state, body = std::move(*body)]() mutable {
    return embed_blocking(state, std::move(body));
  });
}

}  // namespace sabrel::server
