/*
 * Runs a nested synthesis and supplies the helpers that read its decoders' outputs.
 * Pipeline::synthesize checks presence gates and options, tokenizes the prompt, runs the prologue
 * components over the routed tensors, then gathers each decoder's fixed inputs and the optional
 * embedder bindings into one NestedRun. In each frame, outer_step advances the outer decoder, its
 * logits give the outer code greedily, and its hidden output seeds a fresh inner decode state.
 * That state runs num_code_groups steps, each fed the code-embedding output of the step before.
 * Only the inner codes are collected, into a [1, frames, groups] tensor under the outer decoder's
 * output_codes endpoint and into a token list.
 */
#include "sabrel-pipeline/nested/synthesis.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>

#include "lib/base/display.h"
#include "sabrel-engine/decode/general_step.h"
#include "sabrel-engine/decode/names.h"
#include "sabrel-engine/decode/tensors.h"
#include "sabrel-engine/generation/model_tokenizer_text.h"
#include "sabrel-ort/decode/kv.h"
#include "sabrel-pipeline/nested/embedders.h"
#include "sabrel-pipeline/plan/endpoint.h"
#include "sabrel-pipeline/runtime/pipeline.h"
#include "sabrel-pipeline/runtime/routing.h"

namespace sabrel::pipeline {

namespace {

// The last row of a [N], [B, N] (B > 0) or [1, T, N] (T > 0) tensor.
base::Result<std::vector<float>> last_row(const ort::OrtTensor& tensor, std::string_view what) {
  // The width comes from the shape, and then only the last width values are kept, which is the
  // last row for each accepted layout; for [2, 5], with 10 values, values 5 through 9 are kept.
  auto values = tensor.widen_to_f32();
  if (!values) return base::fail(fmt::format("failed to read {} tensor: {}", what, values.error().to_string()));
  const ort::Shape& s = tensor.shape();
  int64_t width = 0;
  if (s.size() == 1) {
    width = s[0];
  } else if (s.size() == 2 && s[0] > 0) {
    width = s[1];
  } else if (s.size() == 3 && s[0] == 1 && s[1] > 0) {
    width = s[2];
  }
  // This rejects any other rank, a zero or negative width such as [0] or [3, 0], and a shape whose
  // width is larger than the data actually read.
  if (width <= 0 || static_cast<uint64_t>(width) > values->size()) {
    return base::fail(fmt::format("unsupported {} tensor shape: {}", what, base::int_list(s)));
  }
  values->erase(values->begin(), values->end() - width);
  return std::move(*values);
}

engine::TokenId as_token(int64_t code) {
  // Codes outside TokenId's range, negatives included, become token 0 instead of wrapping; -1
  // gives 0.
  if (code < 0 || code > static_cast<int64_t>(std::numeric_limits<engine::TokenId>::max())) return 0;
  return static_cast<engine::TokenId>(code);
}

base::Error gated_error(std::string_view role, std::string_view name, std::string_view key) {
  return base::Error(
      fmt::format("{} '{}' is gated by absent presence key '{}' and cannot execute", role, name, key));
}

// Everything a run's frame loop reads, prepared once.
struct NestedRun {
  // The plan and both sessions are references, so a NestedRun must not outlive the plan and the
  // loaded sessions it was built from.
  const NestedAutoregressivePlan& plan;
  const ort::OnnxSession& outer;
  const ort::OnnxSession& inner;
  // These fixed inputs are reused for every step; step_with_embedding appends the per-step
  // embedding to them and removes it again.
  std::vector<engine::NamedTensor> outer_fixed;
  std::vector<engine::NamedTensor> inner_fixed;
  // Each is set only when its embedder is active under the request's presence keys; the prefill
  // data is checked against the pre-embedder binding.
  std::optional<PreEmbedderBinding> pre;
  std::optional<PrefillData> prefill;
  // The name of the inner output that is fed back as the next inner step's embedding.
  std::string code_embedding;
};

// Runs `session` for one step with `fixed` and the embedding appended under
// `port` (the fixed list is borrowed for the call, not copied).
base::Result<std::vector<ort::OrtTensor>> step_with_embedding(const ort::OnnxSession& session,
                                                              engine::DecodeState& state,
                                                              std::vector<engine::NamedTensor>& fixed,
                                                              std::string_view port, ort::OrtTensor embedding,
                                                              std::span<const engine::TokenId> tokens,
                                                              uint64_t position) {
  // The embedding is pushed and then popped, so the caller's fixed list is the same after the call
  // whether or not decode_step failed.
  fixed.emplace_back(std::string(port), std::move(embedding));
  auto outputs = engine::decode_step(session, state, tokens, position, fixed);
  fixed.pop_back();
  return outputs;
}

// One frame's outer step; returns the outputs and the positions consumed.
base::Result<std::pair<std::vector<ort::OrtTensor>, uint64_t>> outer_step(NestedRun& run, engine::DecodeState& state,
                                                                          uint64_t frame,
                                                                          std::span<const engine::TokenId> tokens,
                                                                          uint64_t position,
                                                                          const std::vector<int64_t>& previous) {
  // Without a pre-embedder the outer decoder takes token ids: the whole prompt in frame 0, then
  // one outer code per frame. The positions consumed therefore equal tokens.size().
  if (!run.pre) {
    auto outputs = engine::decode_step(run.outer, state, tokens, position, run.outer_fixed);
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    return std::pair{std::move(*outputs), static_cast<uint64_t>(tokens.size())};
  }
  // Only frame 0 with prefill data uses the prefill tensor, which covers prefill_len positions;
  // every other embedded frame covers one position.
  const bool prefill_frame = frame == 0 && run.prefill;
  const uint64_t consumed = prefill_frame ? static_cast<uint64_t>(run.prefill->prefill_len) : 1;
  base::Result<ort::OrtTensor> embedding = [&]() -> base::Result<ort::OrtTensor> {
    if (prefill_frame) return engine::read_cached_value(run.prefill->prefill);
    // Zero codes are built only when no codes came before, which is frame 0 without prefill. The
    // pre-embedder then gets num_code_groups zeros.
    const std::vector<int64_t> zeros(previous.empty() ? run.plan.num_code_groups : 0, 0);
    std::optional<std::span<const float>> row;
    // Frame f takes trailing row f-1 because frame 0 used the prefill. With hidden 4, frame 3
    // reads values 8 to 11, and frames past trailing_len get no row.
    if (run.prefill && frame >= 1 && static_cast<int64_t>(frame - 1) < run.prefill->trailing_len) {
      const auto hidden = static_cast<size_t>(run.pre->hidden);
      row = std::span<const float>(run.prefill->trailing).subspan((frame - 1) * hidden, hidden);
    }
    return run_pre_embedder(*run.pre, previous.empty() ? std::span<const int64_t>(zeros) : previous, row);
  }();
  if (!embedding) return std::unexpected(std::move(embedding.error()));
  // When an embedding is the input, the token ids are zero placeholders, one per consumed
  // position, so the token count still matches the positions advanced.
  const std::vector<engine::TokenId> zero_ids(consumed, 0);
  auto outputs =
      step_with_embedding(run.outer, state, run.outer_fixed, run.pre->input, std::move(*embedding), zero_ids, position);
  if (!outputs) return std::unexpected(std::move(outputs.error()));
  return std::pair{std::move(*outputs), consumed};
}

}  // namespace

// The exact pass runs over every name before any substring pass, so an exact name wins over an
// earlier partial match. For "logits" with names ["aux_logits", "logits"], index 1 is chosen.
base::Result<const ort::OrtTensor*> find_named_output(std::span<const std::string> names,
                                                      std::span<const ort::OrtTensor> outputs, std::string_view query,
                                                      bool contains) {
  std::optional<size_t> index;
  for (size_t i = 0; i < names.size() && !index; ++i) {
    if (names[i] == query) index = i;
  }
  if (!index && contains) {
    const std::string lowered = ort::ascii_lower(query);
    for (size_t i = 0; i < names.size() && !index; ++i) {
      if (ort::ascii_lower(names[i]).find(lowered) != std::string::npos) index = i;
    }
  }
  if (!index) return base::fail(fmt::format("model did not expose output '{}'", query));
  // The names and outputs come in separate spans, so a matched name can still fall outside
  // outputs.
  if (*index >= outputs.size()) return base::fail(fmt::format("output '{}' index was out of range", query));
  return &outputs[*index];
}

// The strict > keeps the earliest of equal maxima; for the row [1, 3, 3] the result is 1.
base::Result<int64_t> greedy_code_from_logits(const ort::OrtTensor& logits) {
  auto row = last_row(logits, "logits");
  if (!row) return std::unexpected(std::move(row.error()));
  size_t best = 0;
  for (size_t i = 1; i < row->size(); ++i) {
    if ((*row)[i] > (*row)[best]) best = i;
  }
  return static_cast<int64_t>(best);
}

// A [1, 1, H] tensor is exactly one step's input for the inner decoder.
base::Result<ort::OrtTensor> seed_embedding_from_hidden(const ort::OrtTensor& hidden) {
  auto row = last_row(hidden, "hidden-state");
  if (!row) return std::unexpected(std::move(row.error()));
  const auto width = static_cast<int64_t>(row->size());
  auto seed = ort::OrtTensor::from_f32_vec(std::move(*row), std::array<int64_t, 3>{1, 1, width});
  if (!seed) return base::fail(fmt::format("failed to build inner seed embedding: {}", seed.error().to_string()));
  return std::move(*seed);
}

// The first qualifying name in output order wins; "logits" is matched as a case-insensitive
// substring.
std::optional<std::string> select_code_embedding_output(std::span<const std::string> names) {
  for (const std::string& name : names) {
    if (ort::ascii_lower(name).find("logits") == std::string::npos && !engine::is_present_kv_name(name)) return name;
  }
  return std::nullopt;
}

base::Result<PipelineRun> Pipeline::synthesize(PipelineRequest request) const {
  const NestedAutoregressivePlan* plan = plan_.as<NestedAutoregressivePlan>();
  if (!plan) return base::fail("synthesize()/generate() on a nested pipeline requires a nested_autoregressive plan");
  // The presence keys and the frame check are taken out before the request's other parts are moved
  // away below.
  const PresenceKeys presence = request.presence_keys;
  const FrameCheck before_frame = std::move(request.before_frame);
  // Both gates are checked before any tokenizing or component runs.
  if (const auto gate = plan_.presence_gate(plan->outer); gate && !presence.contains(*gate)) {
    return std::unexpected(gated_error("nested outer decoder", plan->outer, *gate));
  }
  if (const auto gate = plan_.presence_gate(plan->inner); gate && !presence.contains(*gate)) {
    return std::unexpected(gated_error("nested inner decoder", plan->inner, *gate));
  }
  // Validated only: codes are greedy, the frame count is fixed by the plan,
  // and no stop condition or end token applies.
  if (auto valid = request.request.options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  auto tokenizer = primary_tokenizer();
  if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
  auto prompt = engine::prompt_token_ids(request.request.prompt, **tokenizer);
  if (!prompt) return std::unexpected(std::move(prompt.error()));

  // The prompt is seeded into the prologue's token inputs and the prefill prompt input before the
  // prologue runs, since prologue components may read them.
  auto routed = resolve_request_inputs(std::move(request.named_inputs), presence);
  if (!routed) return std::unexpected(std::move(routed.error()));
  if (auto r = seed_token_inputs(*this, plan->prologue, *prompt, *routed); !r) return std::unexpected(std::move(r.error()));
  if (plan->prefill_embedder) {
    if (auto r = bind_prefill_prompt(plan_, *plan->prefill_embedder, *prompt, *routed, presence); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  if (auto r = run_components(*this, plan->prologue, *routed, presence); !r) return std::unexpected(std::move(r.error()));

  // The pre-embedder's input and the inner hidden_input are left out of the fixed inputs because
  // step_with_embedding supplies them on each step. The leave-out uses the pre-embedder plan
  // whether or not it is active.
  std::optional<std::string_view> outer_leave_out;
  if (plan->pre_embedder) outer_leave_out = plan->pre_embedder->input;
  auto outer_fixed = collect_nested_decoder_inputs(*this, plan->outer, *routed, outer_leave_out, presence);
  if (!outer_fixed) return std::unexpected(std::move(outer_fixed.error()));
  auto inner_fixed = collect_nested_decoder_inputs(*this, plan->inner, *routed, plan->hidden_input, presence);
  if (!inner_fixed) return std::unexpected(std::move(inner_fixed.error()));

  const ort::OnnxSession* outer = components_.session(plan->outer);
  if (!outer) return base::fail(fmt::format("nested outer decoder '{}' was not loaded", plan->outer));
  const ort::OnnxSession* inner = components_.session(plan->inner);
  if (!inner) return base::fail(fmt::format("nested inner decoder '{}' was not loaded", plan->inner));

  NestedRun run{.plan = *plan,
                .outer = *outer,
                .inner = *inner,
                .outer_fixed = std::move(*outer_fixed),
                .inner_fixed = std::move(*inner_fixed),
                .pre = std::nullopt,
                .prefill = std::nullopt,
                .code_embedding = {}};
  // The pre-embedder is bound first because check_prefill takes its binding.
  if (const PreEmbedderPlan* pre = active_under_presence(plan->pre_embedder, plan_, presence)) {
    auto binding = check_pre_embedder(*this, *pre, plan->outer);
    if (!binding) return std::unexpected(std::move(binding.error()));
    run.pre = std::move(*binding);
  }
  if (const PrefillEmbedderPlan* prefill = active_under_presence(plan->prefill_embedder, plan_, presence)) {
    auto data = check_prefill(*this, *prefill, run.pre ? &*run.pre : nullptr, *routed);
    if (!data) return std::unexpected(std::move(data.error()));
    run.prefill = std::move(*data);
  }
  auto code_embedding = select_code_embedding_output(inner->output_names());
  if (!code_embedding) {
    return base::fail(fmt::format(
        "nested inner decoder '{}' must expose a per-code embedding output (a non-logits, non-KV output) to thread "
        "across inner steps",
        plan->inner));
  }
  run.code_embedding = std::move(*code_embedding);

  // One outer state spans all frames, so its cache carries the prompt and every outer code; the
  // inner state is created afresh for each frame.
  auto outer_state = engine::DecodeState::create(*outer, nullptr, nullptr, engine::DecodeState::kNoBudget);
  if (!outer_state) return std::unexpected(std::move(outer_state.error()));
  const uint64_t groups = plan->num_code_groups;
  const uint64_t frames = plan->max_tokens;
  // frames * groups must fit in size_t, and this is tested by division so the product itself never
  // overflows.
  if (frames > std::numeric_limits<size_t>::max() / groups) return base::fail("nested code count overflows");
  std::vector<int64_t> codes;
  try {
    // The package's frame limit is an upper bound, not the usual length: reserving
    // all of it up front would let one file ask for any amount of memory.
    constexpr uint64_t kMaxReservedCodes = uint64_t{1} << 20;
    // The reserve is capped at 2^20 codes; longer runs grow the vector as codes arrive.
    codes.reserve(std::min(frames * groups, kMaxReservedCodes));
  } catch (const std::exception& e) {
    return std::unexpected(base::Error(e.what()).context("failed to reserve the nested code list"));
  }
  // Starts as the prompt; after each frame it holds only that frame's greedy outer code.
  std::vector<engine::TokenId> outer_tokens = std::move(*prompt);
  uint64_t position = 0;
  std::vector<int64_t> previous;
  std::vector<int64_t> frame_codes;
  frame_codes.reserve(groups);
  // The inner decoder's token id is always a placeholder 0, and its real input is the embedding.
  const std::array<engine::TokenId, 1> inner_token{0};

  for (uint64_t frame = 0; frame < frames; ++frame) {
    // The check runs before every frame's outer step. A failure ends the run with that error, and
    // the codes gathered so far are dropped.
    if (before_frame) {
      if (auto go_on = before_frame(); !go_on) return std::unexpected(std::move(go_on.error()));
    }
    auto stepped = outer_step(run, *outer_state, frame, outer_tokens, position, previous);
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    const auto& [outputs, consumed] = *stepped;
    auto logits = find_named_output(outer->output_names(), outputs, "logits", true);
    if (!logits) return std::unexpected(std::move(logits.error()));
    auto outer_code = greedy_code_from_logits(**logits);
    if (!outer_code) return std::unexpected(std::move(outer_code.error()));
    // The hidden output must match its name exactly, since partial matching is off.
    auto hidden = find_named_output(outer->output_names(), outputs, plan->hidden_output, false);
    if (!hidden) return std::unexpected(std::move(hidden.error()));
    auto embedding = seed_embedding_from_hidden(**hidden);
    if (!embedding) return std::unexpected(std::move(embedding.error()));
    outer_tokens.assign(1, as_token(*outer_code));

    auto inner_state = engine::DecodeState::create(*inner, nullptr, nullptr, engine::DecodeState::kNoBudget);
    if (!inner_state) return std::unexpected(std::move(inner_state.error()));
    frame_codes.clear();
    // Inner positions restart at 0 in each frame. Step 0 consumes the seed taken from the outer
    // hidden state, and each later step consumes the previous step's code-embedding output.
    for (uint64_t group = 0; group < groups; ++group) {
      auto inner_outputs = step_with_embedding(*inner, *inner_state, run.inner_fixed, plan->hidden_input,
                                               std::move(*embedding), inner_token, group);
      if (!inner_outputs) return std::unexpected(std::move(inner_outputs.error()));
      auto inner_logits = find_named_output(inner->output_names(), *inner_outputs, "logits", true);
      if (!inner_logits) return std::unexpected(std::move(inner_logits.error()));
      auto code = greedy_code_from_logits(**inner_logits);
      if (!code) return std::unexpected(std::move(code.error()));
      codes.push_back(*code);
      frame_codes.push_back(*code);
      auto next = find_named_output(inner->output_names(), *inner_outputs, run.code_embedding, false);
      if (!next) return std::unexpected(std::move(next.error()));
      // The moved-from embedding is replaced here, so the next group's step always receives a
      // tensor.
      embedding = engine::read_cached_value(**next);
      if (!embedding) return std::unexpected(std::move(embedding.error()));
    }
    // previous is kept only when a pre-embedder exists, because only outer_step's embedding path
    // reads it.
    if (run.pre) {
      // The pre-embedder sees the outer code in place of the first inner one.
      previous.assign(frame_codes.begin(), frame_codes.end());
      // With 3 groups, inner codes [a, b, c] and outer code o, the pre-embedder next sees [o, b,
      // c], while the code list keeps a.
      previous.front() = *outer_code;
    }
    // Frame 0 advances by the prompt length or prefill_len, and each later frame by 1.
    position += consumed;
  }

  std::vector<engine::TokenId> tokens;
  tokens.reserve(codes.size());
  // Tokens mirror the codes through as_token, so out-of-range codes appear as 0 here but unchanged
  // in the tensor.
  for (int64_t code : codes) tokens.push_back(as_token(code));
  const std::string name = endpoint_text(plan->outer, "output_codes");
  // The codes are moved only after the tokens are built from them. Codes were appended frame by
  // frame, so the layout is frame-major [1, frames, groups].
  auto tensor = ort::OrtTensor::from_i64_vec(
      std::move(codes), std::array<int64_t, 3>{1, static_cast<int64_t>(frames), static_cast<int64_t>(groups)});
  if (!tensor) {
    return std::unexpected(
        base::Error(tensor.error()).context(fmt::format("failed to build generated-codes tensor '{}'", name)));
  }
  // Any tensor already routed under this name is overwritten.
  routed->insert_or_assign(name, std::move(*tensor));
  // The finish reason is always max_new_tokens, because the loop only completes after every frame
  // and every other exit returns an error.
  engine::GenerationOutput output{.finish_reason = engine::FinishReason::max_new_tokens(),
                                  .text = {},
                                  .tokens = std::move(tokens),
                                  .logprobs = std::nullopt,
                                  .reused_prefix_tokens = 0};
  return PipelineRun{std::move(output), std::move(*routed)};
}

}  // namespace sabrel::pipeline
