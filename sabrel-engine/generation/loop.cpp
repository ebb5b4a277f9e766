/*
 * Runs the token loop that turns a primed sequence into generated tokens until a finish reason,
 * the token budget or the context limit ends it. `run_generation_loop` repeats `generation_step`.
 * Each step picks a token through the greedy device path, device sampling or the host path. It
 * then appends the token to the context's history and passes it to `commit_token` through
 * `commit_and_finish`. `commit_token` records the token in `GenerationState`, decodes text only
 * when processors or a callback need it, decides whether the generation ends, and streams a chunk
 * to the callback. `run_pipeline_generation_loop` repeats the same commit over a
 * `PipelineStepper`, always selecting on the host. The token must be in the history before it is
 * committed, because processors and the context check read that history.
 */
#include "sabrel-engine/generation/loop.h"

#include <fmt/format.h>

#include "sabrel-engine/logits/json_mode.h"
#include "sabrel-engine/logits/sampling.h"

namespace sabrel::engine {

namespace {

// True only when the request stops on end-of-sequence, has an eos id and the token equals it; with
// `stop_on_eos` false the eos token is committed like any other token.
bool is_eos(const GenerateOptions& options, TokenId token) {
  return options.stop_on_eos && options.eos_token_id && *options.eos_token_id == token;
}

// The output's text is decoded again from all generated ids here, not joined from the streamed
// pieces; the last committed token is already in `state.generated`.
base::Result<GenerationOutput> finish(const GenerationState& state, const TokenTextDecoder& tokenizer,
                                      FinishReason reason) {
  return build_generation_output(tokenizer, state.generated, reason, state.reused_prefix_tokens, state.logprobs);
}


// Host path: processors and selection over a logits row; the log-probability
// entry when requested. `u` is the draw already made for device sampling.
TokenId select_on_host(std::vector<float>& logits, std::span<const TokenId> history, GenerationState& state,
                       const GenerateOptions& options, ProcessorChain& processors, std::optional<float> u,
                       SpanRecorder* spans) {
  ProcessingContext pctx;
  // The context is filled only when a processor chain will read it; otherwise it stays
  // default-constructed.
  if (!processors.empty()) pctx = {history, state.generated, state.text, state.committed_tokens};
  TokenId token;
  {
    SpanScope span(spans, "loop.sampling");
    // A draw already made for the device attempt is reused, so the host consumes the same uniform
    // value instead of advancing the generator a second time.
    token = u ? sample_token(logits, pctx, options, processors, *u)
              : sample_token_with_rng(logits, pctx, options, processors, state.generator);
    // An entry is appended only when log-probabilities were requested and the state holds a vector
    // for them; it is computed from the same row sampling just used.
    if (options.logprobs && state.logprobs) state.logprobs->push_back(compute_logprobs(logits, token, *options.logprobs));
  }
  return token;
}

// After the token is in the history: commit and turn a finish into the output.
base::Result<std::optional<GenerationOutput>> commit_and_finish(GenerationState& state,
                                                                std::span<const TokenId> history, TokenId token,
                                                                const GenerateOptions& options,
                                                                ProcessorChain& processors,
                                                                const TokenTextDecoder& tokenizer,
                                                                std::optional<size_t> context_limit,
                                                                const TokenCallback& callback, SpanRecorder* spans) {
  base::Result<std::optional<FinishReason>> committed;
  {
    SpanScope span(spans, "loop.commit_selected");
    committed = commit_token(state, history, token, options, processors, tokenizer, context_limit, callback, spans);
  }
  // The outer error is a failed commit; an empty inner value means the token did not end the
  // generation and the step reports "go on".
  if (!committed) return std::unexpected(std::move(committed.error()));
  if (!*committed) return std::optional<GenerationOutput>();
  auto out = finish(state, tokenizer, **committed);
  if (!out) return std::unexpected(std::move(out.error()));
  return std::optional<GenerationOutput>(std::move(*out));
}

// The token's piece of the generation's streamed text, whose pieces join to
// the whole text as pieces decoded alone do not for every tokenizer (a word's
// leading space, the bytes of one character spread over tokens).
base::Result<std::string> stream_step(GenerationState& state, const TokenTextDecoder& tokenizer, TokenId token) {
  // The stream is created on the first streamed token and kept in the state, so later tokens
  // continue the same stream; bytes it holds back for an incomplete character carry over between
  // steps.
  if (!state.text_stream) state.text_stream = tokenizer.text_stream();
  return state.text_stream->step(token);
}

std::unexpected<base::Error> detokenize_failed(TokenId token, const base::Error& e) {
  return base::fail(fmt::format("Failed to detokenize token {}: {}", token, e.to_string()));
}

void reserve_budget(GenerationState& state, const GenerateOptions& options) {
  // The loop never commits more than `max_new_tokens`, so this reserves the whole budget up front.
  state.generated.reserve(options.max_new_tokens);
  if (state.logprobs) state.logprobs->reserve(options.max_new_tokens);
}

base::Result<GenerationOutput> finish_at_budget(const GenerationState& state, const TokenTextDecoder& tokenizer) {
  return finish(state, tokenizer, FinishReason::max_new_tokens());
}

}  // namespace

base::Result<std::optional<FinishReason>> commit_token(GenerationState& state, std::span<const TokenId> history,
                                                       TokenId token, const GenerateOptions& options,
                                                       ProcessorChain& processors, const TokenTextDecoder& tokenizer,
                                                       std::optional<size_t> context_limit,
                                                       const TokenCallback& callback, SpanRecorder* spans) {
  // A processor that could not judge this token ends the request.
  for (const auto& processor : processors)
    if (auto failure = processor->failure()) return std::unexpected(std::move(*failure));
  // Pushed before any check, so a token that ends the generation (eos, stop sequence) is still
  // part of the output's tokens.
  state.generated.push_back(token);
  std::optional<FinishReason> result;
  // With neither a callback nor processors, only eos can end the generation here; the budget and
  // the context limit are checked by the callers.
  if (!callback && processors.empty()) {
    // Nothing needs the token's text.
    if (is_eos(options, token)) result = FinishReason::eos_token();
    // Incremented only after the token is fully handled, so processors below read the count of
    // earlier tokens while `generated` already holds this one.
    ++state.committed_tokens;
    return result;
  }

  // Stop conditions read the token's text decoded alone; a callback gets its
  // piece of the streamed text.
  base::Result<std::string> piece;
  // Both results default to an empty, successful string, so with a callback but no processors
  // `piece` succeeds and the stream still runs.
  base::Result<std::string> streamed;
  {
    SpanScope span(spans, "loop.detokenize");
    if (!processors.empty()) piece = tokenizer.decode(std::span<const TokenId>(&token, 1));
    // A failed decode of `piece` skips the stream, so its error is the one reported.
    if (callback && piece) streamed = stream_step(state, tokenizer, token);
  }
  if (!piece) return detokenize_failed(token, piece.error());
  if (!streamed) return detokenize_failed(token, streamed.error());

  if (!processors.empty()) {
    // `state.text` joins per-token decodes, which stop conditions read; it can differ from a whole
    // decode of the same ids.
    state.text += *piece;
    if (is_eos(options, token)) {
      result = FinishReason::eos_token();
    } else {
      // Under JSON mode only a closing brace can complete the object.
      const bool json_complete =
          options.json_mode() && piece->find('}') != std::string::npos && is_complete_json(state.text);
      ProcessingContext pctx{history, state.generated, state.text, state.committed_tokens};
      // The first processor reporting a stop decides; the loop breaks even when JSON mode ignores
      // that stop on incomplete text, so later processors are not asked.
      for (const auto& processor : processors) {
        std::optional<size_t> index = processor->should_stop(pctx);
        if (!index) continue;
        // Under JSON mode a stop counts only on complete JSON.
        if (!options.json_mode() || json_complete) result = FinishReason::stop_condition(*index);
        break;
      }
      // Nothing may follow a complete object: the generation ends with it.
      if (!result && json_complete) result = FinishReason::value_complete();
    }
  } else if (is_eos(options, token)) {
    result = FinishReason::eos_token();
  }

  if (callback) {
    // The generation's last token also carries what the stream held back:
    // the token that ends it, spends its budget or fills its context.
    if (result || state.generated.size() >= options.max_new_tokens ||
        (context_limit && history.size() >= *context_limit)) {
      // `text_stream` is set here, because `stream_step` ran earlier in this call once a callback
      // was present and `piece` succeeded.
      auto rest = state.text_stream->finish();
      if (!rest) return detokenize_failed(token, rest.error());
      *streamed += *rest;
    }
    // `finish` is empty when the ending is the budget or the context limit, which the caller
    // decides after this call.
    auto delivered = callback(TokenChunk{result, std::move(*streamed), token});
    // A callback error ends the request before `committed_tokens` is incremented.
    if (!delivered) return std::unexpected(std::move(delivered.error()));
  }
  ++state.committed_tokens;
  return result;
}

base::Result<std::optional<GenerationOutput>> generation_step(EngineContext& context, GenerationState& state,
                                                              const GenerateOptions& options,
                                                              ProcessorChain& processors,
                                                              const TokenTextDecoder& tokenizer,
                                                              std::optional<size_t> context_limit,
                                                              const TokenCallback& callback) {
  SpanRecorder* spans = context.spans();
  SpanScope step_span(spans, "loop.step");
  std::vector<TokenId>& history = context.token_history();

  // Checked before selecting, so a history already at the limit (e.g. 8 tokens, limit 8) finishes
  // without a decoder step.
  if (context_limit && history.size() >= *context_limit) {
    auto out = finish(state, tokenizer, FinishReason::context_limit());
    if (!out) return std::unexpected(std::move(out.error()));
    return std::optional<GenerationOutput>(std::move(*out));
  }

  const bool wants_logprobs = options.logprobs.has_value();
  std::optional<TokenId> token;
  std::optional<float> drawn;  // the device attempt's draw, reused on the host

  // The runner picks the greedy token itself; this path needs no processors and no
  // log-probabilities.
  if (processors.empty() && !wants_logprobs && options.selects_greedily() && context.runner_selects_greedily()) {
    base::Result<std::optional<TokenId>> picked;
    {
      SpanScope span(spans, "loop.next_logits");
      picked = context.argmax_step();
    }
    if (!picked) return std::unexpected(std::move(picked.error()));
    // A runner that selects greedily must yield a token; an empty result is an error, not a
    // fall-through to the host.
    if (!*picked) return base::fail("greedy fast path unexpectedly returned no token");
    token = **picked;
  } else if (!options.greedy && options.temperature != 0.0f && !wants_logprobs &&
             device_sampling_eligible(processors) && !context.device_sampling_off() &&
             context.runner_samples_on_device()) {
    // Drawn before the attempt, so whether the device succeeds or not the generator advances once
    // and the host can reuse the value.
    drawn = draw_uniform(state.generator);
    DeviceSamplingParams params{options.top_k, options.temperature, options.top_p, options.min_p, *drawn, false};
    base::Result<std::optional<TokenId>> sampled;
    {
      SpanScope span(spans, "loop.next_logits");
      sampled = context.sample_step(params);
    }
    // A device error does not fail the request: the flag sends this and later steps to the host.
    // An empty success falls to the host for this step only.
    if (!sampled) {
      // The device stays off for this sequence; the host takes over with the same draw.
      context.set_device_sampling_off();
    } else if (*sampled) {
      token = **sampled;
    }
  }

  // Reached when neither fast path produced a token; `drawn` is empty unless the device attempt
  // was made.
  if (!token) {
    base::Result<std::vector<float>> logits;
    {
      SpanScope span(spans, "loop.next_logits");
      logits = context.next_logits();
    }
    if (!logits) return std::unexpected(std::move(logits.error()));
    token = select_on_host(*logits, history, state, options, processors, drawn, spans);
  }

  {
    SpanScope span(spans, "loop.commit_token");
    // The history must hold the token before committing, because stop conditions and the
    // context-limit flush read it.
    history.push_back(*token);
    context.record_token();
  }
  return commit_and_finish(state, history, *token, options, processors, tokenizer, context_limit, callback, spans);
}

base::Result<GenerationOutput> run_generation_loop(EngineContext& context, GenerationState& state,
                                                   const GenerateOptions& options, ProcessorChain& processors,
                                                   const TokenTextDecoder& tokenizer,
                                                   std::optional<size_t> context_limit,
                                                   const TokenCallback& callback) {
  reserve_budget(state, options);
  // Each step commits at most one token, so the loop runs at most `max_new_tokens` steps unless a
  // step finishes first.
  while (state.generated.size() < options.max_new_tokens) {
    auto step = generation_step(context, state, options, processors, tokenizer, context_limit, callback);
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step) return std::move(**step);
  }
  // The budget ran out without any other finish reason.
  return finish_at_budget(state, tokenizer);
}

