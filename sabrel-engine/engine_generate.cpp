// The generation entry points: one request in a throw-away session, or in a
// persistent one, through admission, prefix reuse and the token loop.
#include <fmt/format.h>

#include "lib/base/log.h"
#include "sabrel-engine/engine.h"
#include "sabrel-engine/engine_errors.h"
#include "sabrel-engine/generation/loop.h"
#include "sabrel-engine/generation/state.h"
#include "sabrel-engine/generation/trace_spans.h"
#include "sabrel-engine/logits/chain.h"
#include "sabrel-ort/binding/profile.h"
#include "sabrel-ort/decode/session.h"

namespace sabrel::engine {

namespace {

// Log target for the warnings this file emits when freeing a dropped session's KV or caching a
// finished request's KV fails.
constexpr std::string_view kLogTarget = "sabrel_engine::engine";

// One session's view for the token loop: its history, its decoder state's
// runner steps over the engine's session and pages, and the scheduler's count.
class SessionContext final : public EngineContext {
 public:
  // Holds references to the engine's ORT session, cache and scheduler and to the record taken out
  // of the session map, so it must not outlive that record or the request it serves.
  SessionContext(const ort::OnnxSession& session, const PresentKvLayout* layout, kv::PagedKvCache& cache,
                 scheduler::RequestScheduler& scheduler, uint64_t id, EngineSession& record)
      : session_(session), layout_(layout), cache_(cache), scheduler_(scheduler), id_(id), record_(record) {}

  std::vector<TokenId>& token_history() override { return record_.tokens; }
  // The device-sampling switch is the record's step_flag; this class sets it and never clears it,
  // so it carries over to later requests in the same session.
  bool device_sampling_off() const override { return record_.step_flag; }
  void set_device_sampling_off() override { record_.step_flag = true; }
  // Greedy selection by the runner is reported whenever the decoder state has a decode session,
  // whether or not that session samples on the device.
  bool runner_selects_greedily() const override { return record_.state.decode_session() != nullptr; }
  bool runner_samples_on_device() const override {
    const ort::DecodeSession* runner = record_.state.decode_session();
    return runner && runner->uses_device_sampling();
  }
  // Each step is delegated to the record's decoder state, with the session id as the KV sequence
  // id and the record's own history and cursor, so the step sees the tokens the loop has appended.
  base::Result<std::optional<TokenId>> argmax_step() override {
    return record_.state.argmax_step(session_, layout_, cache_, id_, record_.tokens, record_.cursor);
  }
  base::Result<std::optional<TokenId>> sample_step(const DeviceSamplingParams& params) override {
    return record_.state.sample_step(session_, layout_, cache_, id_, record_.tokens, record_.cursor, params);
  }
  base::Result<std::vector<float>> next_logits() override {
    return record_.state.next_logits(session_, layout_, cache_, id_, record_.tokens, record_.cursor);
  }
  void record_token() override { scheduler_.record_token(id_); }
  // Spans are handed out only when tracing was on when this context was built; otherwise the loop
  // gets nullptr and records nothing.
  SpanRecorder* spans() override { return traced_ ? &trace_ : nullptr; }

