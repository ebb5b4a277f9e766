/*
 * Turns a multipart audio upload into a transcript. The handler only extracts the form boundary on
 * the event loop, and transcribe does the rest on the blocking pool. transcribe reads the form
 * against fixed field rules, resolves the model, refuses bad formats and MP3 file names, and
 * prepares features from the model's audio input settings. It then builds the prompt with
 * whisper_decoder_prompt and submits one greedy generation with the features attached, waiting for
 * the whole text. Prompt tokens are added to the metrics only after a generation succeeds.
 */
#include "sabrel-server/routes/transcriptions.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "lib/http/multipart.h"
#include "sabrel-preprocess/audio_input.h"
#include "sabrel-server/api/responses.h"
#include "sabrel-server/chat/result.h"
#include "sabrel-server/http/metrics.h"
#include "sabrel-server/http/router.h"
#include "sabrel-server/routes/chat_support.h"

namespace sabrel::server {

namespace {

// Text fields are short; a longer one is refused before more is kept.
constexpr size_t kTextFieldLimit = 64 * 1024;

// The file may be as large as the whole route body and must appear once; each text field is capped
// at 64 KiB.
constexpr http::FormFieldRule kFormFields[] = {
    {.name = "file", .max_bytes = kTranscriptionBodyLimit, .once = true},
    {.name = "model", .max_bytes = kTextFieldLimit, .text = true},
    {.name = "language", .max_bytes = kTextFieldLimit, .text = true},
    {.name = "response_format", .max_bytes = kTextFieldLimit, .text = true},
};

// Maps a form error to a 400 whose prefix names the failing field; an error not tied to one of the
// four fields gets the generic prefix.
ApiError form_error(const http::FormError& e) {
  std::string_view prefix = "invalid multipart form: ";
  if (e.field == "file") prefix = "failed to read audio file: ";
  else if (e.field == "model") prefix = "invalid model field: ";
  else if (e.field == "language") prefix = "invalid language field: ";
  else if (e.field == "response_format") prefix = "invalid response_format field: ";
  return ApiError::bad_request(fmt::format("{}{}", prefix, e.message));
}

// Only ASCII A–Z are lowered and every other byte passes unchanged, so "Clip.MP3" becomes
// "clip.mp3".
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

RouteResult transcribe(const AppState& state, const std::string& boundary, const std::string& body) {
  auto form = http::read_multipart_form(boundary, body, kFormFields);
  if (!form) return std::unexpected(form_error(form.error()));
  // Returns a pointer into the parsed form, or null when the field is absent.
  auto field = [&](std::string_view name) -> const http::FormField* {
    auto it = form->find(name);
    return it == form->end() ? nullptr : &it->second;
  };
  const http::FormField* model_field = field("model");
  auto model = resolve_model(state.registry, model_field ? model_field->value : std::string());
  if (!model) return std::unexpected(model.error());
  const LoadedModel& m = **model;

  const http::FormField* file = field("file");
  if (!file) return std::unexpected(ApiError::bad_request("multipart field 'file' is required"));
  const http::FormField* format_field = field("response_format");
  // Defaults to json when the field is absent; the comparison is case-sensitive, so "JSON" is
  // refused.
  const std::string format = format_field ? format_field->value : "json";
  if (format != "json" && format != "text") {
    return std::unexpected(
        ApiError::bad_request(fmt::format("unsupported response_format '{}'; expected 'json' or 'text'", format)));
  }
  // Only the file name is checked, case-insensitively. An MP3 sent without a ".mp3" name goes on
  // to feature preparation.
  if (file->filename && lower_ascii(*file->filename).ends_with(".mp3")) {
    return std::unexpected(ApiError::bad_request("MP3 audio is not supported yet; provide a PCM16 WAV file"));
  }
  // Checked after the form rules, so a malformed request gets its form error even when the model
  // has no audio input.
  if (!m.audio_input) return std::unexpected(ApiError::bad_request("this model does not support audio transcription"));
  auto features = preprocess::prepare_audio_features(
      std::span(reinterpret_cast<const uint8_t*>(file->value.data()), file->value.size()), *m.audio_input);
  if (!features) {
    return std::unexpected(ApiError::bad_request(fmt::format("invalid audio input: {}", features.error().message())));
  }
  const http::FormField* language = field("language");
  std::optional<std::string_view> language_text;
  if (language) language_text = language->value;
  auto prompt = whisper_decoder_prompt(*m.tokenizer, language_text);
  if (!prompt) return std::unexpected(prompt.error());
  // The prompt length is taken here, before the prompt is moved into the request.
  const uint64_t prefill = prompt->size();

  engine::GenerateOptions o;
  // Uses the model's audio token limit when it has one, but never more than the server's cap. For
  // example, a limit of 448 with a cap of 4096 gives 448, and with no model limit the cap of 4096
  // applies.
  o.max_new_tokens = m.audio_input->token_limit
                         ? std::min<uint64_t>(*m.audio_input->token_limit, state.config.max_output_tokens)
                         : state.config.max_output_tokens;
  o.max_context = m.context_limit;
  // Greedy decoding, with every sampling setting below at its neutral value.
  o.greedy = true;
  o.stop_on_eos = true;
  o.temperature = 0.0f;
  o.top_p = 1.0f;
  o.min_p = 0.0f;
  o.top_k = 0;
  o.repetition_penalty = 1.0f;
  o.frequency_penalty = 0.0f;
  o.presence_penalty = 0.0f;
  PipelineInputs inputs;
  // The features are the only tensor in the pipeline inputs.
  inputs.tensors.emplace_back(std::move(*features));
  DriverHandle driver = m.driver;
  auto events = driver.submit_with_media(engine::GenerateRequest{engine::PromptTokens{std::move(*prompt)}, std::move(o)},
                                         std::move(inputs));
  if (!events) return std::unexpected(submit_error(events.error()));
  // Blocks this pool thread until the generation ends.
  auto result = await_generation_result(*events);
  if (!result) return std::unexpected(ApiError::internal(fmt::format("transcription failed: {}", result.error())));
  ServerMetrics::global().add_prompt_tokens(prefill);
  // The text format answers 200 with the transcript alone; json wraps it in a response record.
  if (format == "text") return http::Response::text(200, std::move(result->text));
  return into_http(TranscriptionResponse{std::move(result->text)}.into_response());
}

}  // namespace

std::expected<std::vector<engine::TokenId>, ApiError> whisper_decoder_prompt(
    const ort::ModelTokenizer& tokenizer, std::optional<std::string_view> language) {
  std::vector<engine::TokenId> ids;
  // Falls back to the first end-of-sequence id, or 0 when the tokenizer lists none.
  if (auto start = tokenizer.token_to_id("<|startoftranscript|>")) {
    ids.push_back(*start);
  } else {
    const std::vector<uint32_t> eos = tokenizer.eos_token_ids();
    ids.push_back(eos.empty() ? 0 : eos.front());
  }
  // An empty language string is treated like no language.
  if (language && !language->empty()) {
    // For example, "EN" looks up "<|en|>". A missing language token is a 400, whereas the task
    // markers below are simply skipped when the tokenizer lacks them.
    auto id = tokenizer.token_to_id("<|" + lower_ascii(*language) + "|>");
    if (!id) {
      return std::unexpected(
          ApiError::bad_request(fmt::format("language '{}' is not supported by this model tokenizer", *language)));
    }
    ids.push_back(*id);
  }
  for (std::string_view marker : {"<|transcribe|>", "<|notimestamps|>"}) {
    if (auto id = tokenizer.token_to_id(marker)) ids.push_back(*id);
  }
  return ids;
}

void audio_transcriptions(const AppState& state, http::Request request, http::Responder responder) {
  const std::string* content_type = request.headers.find("content-type");
  // With no content type, or no boundary in it, the framework's rejection is sent from the event
  // loop.
  std::optional<std::string> boundary = content_type ? http::multipart_boundary(*content_type) : std::nullopt;
  if (!boundary) return std::move(responder).send(http::multipart_rejection());
  // The boundary and body are moved into the pool task, so the body is not copied again.
  answer_blocking(std::move(responder), [state, boundary = std::move(*boundary), body = std::move(request.body)] {
    return transcribe(state, boundary, body);
  });
}

}  // namespace sabrel::server