base::Result<GenerationOutput> run_pipeline_generation_loop(PipelineStepper& decoder, GenerationState& state,
                                                            const GenerateOptions& options,
                                                            ProcessorChain& processors,
                                                            const TokenTextDecoder& tokenizer,
                                                            std::optional<size_t> context_limit,
                                                            const TokenCallback& callback) {
  reserve_budget(state, options);
  SpanRecorder* spans = decoder.spans();
  while (state.generated.size() < options.max_new_tokens) {
    SpanScope step_span(spans, "loop.step");
    // Compares the decoder's own token count, checked before each decode step.
    if (context_limit && decoder.tokens().size() >= *context_limit)
      return finish(state, tokenizer, FinishReason::context_limit());
    base::Result<std::vector<float>> logits;
    {
      SpanScope span(spans, "loop.next_logits");
      logits = decoder.decode_step();
    }
    if (!logits) return std::unexpected(std::move(logits.error()));
    // No device attempt here, so no draw is carried over and the host draws from the generator.
    TokenId token = select_on_host(*logits, decoder.tokens(), state, options, processors, std::nullopt, spans);
    {
      SpanScope span(spans, "loop.commit_token");
      // Committed to the decoder first so `decoder.tokens()` includes the token when it is
      // committed to the state.
      decoder.commit_token(token);
    }
    auto done = commit_and_finish(state, decoder.tokens(), token, options, processors, tokenizer, context_limit,
                                  callback, spans);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) return std::move(**done);
  }
  return finish_at_budget(state, tokenizer);
}

}  // namespace sabrel::engine
