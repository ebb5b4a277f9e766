/*
 * Serves text completion: a request is validated, turned into generation options and prompt token
 * ids, checked against the model's context, and submitted to the model's driver. A plain prompt is
 * encoded here and submitted as tokens, optionally inside a client session; a prompt with a suffix
 * is framed by the model's fill-in-the-middle tokens only to count its length, then handed to the
 * driver as text. The route answers either with one JSON response after generation ends, or at
 * once with a server-sent-event response whose events a stream task writes afterwards on the same
 * blocking thread. The JSON body is read on the event loop and the rest runs on the blocking pool.
 */
#include "sabrel-server/routes/completions.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "lib/http/blocking_pool.h"
#include "lib/http/sse.h"
#include "sabrel-server/api/logprobs.h"
#include "sabrel-server/api/responses.h"
#include "sabrel-server/chat/result.h"
#include "sabrel-server/chat/validation.h"
#include "sabrel-server/http/metrics.h"
#include "sabrel-server/http/sse_stream.h"

namespace sabrel::server {

std::expected<void, ApiError> validate_completion_request(const CompletionRequest& r, const ServerConfig& config) {
  auto fail = [](std::string message) { return std::unexpected(ApiError::bad_request(std::move(message))); };
  // Zero is refused before the server cap is checked, so a request that breaks both rules reports
  // this message.
  if (r.max_tokens == 0) return fail("max_tokens must be greater than zero");
  if (r.max_tokens > config.max_output_tokens)
    return fail(fmt::format("max_tokens must be less than or equal to the server cap of {}", config.max_output_tokens));
  // isfinite is tested first because every comparison with NaN is false, so NaN would pass the `<
  // 0` test alone; infinity is refused the same way.
  if (!std::isfinite(r.temperature) || r.temperature < 0.0f) return fail("temperature must be finite and non-negative");
  if (!std::isfinite(r.top_p) || r.top_p < 0.0f) return fail("top_p must be finite and non-negative");
  // min_p alone has an upper bound; top_p only has to be finite and non-negative here.
  if (!std::isfinite(r.min_p) || r.min_p < 0.0f || r.min_p > 1.0f)
    return fail("min_p must be finite and between 0 and 1");
  if (!std::isfinite(r.frequency_penalty)) return fail("frequency_penalty must be finite");
  if (!std::isfinite(r.presence_penalty)) return fail("presence_penalty must be finite");
  // Absent logprobs are allowed. Present values must lie between 0 and kMaxCompletionLogprobs (5)
  // inclusive, so 6 is refused.
  if (r.logprobs && *r.logprobs > kMaxCompletionLogprobs)
    return fail(fmt::format("logprobs must be between 0 and {}", kMaxCompletionLogprobs));
  return {};
}

std::expected<PreparedCompletion, ApiError> prepare_completion_generation(const CompletionRequest& r,
                                                                          const LoadedModel& model) {
  engine::GenerateOptions o;
  o.max_new_tokens = r.max_tokens;
  o.temperature = r.temperature;
  o.top_p = r.top_p;
  o.min_p = r.min_p;
  o.frequency_penalty = r.frequency_penalty;
  o.presence_penalty = r.presence_penalty;
  // These four settings are fixed rather than taken from the request.
  o.repetition_penalty = 1.0f;
  o.top_k = 0;
  o.greedy = true;
  o.stop_on_eos = true;
  if (r.logprobs) o.logprobs = *r.logprobs;
  if (r.stop)
    for (std::string& text : StopInput(*r.stop).into_vec()) o.stop.emplace_back(engine::StopText{std::move(text)});
  add_default_stop_tokens(o, *model.tokenizer);

  // Fill-in-the-middle counts the framed prompt; the handler made sure the model has the tokens.
  const std::string framed = r.suffix ? model.fim_tokens->format_prompt(r.prompt, *r.suffix) : std::string();
  auto ids = model.tokenizer->encode(r.suffix ? std::string_view(framed) : std::string_view(r.prompt));
  if (!ids)
    return std::unexpected(ApiError::internal(fmt::format("prompt tokenization failed: {}", ids.error().to_string())));
  PreparedCompletion prepared;
  // For fill-in-the-middle, prefill counts the framed ids, so the context check includes the frame
  // tokens the driver will add.
  prepared.prefill = ids->size();
  if (!r.suffix) {
    prepared.kind = PreparedCompletion::Plain{engine::GenerateRequest{engine::PromptTokens{std::move(*ids)}, std::move(o)}};
    return prepared;
  }
  // The framed token ids are dropped here; only the raw prompt, the suffix and the options go to
  // the driver.
  prepared.kind = PreparedCompletion::Infill{r.prompt, *r.suffix, std::move(o)};
  return prepared;
}

std::expected<EventReceiver, ApiError> submit_completion(PreparedCompletion prepared, const std::shared_ptr<LoadedModel>& model,
                                                         const std::optional<std::string>& session_id,
                                                         AppState& state) {
  DriverHandle driver = model->driver;
  std::expected<EventReceiver, SubmitError> events = std::unexpected(SubmitError::DriverStopped);
  if (auto* plain = std::get_if<PreparedCompletion::Plain>(&prepared.kind)) {
    std::optional<uint64_t> engine_session;
    if (session_id) {
      // Sessions are resolved only for plain prompts; completion_blocking refuses a session header
      // on fill-in-the-middle requests, so infill never needs one.
      auto s = resolve_session(state.sessions, *session_id, model);
      if (!s) return std::unexpected(s.error());
      engine_session = *s;
    }
    events = driver.submit(engine_session, std::move(plain->request));
  } else {
    auto& infill = std::get<PreparedCompletion::Infill>(prepared.kind);
    events = driver.submit_infill(std::move(infill.prompt), std::move(infill.suffix), *model->fim_tokens,
                                  std::move(infill.options));
  }
  // Capacity refusals become 429 and a stopped driver becomes 500, through submit_error.
  if (!events) return std::unexpected(submit_error(events.error()));
  return std::move(*events);
}

namespace {

RouteResult completion_blocking(AppState& state, const http::Headers& headers, CompletionRequest request,
                                std::optional<CompletionStream>& stream) {
  auto resolved = resolve_model(state.registry, request.model);
  if (!resolved) return std::unexpected(resolved.error());
  const LoadedModel& m = **resolved;
  // Pipeline models are refused before any validation, so a pipeline request gets this message
  // even when its parameters are also out of range.
  if (m.is_pipeline)
    return std::unexpected(ApiError::bad_request("/v1/completions is not supported by pipeline models"));
  if (auto valid = validate_completion_request(request, state.config); !valid) return std::unexpected(valid.error());
  std::optional<std::string_view> raw_session;
  if (const std::string* h = headers.find(kSessionHeader)) raw_session = *h;
  auto session_id = session_header(raw_session);
  if (!session_id) return std::unexpected(session_id.error());
  if (request.suffix) {
    if (!m.fim_tokens)
      return std::unexpected(ApiError::bad_request(
          "FIM is not supported by this model because its tokenizer configuration does not declare recognized FIM "
          "tokens"));
    // The header is parsed even for plain requests so that a malformed header is refused before
    // any work; here it only decides whether fill-in-the-middle is allowed.
    if (*session_id) return std::unexpected(ApiError::bad_request("X-Session-Id is not supported for FIM completions"));
  }

  StreamIdentity identity{response_id("cmpl-"), 0, request.model};
  // created is set after construction, from the wall clock in seconds.
  identity.created = unix_seconds_now();
  std::vector<std::string> stops;
  // The same stop strings are kept for the answer, since the returned text is cut at the first
  // stop string both in the JSON answer and in the stream.
  if (request.stop) stops = StopInput(*request.stop).into_vec();

  auto prepared = prepare_completion_generation(request, m);
  if (!prepared) return std::unexpected(prepared.error());
  const uint64_t prefill = prepared->prefill;
  // The fit check uses prefill from the prepared generation, so a fill-in-the-middle prompt is
  // measured with its frame tokens.
  if (auto fit = check_prompt_fit(m.context_limit, prefill, request.max_tokens); !fit)
    return std::unexpected(fit.error());

  auto events = submit_completion(std::move(*prepared), *resolved, *session_id, state);
  if (!events) return std::unexpected(events.error());

  if (request.stream) {
    // A streamed request counts its prompt tokens as soon as it is submitted; the JSON path below
    // counts them only after generation succeeds, so a failed generation adds none.
    ServerMetrics::global().add_prompt_tokens(prefill);
    auto [response, sse] = http::sse_response(kStreamChannelCapacity);
    // The stream is handed back through the out-parameter; the response returned next only carries
    // the event-stream headers, and the caller must send it before running the stream task.
    stream.emplace(CompletionStream{std::move(identity), std::move(stops), request.logprobs, m.tokenizer,
                                    std::move(*events), std::move(sse)});
    return std::move(response);
  }

  auto generation = await_generation_result(*events);
  if (!generation) return std::unexpected(ApiError::internal(fmt::format("generation failed: {}", generation.error())));
  ServerMetrics::global().add_prompt_tokens(prefill);
  CompletionChoice choice;
  choice.finish_reason = finish_reason_text(generation->finish_reason);
  if (request.logprobs) {
    auto lp = completion_logprobs(*generation, *m.tokenizer, true, *request.logprobs);
    if (!lp)
      return std::unexpected(ApiError::internal(fmt::format("logprobs conversion failed: {}", lp.error().message())));
    choice.logprobs = std::move(*lp);
  }
  const uint64_t completion_tokens = generation->tokens.size();
  // The text is cut at the first stop string, if any, so the stop text itself is not returned.
  choice.text = std::string(text_before_stop(generation->text, stops));
  CompletionResponse response;
  response.id = std::move(identity.id);
  response.created = identity.created;
  response.model = std::move(identity.model);
  response.choices.push_back(std::move(choice));
  // Example: prefill 12 and 30 generated tokens give usage 12, 30 and 42.
  response.usage = Usage{prefill, completion_tokens, prefill + completion_tokens};
  return into_http(std::move(response).into_response());
}

}  // namespace

void run_completion(const AppState& state, const http::Headers& headers, CompletionRequest request,
                    http::Responder responder) {
  AppState local = state;
  std::optional<CompletionStream> stream;
  RouteResult result = completion_blocking(local, headers, std::move(request), stream);
  std::move(responder).send(into_http_response(std::move(result)));
  // The response is sent before the stream task starts, so the client gets the event-stream
  // headers first; the task then writes events on this blocking-pool thread until generation ends.
  if (stream) (void)completion_stream_task(std::move(*stream));
}

void completions(const AppState& state, http::Request request, http::Responder responder) {
  auto body = read_json_body(request, &read_completion_request);
  // Body rejections (415, 400 or 422) are answered on the event loop without touching the pool.
  if (!body) return std::move(responder).send(std::move(body.error()));
  // spawn_blocking is used rather than answer_blocking because answer_blocking sends only after
  // its work returns, while a stream must be answered before its task runs.
  http::spawn_blocking([state, headers = std::move(request.headers), body = std::move(*body),
                        responder = std::move(responder)]() mutable {
    run_completion(state, headers, std::move(body), std::move(responder));
  });
}

}  // namespace sabrel::server
