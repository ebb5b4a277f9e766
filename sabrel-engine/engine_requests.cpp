// The engine's other request kinds and run-time decisions: embeddings,
// fill-in-the-middle stop tokens, the speculation gate, continuous-batch
// construction and the VRAM limit.
#include <fmt/format.h>

#include <limits>

#include "sabrel-engine/decode/general_step.h"
#include "sabrel-engine/engine.h"
#include "sabrel-engine/engine_errors.h"

namespace sabrel::engine {

// The override-disabled kind has a fixed instruction; the governor kind gives the governor error's
// text, or an empty string when there is none.
std::string SetVramLimitError::to_string() const {
  if (kind_ == Kind::OverrideDisabled)
    return "runtime resource-limit override is disabled; set serving.memory.limits.allow_runtime_override: true or "
           "construct EngineConfig with allow_runtime_override = true before calling set_vram_limit";
  return governor_ ? governor_->to_string() : std::string();
}

// Each call builds its own decoder state with no budget and runs one step from position 0 over all
// ids, so session KV is not touched. The hidden output is the option's name or else the model
// I/O's hidden_output, and the rows×cols matrix read back is pooled.
base::Result<std::vector<float>> Engine::embed(std::span<const TokenId> ids, const EmbeddingOptions& options) {
  if (ids.empty()) return base::fail("embedding input must contain at least one token");
  if (!session_) return base::fail("embeddings are not supported by the native decoder backend");
  const metadata::ModelIoSpec* io = metadata_.model && metadata_.model->io ? &*metadata_.model->io : nullptr;
  auto state = DecodeState::create(*session_, io, nullptr, DecodeState::kNoBudget);
  if (!state) return std::unexpected(std::move(state.error()).context("failed to initialize embedding model inputs"));
  std::optional<std::string> requested = options.hidden_state_output;
  if (!requested) requested = state->io.hidden_output;
  auto name = select_hidden_state_output(session_->outputs(), requested);
  if (!name) return std::unexpected(std::move(name.error()));
  auto outputs = decode_step(*session_, *state, ids, 0);
  if (!outputs) return std::unexpected(std::move(outputs.error()).context("embedding model forward pass failed"));
  auto matrix = read_hidden_state_matrix(session_->output_names(), *outputs, *name, ids.size());
  if (!matrix) return std::unexpected(std::move(matrix.error()));
  return pool_embedding(matrix->values, matrix->rows, matrix->cols, options.pooling, options.normalize);
}

// Every EOS id becomes a single-token stop. The FIM prefix, middle and suffix texts and three
// fixed special tokens become stops only when the tokenizer knows them. Stops are appended to the
// request's own, without removing duplicates.
GenerateOptions Engine::add_fim_stop_tokens(const FimTokens& fim, GenerateOptions options) const {
  const std::vector<uint32_t> eos = tokenizer_->eos_token_ids();
  if (!options.eos_token_id && !eos.empty()) options.eos_token_id = eos.front();
  for (uint32_t id : eos) options.stop.push_back(StopTokens{{id}});
  for (std::string_view text : {std::string_view(fim.prefix), std::string_view(fim.middle),
                                std::string_view(fim.suffix), std::string_view("<|fim_pad|>"),
                                std::string_view("<|endoftext|>"), std::string_view("<|file_sep|>")})
    if (std::optional<uint32_t> id = tokenizer_->token_to_id(text)) options.stop.push_back(StopTokens{{*id}});
  return options;
}

// The batched decoder is chosen from the plan: static cache, or a shared-buffer past/present plan
// with a known max_len; any other plan fails. max_batch must lie between 1 and the int64 maximum
// because the decoders take a signed row count.
base::Result<ContinuousBatch> Engine::continuous_batch(uint64_t max_batch) {
  if (max_batch == 0) return base::fail("continuous batch max_batch must be greater than zero");
  if (!session_) return base::fail("ORT decoder session is unavailable");
  if (max_batch > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return base::fail("batch size exceeds i64");
  const auto rows = static_cast<int64_t>(max_batch);
  std::unique_ptr<ort::BatchedDecoder> decoder;
  const auto* past = std::get_if<PastPresentPlan>(&plan_);
  if (std::holds_alternative<StaticCachePlan>(plan_)) {
    auto d = ort::BatchedStaticCacheDecoder::create(*session_, rows);
    if (!d) return fail_wrapped(d.error(), "Failed to create continuous static-cache session: {}");
    decoder = std::move(*d);
  } else if (past && past->shared_buffer && past->max_len) {
    auto d = ort::BatchedSharedBufferDecoder::create(*session_, rows, *past->max_len);
    if (!d) return fail_wrapped(d.error(), "Failed to create continuous shared-buffer session: {}");
    decoder = std::move(*d);
  } else if (past && past->shared_buffer) {
    return base::fail("shared-buffer continuous batching requires a known max_len");
  } else {
    return base::fail("continuous batching requires a STATIC-CACHE or shared-buffer past/present model");
  }
  // Only the declared metadata limit is passed; the plan's fixed capacity is not combined in here,
  // unlike model_context_limit.
  std::optional<uint64_t> limit;
  if (metadata_.model) limit = metadata_.model->max_sequence_length;
  return ContinuousBatch::create(std::move(decoder), token_text_, limit, max_batch);
}

// The request's mode overrides the engine default. Prompt lookup needs a nonzero ngram and
// max_tokens, a draft mode needs a loaded draft model, and any other enabled mode depends on
// heads_serve. Speculation stays off with a constraint or non-greedy selection, and it needs a
// layout.
bool Engine::speculation_enabled(const GenerateOptions& options) const {
  const SpeculationMode& mode = options.speculation ? *options.speculation : default_speculation_;
  bool available = false;
  if (const auto* lookup = std::get_if<speculation::PromptLookup>(&mode))
    available = lookup->ngram != 0 && lookup->max_tokens != 0;
  else if (std::holds_alternative<speculation::DraftModel>(mode))
    available = draft_.has_value();
  else if (!std::holds_alternative<speculation::Disabled>(mode))
    available = heads_serve(heads_, mode);
  if (!available || options.constraint || !options.selects_greedily()) return false;
  return layout_.has_value();
}

std::expected<scheduler::VramLimitChange, SetVramLimitError> Engine::set_vram_limit(scheduler::ResourceLimit limit) {
  // Refused before the governor is touched when runtime overrides are not allowed.
  if (!governor_.allow_runtime_override) return std::unexpected(SetVramLimitError::override_disabled());
  auto change = governor_.governor.set_vram_limit(limit);
  if (!change) return std::unexpected(SetVramLimitError::governor(std::move(change.error())));
  return std::move(*change);
}

scheduler::GovernorSnapshot Engine::resource_snapshot() const { return governor_.governor.snapshot(); }

}  // namespace sabrel::engine
