/*
 * Carries a chat completion from the parsed body to its answer. chat_completions parses on the
 * event loop and moves the rest to the blocking pool. There chat_completion_blocking resolves the
 * model, checks the request, session header and media, builds the prompt (or the audio prompt),
 * expands images, checks the context fit, resolves the session and submits to the driver. A
 * non-streamed request waits for its result and is rendered as JSON. A streamed one leaves a
 * ChatStream that run_chat_completion runs after sending the SSE response. Each step stops at its
 * first ApiError, so later steps never run on a rejected request.
 */
#include "sabrel-server/routes/chat.h"

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "lib/http/blocking_pool.h"
#include "lib/http/sse.h"
#include "sabrel-preprocess/audio_input.h"
#include "sabrel-preprocess/image_fetch.h"
#include "sabrel-preprocess/image_input.h"
#include "sabrel-server/chat/result.h"
#include "sabrel-server/chat/tools.h"
#include "sabrel-server/chat/validation.h"
#include "sabrel-server/http/metrics.h"
#include "sabrel-server/http/sse_stream.h"
#include "sabrel-server/routes/transcriptions.h"

namespace sabrel::server {

engine::GenerateOptions build_chat_options(const ChatCompletionRequest& request) {
  engine::GenerateOptions o;
  o.max_new_tokens = request.max_tokens;
  o.temperature = request.temperature;
  o.top_p = request.top_p;
  // Penalties and the other filters are pinned to neutral values; only max tokens, temperature and
  // top_p come from the request.
  o.top_k = 0;
  o.min_p = 0.0f;
  o.repetition_penalty = 1.0f;
  o.frequency_penalty = 0.0f;
  o.presence_penalty = 0.0f;
  o.greedy = true;
  o.stop_on_eos = true;
  // logprobs without top_logprobs asks for a top count of 0.
  if (request.logprobs) o.logprobs = request.top_logprobs.value_or(0);
  if (request.response_format && request.response_format->type == ResponseFormatType::JsonObject)
    o.constraint = engine::ConstraintSpec::json();
  // Assigned after JSON mode, so a tool-call grammar replaces it when both apply.
  if (auto grammar = tool_call_constraint(request)) o.constraint = std::move(*grammar);
  if (request.stop) {
    // The stop texts keep the request's order.
    for (std::string& text : StopInput(*request.stop).into_vec()) o.stop.emplace_back(engine::StopText{std::move(text)});
  }
  return o;
}

namespace {

// Decides whether a session request may send only its last message. Any tool definition, tool
// choice, assistant tool call or tool message turns this off, and the whole conversation is
// rendered instead.
bool session_shortcut_applies(const ChatCompletionRequest& r) {
  if (r.tools && !r.tools->empty()) return false;
  if (r.tool_choice) return false;
  for (const ChatMessage& m : r.messages) {
    if (m.tool_calls && !m.tool_calls->empty()) return false;
    if (m.tool_call_id || m.role == "tool") return false;
  }
  return true;
}

base::Result<std::string> chat_prompt_text(const ChatCompletionRequest& request, const ort::ChatTemplate* chat_template,
                                           bool has_session, std::string_view image_text) {
  if (has_session && session_shortcut_applies(request)) {
    // A last message without content yields an empty prompt text.
    const ChatMessage& last = request.messages.back();
    return last.content ? last.content->text(image_text) : std::string();
  }
  if (!chat_template) return fallback_chat_prompt(request, image_text);
  auto messages = template_messages(request.messages, image_text);
  if (!messages) return std::unexpected(messages.error());
  std::optional<std::string> tools = template_tools_json(request);
  // The view points into `tools`, which must stay alive through the render call.
  std::optional<std::string_view> tools_view;
  if (tools) tools_view = *tools;
  auto rendered = chat_template->render(*messages, tools_view, true);
  if (!rendered) return std::unexpected(base::Error(fmt::format("chat template render failed: {}", rendered.error().to_string())));
  return std::move(*rendered);
}

}  // namespace

base::Result<PreparedChat> prepare_chat_generation(const ChatCompletionRequest& request,
                                                   const ort::ModelTokenizer& tokenizer,
                                                   const ort::ChatTemplate* chat_template, bool has_session,
                                                   std::string_view image_text) {
  auto text = chat_prompt_text(request, chat_template, has_session, image_text);
  if (!text) return std::unexpected(std::move(text.error()));
  auto ids = tokenizer.encode(*text);
  if (!ids) return std::unexpected(base::Error(fmt::format("Failed to tokenize prompt: {}", ids.error().to_string())));
  engine::GenerateOptions options = build_chat_options(request);
  add_default_stop_tokens(options, tokenizer);
  PreparedChat prepared;
  // This prefill counts the text prompt; resolve_media overwrites it after image expansion.
  prepared.prefill = ids->size();
  prepared.request = engine::GenerateRequest{engine::PromptTokens{std::move(*ids)}, std::move(options)};
  return prepared;
}

std::expected<PreparedChat, ApiError> prepare_audio_chat_generation(const ChatCompletionRequest& request,
                                                                   const ort::ModelTokenizer& tokenizer) {
  // The audio prompt takes nothing from the chat text; only the generation options come from the
  // request.
  auto prompt = whisper_decoder_prompt(tokenizer, std::nullopt);
  if (!prompt) return std::unexpected(prompt.error());
  engine::GenerateOptions options = build_chat_options(request);
  add_default_stop_tokens(options, tokenizer);
  PreparedChat prepared;
  prepared.prefill = prompt->size();
  prepared.request = engine::GenerateRequest{engine::PromptTokens{std::move(*prompt)}, std::move(options)};
  return prepared;
}

namespace {

// The request's image URLs and audio parts, in message and part order.
struct MediaSurvey {
  std::vector<std::string> image_urls;
  std::vector<const InputAudio*> audio;
};

// Only content given as a part list can hold media, so plain string content is skipped. The audio
// pointers point into `request`, so the survey must not outlive it.
MediaSurvey survey_media(const ChatCompletionRequest& request) {
  MediaSurvey s;
  for (const ChatMessage& m : request.messages) {
    if (!m.content) continue;
    const auto* parts = std::get_if<std::vector<ChatMessageContentPart>>(&m.content->value);
    if (!parts) continue;
    for (const ChatMessageContentPart& p : *parts) {
      if (const auto* image = std::get_if<ImageUrlPart>(&p)) s.image_urls.push_back(image->image_url.url);
      if (const auto* audio = std::get_if<InputAudioPart>(&p)) s.audio.push_back(&audio->input_audio);
    }
  }
  return s;
}

// Rules are checked in a fixed order, and the first failure names the error. Example: two audio
// parts on a non-pipeline model report the count, not the missing audio support.
std::expected<void, ApiError> check_media(const MediaSurvey& media, const LoadedModel& model) {
  if (!media.image_urls.empty() && !media.audio.empty())
    return std::unexpected(ApiError::bad_request("image and audio inputs cannot be combined in one request"));
  if (!media.image_urls.empty() && !(model.is_pipeline && model.image_binding))
    return std::unexpected(ApiError::bad_request(model.is_pipeline ? "this pipeline model does not support image input"
                                                                   : "this model does not support image input"));
  if (media.audio.size() >= 2)
    return std::unexpected(ApiError::bad_request("only one input_audio content part is supported per request"));
  if (media.audio.size() == 1 && !(model.is_pipeline && model.audio_input))
    return std::unexpected(ApiError::bad_request(model.is_pipeline ? "this pipeline model does not support audio input"
                                                                   : "this model does not support audio input"));
  // Without them the pipeline would fail at the component that reads them.
  if (media.image_urls.empty() && model.required_media.image)
    return std::unexpected(ApiError::bad_request("this model needs an image: add an image_url content part"));
  if (media.audio.empty() && model.required_media.audio)
    return std::unexpected(ApiError::bad_request("this model needs audio: add an input_audio content part"));
  return {};
}

// The text each image part stands for in the prompt: the image placeholder
// token's own text, so that the template renders it where the client put the
// image and the tokenizer turns it into the placeholder id. Clients of the
// OpenAI API never type a model's placeholder; one that does keeps its own
// placement (the count is checked when the images expand). Empty without
// images or when the vocabulary has no text for the id.
std::string image_part_text(const MediaSurvey& media, const LoadedModel& m, const ChatCompletionRequest& request) {
  if (media.image_urls.empty() || !m.image_binding) return {};
  const int64_t id = m.image_binding->placeholder_token_id();
  // A placeholder id outside the uint32_t range cannot be looked up, so no substitution text is
  // used.
  if (id < 0 || id > std::numeric_limits<uint32_t>::max()) return {};
  std::optional<std::string> text = m.tokenizer->tokenizer().id_to_token(static_cast<uint32_t>(id));
  if (!text || text->empty()) return {};
  // If any message already contains the placeholder text, returning empty leaves the client's own
  // placements in place.
  for (const ChatMessage& message : request.messages) {
    if (message.content && message.content->text().find(*text) != std::string::npos) return {};
  }
  return std::move(*text);
}

ApiError media_error(preprocess::MediaInputError error) {
  return ApiError{std::nullopt, std::move(error.message), error.status};
}

// The media inputs of the request, the prompt's image placeholders expanded.
std::expected<std::optional<PipelineInputs>, ApiError> resolve_media(const MediaSurvey& media, const LoadedModel& m,
                                                                    const ChatCompletionRequest& request,
                                                                    PreparedChat& prepared, bool allow_private_urls) {
  if (!media.image_urls.empty()) {
    // Which of the two fetcher forms is built follows the operator's allow_private_media_urls
    // setting.
    const preprocess::CurlImageFetcher fetcher =
        allow_private_urls ? preprocess::CurlImageFetcher(nullptr) : preprocess::CurlImageFetcher();
    // The pointer is null when the prompt is not a token list, and the image resolver then gets no
    // ids.
    const auto* tokens = std::get_if<engine::PromptTokens>(&prepared.request.prompt);
    auto images = preprocess::resolve_image_inputs(media.image_urls, *m.image_binding, tokens ? &tokens->ids : nullptr,
                                                   request.max_tokens, m.context_limit, fetcher);
    if (!images) return std::unexpected(media_error(std::move(images.error())));
    // The prompt and prefill are replaced by the expanded token list, so the later fit check
    // counts the image tokens too.
    prepared.prefill = images->prompt.size();
    prepared.request.prompt = engine::PromptTokens{std::move(images->prompt)};
    PipelineInputs inputs;
    for (preprocess::MediaTensor& t : images->tensors) inputs.tensors.emplace_back(std::move(t));
    inputs.summaries = std::move(images->summaries);
    return inputs;
  }
  if (!media.audio.empty()) {
    // check_media has already ensured exactly one audio part and a model with audio_input.
    auto tensor = preprocess::resolve_chat_audio(media.audio.front()->data, media.audio.front()->format, *m.audio_input);
    if (!tensor) return std::unexpected(media_error(std::move(tensor.error())));
    PipelineInputs inputs;
    inputs.tensors.emplace_back(std::move(*tensor));
    return inputs;
  }
  // A request without media gets an empty optional, not an error.
  return std::optional<PipelineInputs>();
}

// A streamed request returns its response and leaves its task in `stream`.
RouteResult chat_completion_blocking(AppState& state, const http::Headers& headers, ChatCompletionRequest request,
                                     std::optional<ChatStream>& stream) {
  // Resolving may load the model, which is one reason this runs on the blocking pool.
  auto model = resolve_model(state.registry, request.model);
  if (!model) return std::unexpected(model.error());
  const LoadedModel& m = **model;

  if (auto valid = validate_chat_request(request, state.config); !valid) return std::unexpected(valid.error());
  std::optional<std::string_view> raw_session;
  if (const std::string* h = headers.find(kSessionHeader)) raw_session = *h;
  auto session_id = session_header(raw_session);
  if (!session_id) return std::unexpected(session_id.error());
  // Pipelines are submitted through submit_with_media, which takes no engine session, so a session
  // header is refused for them.
  if (m.is_pipeline && *session_id)
    return std::unexpected(ApiError::bad_request("X-Session-Id is not supported by pipeline models"));

  MediaSurvey media = survey_media(request);
  if (auto ok = check_media(media, m); !ok) return std::unexpected(ok.error());

  StreamIdentity identity{response_id("chatcmpl-"), 0, request.model};
  identity.created = unix_seconds_now();
  const bool json_mode = request.response_format && request.response_format->type == ResponseFormatType::JsonObject;
  std::vector<std::string> stops;
  if (request.stop) stops = StopInput(*request.stop).into_vec();

  // The session flag selects the last-message shortcut in the prompt text.
  auto prepared = prepare_chat_generation(request, *m.tokenizer, m.chat_template.get(), session_id->has_value(),
                                          image_part_text(media, m, request));
  if (!prepared)
    return std::unexpected(
        ApiError::internal(fmt::format("prompt tokenization failed: {}", prepared.error().message())));
  // For audio the text prompt built above is discarded. It is still built first, so its errors
  // also fail audio requests.
  if (media.audio.size() == 1) {
    auto audio = prepare_audio_chat_generation(request, *m.tokenizer);
    if (!audio) return std::unexpected(audio.error());
    prepared = std::move(*audio);
  }
  // The constraint is compiled before any image is fetched or session resolved, so a bad grammar
  // fails without network work.
  if (auto compiled = compile_constraint_ahead(prepared->request.options); !compiled)
    return std::unexpected(compiled.error());
  auto media_inputs = resolve_media(media, m, request, *prepared, state.config.allow_private_media_urls);
  if (!media_inputs) return std::unexpected(media_inputs.error());

  // The fit is checked after image expansion, on the final prefill plus max_tokens.
  if (auto fit = check_prompt_fit(m.context_limit, prepared->prefill, request.max_tokens); !fit)
    return std::unexpected(fit.error());

  std::optional<uint64_t> engine_session;
  if (*session_id) {
    // The session is looked up only once every request check has passed.
    auto s = resolve_session(state.sessions, **session_id, *model);
    if (!s) return std::unexpected(s.error());
    engine_session = *s;
  }

  DriverHandle driver = m.driver;
  // Pipelines get the media inputs (possibly empty) and no session; other models get the optional
  // engine session.
  auto events = m.is_pipeline ? driver.submit_with_media(std::move(prepared->request), std::move(*media_inputs))
                              : driver.submit(engine_session, std::move(prepared->request));
  if (!events) return std::unexpected(submit_error(events.error()));

  std::optional<uint64_t> logprobs;
  if (request.logprobs) logprobs = request.top_logprobs.value_or(0);

  if (request.stream) {
    // Streamed requests count their prompt tokens at submission, while non-streamed ones count
    // them only after a successful result.
    ServerMetrics::global().add_prompt_tokens(prepared->prefill);
    auto [response, sse] = http::sse_response(kStreamChannelCapacity);
    // The stream takes ownership of the request, the event receiver and the SSE writer, so nothing
    // here is needed once the response is returned.
    stream.emplace(ChatStream{std::move(request), std::move(identity), std::move(stops), logprobs, json_mode,
                              m.tokenizer, std::move(*events), std::move(sse)});
    return std::move(response);
  }

  // Waits for the whole generation on this pool thread.
  auto generation = await_generation_result(*events);
  std::optional<base::Result<uint64_t>> session_tokens;
  if (engine_session) {
    // The session's token count is read after generation. A failure here is handed to the result
    // builder instead of failing the request.
    auto count = driver.session_info(*engine_session);
    if (count) session_tokens = base::Result<uint64_t>(*count);
    else session_tokens = base::Result<uint64_t>(std::unexpected(count.error()));
  }
  ChatResultInputs inputs;
  inputs.id = std::move(identity.id);
  inputs.created = identity.created;
  inputs.model = std::move(identity.model);
  inputs.logprobs = request.logprobs;
  inputs.top_logprobs = request.top_logprobs;
  inputs.tokenizer = m.tokenizer.get();
  // This points into the local `request`, which lives until chat_completion_result has finished.
  inputs.tool_choice = &request.tool_choice;
  inputs.prefill_tokens = prepared->prefill;
  inputs.session_id = *session_id;
  inputs.stops = std::move(stops);
  auto result = chat_completion_result(std::move(inputs), std::move(generation), std::move(session_tokens));
  if (!result) return std::unexpected(result.error());
  ServerMetrics::global().add_prompt_tokens(prepared->prefill);
  return into_http(std::move(*result).into_response());
}

}  // namespace

void run_chat_completion(const AppState& state, const http::Headers& headers, ChatCompletionRequest request,
                         http::Responder responder) {
  // chat_completion_blocking takes a mutable AppState, so it works on a local copy of the const
  // state.
  AppState local = state;
  std::optional<ChatStream> stream;
  RouteResult result = chat_completion_blocking(local, headers, std::move(request), stream);
  // The response goes out before the stream task starts, so the client receives the SSE headers at
  // once.
  std::move(responder).send(into_http_response(std::move(result)));
  // The stream's outcome only says why it stopped; the client has seen it.
  if (stream) (void)chat_stream_task(std::move(*stream));
}

void chat_completions(const AppState& state, http::Request request, http::Responder responder) {
  auto body = read_json_body(request, &read_chat_completion_request);
  if (!body) return std::move(responder).send(std::move(body.error()));
  // The state is captured by value and the headers, body and responder are moved in, so the pool
  // task owns everything it uses after the handler returns.
  http::spawn_blocking([state, headers = std::move(request.headers), body = std::move(*body),
                        responder = std::move(responder)]() mutable {
    run_chat_completion(state, headers, std::move(body), std::move(responder));
  });
}

}  // namespace sabrel::server