 private:
  const ort::OnnxSession& session_;
  const PresentKvLayout* layout_;
  kv::PagedKvCache& cache_;
  scheduler::RequestScheduler& scheduler_;
  uint64_t id_;
  EngineSession& record_;
  // Read once at construction, so changing the trace setting during a request does not affect that
  // request.
  bool traced_ = ort::trace_enabled();
  TraceSpans trace_;
};

// Only plans with a fixed-size KV buffer cap the context: a static-cache plan always does, and a
// past/present plan does only when it uses a shared buffer. Every other plan has no cap.
std::optional<uint64_t> fixed_capacity(const DecoderKvPlan& plan) {
  if (const auto* s = std::get_if<StaticCachePlan>(&plan)) return s->max_len;
  if (const auto* p = std::get_if<PastPresentPlan>(&plan); p && p->shared_buffer) return p->max_len;
  return std::nullopt;
}

// An absent value means unbounded. With both values present it returns the smaller, with one it
// returns that one, and with neither it returns nullopt; for example, min_of(4096, nullopt) is
// 4096 and min_of(4096, 2048) is 2048.
std::optional<uint64_t> min_of(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

}  // namespace

// The smaller of the metadata's declared max_sequence_length and the plan's fixed capacity; for
// example, a declared 8192 with a 4096-token static cache gives 4096, and a model with neither is
// unbounded.
std::optional<uint64_t> Engine::model_context_limit() const {
  std::optional<uint64_t> declared;
  if (metadata_.model) declared = metadata_.model->max_sequence_length;
  return min_of(declared, fixed_capacity(plan_));
}

std::optional<uint64_t> Engine::context_limit(const GenerateOptions& options) const {
  std::optional<uint64_t> requested;
  if (options.max_context) requested = *options.max_context;
  // The smaller of the request's limit and the model's own.
  return min_of(requested, model_context_limit());
}

base::Result<GenerationOutput> Engine::generate(GenerateRequest request) {
  return generate_stream(std::move(request), TokenCallback());
}

// The request is discarded and the call always fails with the fixed native-backend message.
base::Result<GenerationOutput> Engine::generate_native(GenerateRequest request) {
  (void)request;
  return base::fail(std::string(kNativeBackendGenerateMessage));
}

// One-shot path: it creates a throw-away session, runs the request in it as kind 1, and closes it
// whether or not generation succeeded. A generation error wins over a close error, and a close
// error fails an otherwise successful output.
base::Result<GenerationOutput> Engine::generate_stream(GenerateRequest request, const TokenCallback& callback) {
  if (backend_ == EngineDecodeBackend::Native) return generate_native(std::move(request));
  auto id = create_session();
  if (!id) return std::unexpected(std::move(id.error()));
  auto output = generate_in_session_impl(*id, std::move(request), 1, callback);
  auto closed = close_session(*id);
  if (!output) return output;
  if (!closed) return std::unexpected(std::move(closed.error()));
  return output;
}

base::Result<GenerationOutput> Engine::generate_in_session(uint64_t id, GenerateRequest request,
                                                           const TokenCallback& callback) {
  return generate_in_session_impl(id, std::move(request), 1, callback);
}

// Enqueues the request and immediately asks the scheduler for the next admission. Success requires
// that admission to be exactly this request for this session. On a mismatch it finishes the
// session that was admitted by mistake. When nothing is admitted, it first explains a request
// larger than the whole KV budget and otherwise gives a generic refusal.
base::Result<void> Engine::admit(uint64_t id, uint64_t prompt_len, uint64_t max_new_tokens, uint8_t kind) {
  const uint64_t request = scheduler_.enqueue(id, prompt_len, max_new_tokens, kind);
  std::optional<scheduler::AdmittedRequest> admitted = scheduler_.admit_next();
  if (admitted && admitted->id == request && admitted->session == id) return {};
  // Nothing refused may stay queued in front of later requests.
  scheduler_.withdraw(request);
  if (admitted) {
    scheduler_.finish(admitted->session);
    return base::fail(fmt::format("scheduler admitted request {} for session {}, expected request {} for session {}",
                                  admitted->id, admitted->session, request, id));
  }
  const uint64_t need = scheduler_.bytes_needed(prompt_len, max_new_tokens);
  // Without a ledger the budget is UINT64_MAX, so the oversize message cannot be chosen; for
  // example, a need of 3 GiB against a ledger capacity of 2 GiB picks it.
  const uint64_t budget = scheduler_.ledger() ? scheduler_.ledger()->state().capacity : UINT64_MAX;
  if (need > budget)
    return base::fail(fmt::format(
        "request needs {} bytes of KV cache for {} prompt and {} new tokens, more than the engine's whole KV budget of "
        "{} bytes; shorten the prompt or max_new_tokens, or raise the VRAM limit",
        need, prompt_len, max_new_tokens, budget));
  return base::fail("scheduler did not admit the session generate request");
}

PrefixStore Engine::prefix_store() {
  return PrefixStore{*session_,  layout_ ? &*layout_ : nullptr, cache_, prefix_cache_, exported_, prefix_stats_,
                     &connector_bridge_};
}

// Frees the draft sequence (when a draft model is loaded) and then the target KV sequence.
// Failures are logged, not returned. The failed-prefix-reuse path that calls this does not put the
// record back, so that session is gone from the map afterwards.
void Engine::drop_session_record(uint64_t id, const EngineSession& record) {
  if (draft_ && record.draft) {
    if (auto r = close_draft_sequence(*draft_, *record.draft); !r)
      base::log::warn(kLogTarget, "failed to free the draft KV sequence of a dropped session",
                      {{"session", id}, {"error", r.error().to_string()}});
  }
  if (auto r = cache_.free_sequence(id); !r)
    base::log::warn(kLogTarget, "failed to free the KV sequence of a dropped session",
                    {{"session", id}, {"error", r.error().to_string()}});
}

// Order: validate the options, fill in the default EOS, tokenize, check the session exists, admit,
// then build the context limit and logits processors. It then takes the record out of the map,
// reuses a prefix, seeds the RNG and runs the speculative or plain loop. Last, it exports the
// finished KV, puts the record back and finishes the scheduler entry.
base::Result<GenerationOutput> Engine::generate_in_session_impl(uint64_t id, GenerateRequest request, uint8_t kind,
                                                                const TokenCallback& callback) {
  if (auto valid = request.options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  GenerateOptions options = request.options;
  // Without an explicit EOS, the tokenizer's first EOS id is used; a tokenizer that has none
  // leaves it unset.
  if (!options.eos_token_id) {
    const std::vector<uint32_t> eos = tokenizer_->eos_token_ids();
    if (!eos.empty()) options.eos_token_id = eos.front();
  }
  auto prompt = prompt_token_ids(request.prompt, *tokenizer_);
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  // Checked before admission, so an unknown id never enqueues a scheduler request.
  if (!sessions_.contains(id)) return base::fail(fmt::format("session {} not found", id));
  if (auto r = admit(id, prompt->size(), options.max_new_tokens, kind); !r) return std::unexpected(std::move(r.error()));

  const std::optional<uint64_t> limit = context_limit(options);
  auto processors = build_logits_processors(options, token_text_.get());
  if (!processors) return std::unexpected(std::move(processors.error()));

  // The record is moved out of the map inside its node so its address stays fixed while the loop
  // and the prefix store hold references to it; it is put back by moving the node back in.
  auto node = sessions_.extract(id);
  if (node.empty()) return base::fail(fmt::format("session {} not found", id));
  EngineSession& session = node.mapped();
  PrefixStore store = prefix_store();
  auto reused = reuse_prefix(store, id, session, *prompt);
  if (!reused) {
    drop_session_record(id, session);
    return std::unexpected(std::move(reused.error()));
  }
  // By this point reuse_prefix has already appended the prompt to the record's history, so it
  // stays there when the RNG cannot be created.
  auto rng = request_generator(options.seed);
  if (!rng) {
    sessions_.insert(std::move(node));
    scheduler_.finish(id);
    return std::unexpected(std::move(rng.error()));
  }

  // Reset per request, so the counters describe only this request's speculation.
  speculation_counters_ = {};
  // *reused is the number of leading tokens reuse_prefix reported as already covered, which the
  // generation state starts from.
  GenerationState state(*rng, *reused, options.logprobs.has_value());
  base::Result<GenerationOutput> output;
  const std::optional<size_t> context_cap = limit ? std::optional<size_t>(*limit) : std::nullopt;
  if (speculation_enabled(options)) {
    SpeculativeEngine speculative{*session_,          layout_ ? &*layout_ : nullptr,
                                  cache_,             scheduler_,
                                  *token_text_,       default_speculation_,
                                  draft_speculative_tokens_, draft_ ? &*draft_ : nullptr,
                                  &heads_,            &speculation_counters_};
    output = run_speculative(speculative, id, session, options, *processors, context_cap, state, callback);
  } else {
    SessionContext context(*session_, layout_ ? &*layout_ : nullptr, cache_, scheduler_, id, session);
    output = run_generation_loop(context, state, options, *processors, *token_text_, context_cap, callback);
  }

  // A failed output, or a history that grew past the limit, skips the KV export but still restores
  // the record and finishes the scheduler entry. For example, a limit of 4096 with a 4100-token
  // history exports nothing.
  if (!output || (limit && session.tokens.size() > *limit)) {
    sessions_.insert(std::move(node));
    scheduler_.finish(id);
    return output;
  }
  // The output is the client's once the loop produced it: a failure to cache
  // its KV only costs later requests reuse. The last generated token is not
  // fed: nothing reads the KV it would add unless the session has another
  // turn, which feeds it first (`reuse_prefix`), or a later prompt extends
  // the cached history and computes it with the rest of its prompt.
  if (auto exported = export_finished_kv(store, id, session, prompt->size()); !exported) {
    base::log::warn(kLogTarget, "caching the finished request's KV failed; later requests will not reuse it",
                    {{"session", id}, {"error", exported.error().to_string()}});
  }
  sessions_.insert(std::move(node));
  scheduler_.finish(id);
  return output;
}

}  // namespace sabrel::engine
