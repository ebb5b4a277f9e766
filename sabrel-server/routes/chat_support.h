// The steps the generation routes share: reading a JSON body, resolving the
// requested model, the prompt-fit check, the chat session of an
// `X-Session-Id`, admission refusals, the default stop tokens, response ids,
// and running a route's blocking work off the event loop (waiting for a
// result is `await_generation_result` of chat/result.h).
//
// Everything here may block the calling thread (model loads, driver round
// trips); route handlers call it from the blocking pool through
// `answer_blocking`, never from the event loop.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/json_body.h"
#include "lib/http/message.h"
#include "lib/json/error.h"
#include "lib/json/reader.h"
#include "sabrel-engine/generation/output.h"
#include "sabrel-engine/generation/request.h"
#include "sabrel-ort/text/tokenizer.h"
#include "sabrel-server/api/error.h"
#include "sabrel-server/drivers/driver.h"
#include "sabrel-server/registry/model_loader.h"
#include "sabrel-server/registry/registry.h"
#include "sabrel-server/registry/session_registry.h"
#include "sabrel-server/server_state.h"

namespace sabrel::server {

inline constexpr std::string_view kCapacityMessage =
    "generation capacity exceeded; retry after the server finishes queued work";
inline constexpr std::string_view kImEndToken = "<|im_end|>";

using RouteResult = std::expected<http::Response, ApiError>;

// Seconds since the Unix epoch; 0 before it.
uint64_t unix_seconds_now();
// `prefix`, this process's random value in 16 lower-case hexadecimal digits,
// "-" and a number that no other answer of this process has: unique within
// the process and across processes.
std::string response_id(std::string_view prefix);

// The record of a JSON body, or the framework-style plain-text rejection:
// 415 without a JSON content type, 400 for text that is not JSON, 422 for
// JSON of the wrong shape.
template <class T>
std::expected<T, http::Response> read_json_body(const http::Request& request,
                                                json::Result<T> (*reader)(std::string_view)) {
  if (auto rejection = http::reject_non_json(request)) return std::unexpected(std::move(*rejection));
  json::Result<T> record = reader(request.body);
  if (record) return std::move(*record);
  if (auto syntax = json::parse(request.body); !syntax)
    return std::unexpected(http::json_syntax_rejection(syntax.error().to_string()));
  return std::unexpected(http::json_data_rejection(record.error().to_string()));
}

// Runs `work` on the blocking pool and answers with its response or error;
// work that throws answers 500 with what it threw.
void answer_blocking(http::Responder responder, std::move_only_function<RouteResult()> work);
http::Response into_http_response(RouteResult result);
inline http::Response error_response(ApiError error) { return std::move(error).into_response(); }

// The loaded model for a requested id (empty or blank: the default model),
// loading a declared one first: 404 "model '{}' not found", 500 "no model
// loaded", 500 "failed to load model '{}': {}". The id is used untrimmed.
std::expected<std::shared_ptr<LoadedModel>, ApiError> resolve_model(const ModelRegistry& registry,
                                                                    const std::string& requested);

// 500 "failed to load model '{id}': " followed by the reason the load failed:
// every message below the registry's own "failed to load model ... from ..."
// line, joined by ": ".
ApiError model_load_error(const std::string& id, const base::Error& error);

// `eos_token_id` becomes the tokenizer's first end-of-sequence id; each of
// its ids, then "<|im_end|>" when the vocabulary has it, is appended as a
// one-token stop condition unless an equal one is already there.
void add_default_stop_tokens(engine::GenerateOptions& options, const ort::ModelTokenizer& tokenizer);

ApiError admission_length_overflow_error();
// Prefill plus max_tokens against the model's context limit (none: no check).
std::expected<void, ApiError> check_prompt_fit(std::optional<size_t> context_limit, uint64_t prefill,
                                               uint64_t max_tokens);

// The engine session of a client's session id on `model`, creating and
// storing one there when the id is new or the model that held it is gone or
// was loaded anew (its engine sessions went with it), and closing the session
// that displaced. An id held by another loaded model: 409 "session {id}
// belongs to model '{owner}'", since its engine session means nothing to
// this model's engine. Requests that start one id at once share the session
// the first of them stored.
std::expected<uint64_t, ApiError> resolve_session(SessionRegistry& sessions, const std::string& id,
                                                  const std::shared_ptr<LoadedModel>& model);
// Closes a session the store gave back on the driver of the model that
// created it; nothing when that model is gone. A failure: 500 `prefix` and
// the error.
std::expected<void, ApiError> close_stored_session(const StoredSession& session, std::string_view prefix);
// Closes the session a full store displaced: 500 "evicted session close failed: {}".
std::expected<void, ApiError> close_evicted_session(const StoredSession& evicted);

// 429 with retry-after 1, or 500 "engine driver stopped".
ApiError submit_error(SubmitError error);

// The outermost message of any error value.
template <class E>
std::string outer_message(const E& e) {
  return base::Error(e).message();
}

}  // namespace sabrel::server
