// `POST /v1/audio/transcriptions`: an uploaded WAV file becomes text through
// a speech pipeline model (one that declares an audio feature input).
//
// The handler checks on the event loop that the body is a multipart form
// with a boundary (the framework's plain-text 400 otherwise) and does the
// rest on the blocking pool: reading the form's `file`, `model`, `language`
// and `response_format` fields, each within its size limit and nothing
// written to disk; resolving the model; the log-mel features; the Whisper
// decoder prompt; one greedy generation with the features, admitted like a
// chat request (429 at once when no permit is left); and the answer as JSON
// {"text": ...} or as plain text. The route's body limit is 26,214,400 bytes.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/http/message.h"
#include "sabrel-engine/generation/request.h"
#include "sabrel-ort/text/tokenizer.h"
#include "sabrel-server/api/error.h"
#include "sabrel-server/server_state.h"

namespace sabrel::server {

// The Whisper decoder prompt: "<|startoftranscript|>" (else the first
// end-of-sequence id, else 0), the language's "<|xx|>" token when a language
// is given (lower-cased; 400 "language '{}' is not supported by this model
// tokenizer" when the tokenizer has none), then "<|transcribe|>" and
// "<|notimestamps|>" when the tokenizer has them.
std::expected<std::vector<engine::TokenId>, ApiError> whisper_decoder_prompt(
    const ort::ModelTokenizer& tokenizer, std::optional<std::string_view> language);

// The route handler.
void audio_transcriptions(const AppState& state, http::Request request, http::Responder responder);

}  // namespace sabrel::server
