// `POST /v1/chat/completions`: one chat request becomes one generation on the
// requested model's driver thread, answered as one JSON completion or as a
// stream of server-sent events.
//
// The handler reads the body on the event loop (malformed bodies get the
// framework's plain-text rejections) and does everything else on the
// blocking pool: model resolution (and loading), validation, the session
// header, the media survey, the prompt, the image and audio inputs (image
// URLs are fetched here, off the server's own network unless the operator
// allows it), the prompt-fit check, the session, admission (429 at once when
// no permit is left) and submission. A streamed
// request is answered as soon as it is submitted, and its stream task runs on
// the same pool thread afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/message.h"
#include "sabrel-engine/generation/request.h"
#include "sabrel-ort/text/chat_template.h"
#include "sabrel-ort/text/tokenizer.h"
#include "sabrel-server/api/chat_request.h"
#include "sabrel-server/routes/chat_support.h"
#include "sabrel-server/server_state.h"

namespace sabrel::server {

// Sampling from the request, greedy choice, the request's stop texts in order,
// logprobs when asked for (top count 0 without `top_logprobs`), JSON mode for
// "json_object", replaced by the tool-call grammar when one applies.
engine::GenerateOptions build_chat_options(const ChatCompletionRequest& request);

struct PreparedChat {
  engine::GenerateRequest request;
  uint64_t prefill = 0;
};

// The prompt (the last message alone for a plain request in a session, the
// chat template's rendering, or the fallback prompt without a template; each
// image part flattened to `image_text`), tokenized, with the options
// completed by the default stop tokens. Errors carry the inner message that
// the handler puts behind its own prefix.
base::Result<PreparedChat> prepare_chat_generation(const ChatCompletionRequest& request,
                                                   const ort::ModelTokenizer& tokenizer,
                                                   const ort::ChatTemplate* chat_template, bool has_session,
                                                   std::string_view image_text = {});

// The generation of a chat request that carries audio: the Whisper decoder
// prompt without a language, with the chat options and default stop tokens.
std::expected<PreparedChat, ApiError> prepare_audio_chat_generation(const ChatCompletionRequest& request,
                                                                   const ort::ModelTokenizer& tokenizer);

// The blocking body of the handler: answers `responder` (a streamed request
// as soon as it is submitted, then runs its stream task on this thread).
void run_chat_completion(const AppState& state, const http::Headers& headers, ChatCompletionRequest request,
                         http::Responder responder);

// The route handler.
void chat_completions(const AppState& state, http::Request request, http::Responder responder);

}  // namespace sabrel::server
