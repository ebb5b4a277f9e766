/*
 * Loads the proposer heads (MTP, EAGLE-3, shared-KV), checks them against the target model, and
 * turns them into per-request RoundProposer objects for the speculative driver. Each loader
 * validates its config, checks that the target exposes the hidden-state outputs the head reads
 * with the right element type and width, opens the head session, probes its I/O and loads its
 * embedding (and, for MTP, LM-head) weights. At request time heads_serve decides whether the
 * loaded heads match a request's mode, open_head_proposer builds the round proposer and its budget
 * k_r, and gather_shared_kv materializes the target's paged KV for the shared-KV proposer. The
 * EAGLE-3 and shared-KV rounds hold references to the loaded heads, so those heads must outlive
 * every request that uses them.
 */
#include "sabrel-engine/speculative/heads.h"

#include <fmt/format.h>

#include <filesystem>

#include "lib/base/display.h"
#include "sabrel-engine/engine_errors.h"
#include "sabrel-engine/speculative/proposer_heads.h"
#include "sabrel-ort/heads/mtp.h"

namespace sabrel::engine {

namespace {

// Linear search by exact name that returns the first match or null, so a duplicated output name
// resolves to its first occurrence.
const ort::IoTensorInfo* find_output(std::span<const ort::IoTensorInfo> outputs, const std::string& name) {
  for (const ort::IoTensorInfo& o : outputs)
    if (o.name == name) return &o;
  return nullptr;
}

// True only when there is a last dimension, it is at least 1 (a negative or zero entry never
// matches) and it equals width; e.g. {1, -1, 4096} passes for 4096 while {1, -1, -1} fails.
bool last_dim_is(const ort::Shape& dims, uint64_t width) {
  return !dims.empty() && dims.back() >= 1 && static_cast<uint64_t>(dims.back()) == width;
}

// Check for heads that read Float32 only: the named output must exist, be Float32 and end in
// width. Checks stop at the first failure, whose message names `who` and `width_name`.
base::Result<void> check_float32_target(std::string_view who, const std::string& name,
                                        std::span<const ort::IoTensorInfo> outputs, uint64_t width,
                                        std::string_view width_name) {
  const ort::IoTensorInfo* out = find_output(outputs, name);
  if (!out) return base::fail(fmt::format("{} target model must expose hidden-state output '{}'", who, name));
  if (out->element_type != ort::ElementType::Float32)
    return base::fail(fmt::format("{} target hidden-state output '{}' must be Float32, got {}", who, name,
                                  ort::element_type_name(out->element_type)));
  if (!last_dim_is(out->dims, width))
    return base::fail(fmt::format("{} target hidden-state output '{}' shape {} does not end in configured {} {}", who,
                                  name, base::int_list(out->dims), width_name, width));
  return {};
}

// `wrapper` is a format string with one "{}" that receives the load error, so the caller's context
// prefixes the session's own message.
base::Result<std::shared_ptr<const ort::OnnxSession>> open_head(const ort::OrtEnvironment& env,
                                                                const std::string& path,
                                                                const ort::SessionConfig& config,
                                                                std::string_view wrapper) {
  auto session = ort::OnnxSession::load(env, path, config);
  if (!session) return fail_wrapped(session.error(), wrapper);
  return std::move(*session);
}

// Raw float32 values are read from `path` and EmbeddingTable::create checks them against vocab ×
// hidden. Read errors pass through as they are and only create errors get the wrapper text.
base::Result<std::shared_ptr<const EmbeddingTable>> embedding_file(const std::string& path, uint64_t vocab,
                                                                   uint64_t hidden, std::string_view wrapper) {
  auto values = read_f32_weights(path);
  if (!values) return std::unexpected(std::move(values.error()));
  auto table = EmbeddingTable::create(std::move(*values), vocab, hidden);
  if (!table) return fail_wrapped(table.error(), wrapper);
  return std::make_shared<const EmbeddingTable>(std::move(*table));
}

// Builds the ort-side settings from the config; any layout other than Bshc maps to Bsh.
ort::MtpHeadSettings head_settings(const MtpHeadConfig& config) {
  return ort::MtpHeadSettings{config.mtp_hidden_output,
                              config.mtp_state_output,
                              1,
                              config.hc_mult,
                              config.speculation.stateless_kv,
                              config.target_hidden_layout == MtpHiddenLayout::Bshc ? ort::MtpHiddenLayout::Bshc
                                                                                   : ort::MtpHiddenLayout::Bsh};
}

// The per-request proposers as the driver drives them.
class MtpRound final : public RoundProposer {
 public:
  // Owns its MtpProposer by value, so the proposer's state lives for the whole request across
  // rounds. The target output list holds the one configured hidden-state name.
  MtpRound(MtpProposer proposer, std::string target_output)
      : proposer_(std::move(proposer)), outputs_{std::move(target_output)} {}
  std::span<const std::string> target_hidden_outputs() const override { return outputs_; }
  bool wants_base_token() const override { return true; }
  // The session is unused; everything the proposer needs arrives in the round's ProposalContext.
  base::Result<std::vector<TokenId>> propose(EngineSession&, const ProposalContext& context) override {
    return proposer_.propose(context);
  }
  // Only the MTP round forwards the kept-draft count to its proposer; the other two rounds keep
  // the base class's no-op.
  base::Result<void> after_verification(size_t accepted) override { return proposer_.after_verification(accepted); }

 private:
  MtpProposer proposer_;
  std::vector<std::string> outputs_;
};

// Holds only a reference to the loaded head and opens a fresh Eagle3Proposer on every propose
// call, so no proposer state carries from one round to the next.
class Eagle3Round final : public RoundProposer {
 public:
  explicit Eagle3Round(const LoadedEagle3Head& head) : head_(head) {}
  std::span<const std::string> target_hidden_outputs() const override { return head_.spec.target_hidden_outputs; }
  bool wants_base_token() const override { return true; }
  base::Result<std::vector<TokenId>> propose(EngineSession&, const ProposalContext& context) override {
    // Each round's proposer shares the loaded session and embedding table; only the lightweight
    // wrapper is rebuilt.
    auto proposer = Eagle3Proposer::open(*head_.session, head_.spec.stateless_kv, head_.table);
    if (!proposer) return std::unexpected(std::move(proposer.error()));
    return proposer->propose(context);
  }

 private:
  const LoadedEagle3Head& head_;
};

class SharedKvRound final : public RoundProposer {
 public:
  // Also asks for shared KV, so the driver fills ProposalContext::shared_kv before calling
  // propose. Like the EAGLE-3 round, it reopens its proposer on every round.
  explicit SharedKvRound(const LoadedSharedKvProposer& head) : head_(head), outputs_{head.spec.target_hidden_output} {}
  std::span<const std::string> target_hidden_outputs() const override { return outputs_; }
  bool wants_base_token() const override { return true; }
  bool wants_shared_kv() const override { return true; }
  base::Result<std::vector<TokenId>> propose(EngineSession&, const ProposalContext& context) override {
    auto proposer = SharedKvHeadProposer::open(*head_.session, head_.embedder);
    if (!proposer) return std::unexpected(std::move(proposer.error()));
    return proposer->propose(context);
  }

 private:
  const LoadedSharedKvProposer& head_;
  std::vector<std::string> outputs_;
};

}  // namespace

// Unlike the other heads, MTP accepts Float32, Float16 or BFloat16 hidden states. The width is
// read by layout: Bshc needs rank 4 with dim 2 equal to hc_mult and takes dim 3, otherwise rank 3
// is required and dim 2 is taken. E.g. Bshc {1, -1, 4, 2048} with hc_mult 4 gives width 2048,
// while hc_mult 2 leaves width empty and fails.
base::Result<void> check_mtp_target(const MtpHeadConfig& config, std::span<const ort::IoTensorInfo> outputs) {
  const std::string& name = config.speculation.target_hidden_output;
  const ort::IoTensorInfo* out = find_output(outputs, name);
  if (!out) return base::fail(fmt::format("MTP target model must expose hidden-state output '{}'", name));
  using ort::ElementType;
  if (out->element_type != ElementType::Float32 && out->element_type != ElementType::Float16 &&
      out->element_type != ElementType::BFloat16)
    return base::fail(fmt::format("MTP target hidden-state output '{}' must be Float32, Float16, or BFloat16, got {}",
                                  name, ort::element_type_name(out->element_type)));
  const ort::Shape& d = out->dims;
  std::optional<int64_t> width;
  if (config.target_hidden_layout == MtpHiddenLayout::Bshc) {
    if (d.size() == 4 && d[2] >= 0 && static_cast<uint64_t>(d[2]) == config.hc_mult) width = d[3];
  } else if (d.size() == 3 && d[2] >= 1) {
    width = d[2];
  }
  // An empty width (wrong rank or hc_mult mismatch), a width below 1 or one differing from
  // hidden_size all produce the same error, which reports the full shape.
  if (!width || *width < 1 || static_cast<uint64_t>(*width) != config.speculation.hidden_size)
    return base::fail(fmt::format(
        "MTP target hidden-state output '{}' shape {} does not match configured {} with hc_mult {} and hidden size {}",
        name, base::int_list(d), mtp_layout_name(config.target_hidden_layout), config.hc_mult,
        config.speculation.hidden_size));
  return {};
}

// Every configured output is checked in order and the first failing one returns; each must be
// Float32 and end in the same hidden size.
base::Result<void> check_eagle3_targets(const Eagle3ProposerSpec& spec, std::span<const ort::IoTensorInfo> outputs) {
  for (const std::string& name : spec.target_hidden_outputs) {
    const ort::IoTensorInfo* out = find_output(outputs, name);
    if (!out) return base::fail(fmt::format("EAGLE-3 target model must expose hidden-state output '{}'", name));
    if (out->element_type != ort::ElementType::Float32)
      return base::fail(fmt::format("EAGLE-3 target hidden-state output '{}' must be Float32, got {}", name,
                                    ort::element_type_name(out->element_type)));
    if (!last_dim_is(out->dims, spec.hidden_size))
      return base::fail(fmt::format("EAGLE-3 target hidden-state output '{}' shape {} does not end in configured "
                                    "hidden size {}",
                                    name, base::int_list(out->dims), spec.hidden_size));
  }
  return {};
}

// Shared-KV reads one Float32 output whose last dimension must equal the backbone hidden size.
base::Result<void> check_shared_kv_target(const SharedKvProposerSpec& spec,
                                          std::span<const ort::IoTensorInfo> outputs) {
  return check_float32_target("shared-KV proposer", spec.target_hidden_output, outputs, spec.backbone_hidden_size,
                              "backbone hidden size");
}

// Config validation and target checks run before the head model is opened, so a bad config fails
// without loading anything.
base::Result<LoadedMtpHead> load_mtp_head(const ort::OrtEnvironment& env, const ort::SessionConfig& session_config,
                                          const ort::OnnxSession& target, const MtpHeadConfig& config) {
  if (auto invalid = config.validate()) return base::fail(*invalid);
  // AcceptedPrefix is refused at load time, so for heads from this loader the AcceptedPrefix flag
  // passed by open_head_proposer is false.
  if (config.kv_mode == MtpKvMode::AcceptedPrefix)
    return base::fail(
        "MTP kv_mode accepted_prefix is declared but not executable: the frozen Pellan contract does not define "
        "correction-token/cache alignment");
  if (auto r = check_mtp_target(config, target.outputs()); !r) return std::unexpected(std::move(r.error()));
  auto session = open_head(env, config.speculation.head_model, session_config, "Failed to load MTP head: {}");
  if (!session) return std::unexpected(std::move(session.error()));
  // The MtpHead view lives only inside this scope because only its hidden size is needed. The
  // session is moved into `loaded` afterwards.
  uint64_t hidden = 0;
  {
    auto head = ort::MtpHead::from_session(**session, head_settings(config));
    if (!head) return fail_wrapped(head.error(), "Failed to inspect MTP head: {}");
    hidden = head->hidden_size();
  }
  const MtpSpeculation& spec = config.speculation;
  if (hidden != spec.hidden_size)
    return base::fail(
        fmt::format("MTP head hidden size {} does not match configured target hidden size {}", hidden, spec.hidden_size));
  // Embedder and LM head start null; exactly one of the two branches below fills both or the
  // function fails.
  LoadedMtpHead loaded{std::move(*session), config, hidden, nullptr, nullptr};
  const bool embed_file = config.embedding.kind == WeightSourceKind::File;
  const bool head_file = config.lm_head.kind == WeightSourceKind::File;
  // With neither weight on file, both matrices are read by name from the target model's
  // initializers. Their vocabulary must equal the configured one, and the LM head's transposed
  // flag is passed on as found.
  if (!embed_file && !head_file) {
    auto views = load_target_initializers(target.model_path(), config.embedding.name, config.lm_head.name, hidden);
    if (!views) return std::unexpected(std::move(views.error()));
    if (views->vocab_size != spec.vocab_size)
      return base::fail(fmt::format("MTP target initializer vocabulary {} does not match configured vocabulary {}",
                                    views->vocab_size, spec.vocab_size));
    const uint64_t vocab = views->vocab_size;
    const bool transposed = views->lm_head_transposed;
    loaded.embedder = std::make_shared<const InitializerMatrix>(std::move(views->embedding));
    loaded.lm_head = std::make_shared<const InitializerLmHead>(std::move(views->lm_head), hidden, vocab, transposed);
    return loaded;
  }
  // Mixing one file source with one initializer source is rejected; only all-file or
  // all-initializer configurations load.
  if (embed_file != head_file)
    return base::fail("MTP embedding_weights and lm_head_weights must both use files or both use target initializers");
  // File branch: the embedding is checked as vocab × hidden and the LM head as hidden × vocab,
  // both from the configured sizes.
  auto table = embedding_file(config.embedding.name, spec.vocab_size, spec.hidden_size,
                              "Invalid MTP embedding weights: {}");
  if (!table) return std::unexpected(std::move(table.error()));
  auto values = read_f32_weights(config.lm_head.name);
  if (!values) return std::unexpected(std::move(values.error()));
  auto lm = LmHeadWeights::create(std::move(*values), spec.hidden_size, spec.vocab_size);
  if (!lm) return fail_wrapped(lm.error(), "Invalid MTP LM-head weights: {}");
  loaded.embedder = std::move(*table);
  loaded.lm_head = std::make_shared<const LmHeadWeights>(std::move(*lm));
  return loaded;
}

// Same order as the MTP loader: validate, check target outputs, open, probe, compare sizes, then
// load the embedding file.
base::Result<LoadedEagle3Head> load_eagle3_head(const ort::OrtEnvironment& env,
                                                const ort::SessionConfig& session_config,
                                                const ort::OnnxSession& target, const Eagle3ProposerSpec& spec) {
  if (auto invalid = spec.validate()) return base::fail(*invalid);
  if (auto r = check_eagle3_targets(spec, target.outputs()); !r) return std::unexpected(std::move(r.error()));
  auto session = open_head(env, spec.head_model, session_config, "Failed to load EAGLE-3 head: {}");
  if (!session) return std::unexpected(std::move(session.error()));
  // The probe result is nested: an outer error means probing failed, and an inner empty value
  // means the model lacks EAGLE-3 head I/O.
  auto info = ort::probe_eagle3_head_io(**session);
  if (!info) return fail_wrapped(info.error(), "Failed to inspect EAGLE-3 head: {}");
  if (!*info) return base::fail("configured EAGLE-3 head model does not expose EAGLE-3 head I/O");
  const ort::Eagle3HeadInfo& io = **info;
  if (io.hidden_size != spec.hidden_size)
    return base::fail(fmt::format("EAGLE-3 head hidden size {} does not match configured target hidden size {}",
                                  io.hidden_size, spec.hidden_size));
  // The fused width is hidden size times the number of target outputs; e.g. three outputs of 4096
  // give 12288.
  const uint64_t fused = spec.hidden_size * spec.target_hidden_outputs.size();
  if (io.fused_hidden_size != fused)
    return base::fail(fmt::format("EAGLE-3 head fused hidden size {} does not match three target layers totaling {}",
                                  io.fused_hidden_size, fused));
  // The draft vocabulary may be smaller than the target's embedding vocabulary but never larger.
  if (io.vocab_size > spec.vocab_size)
    return base::fail(fmt::format("EAGLE-3 draft vocabulary {} exceeds target embedding vocabulary {}", io.vocab_size,
                                  spec.vocab_size));
  auto table = embedding_file(spec.embedding_weights, spec.vocab_size, spec.hidden_size,
                              "Invalid EAGLE-3 embedding weights: {}");
  if (!table) return std::unexpected(std::move(table.error()));
  return LoadedEagle3Head{std::move(*session), io, std::move(*table), spec};
}

// Hidden size and vocabulary must match exactly. Each configured shared_kv group must appear among
// the model's groups, while extra groups in the model are allowed.
base::Result<LoadedSharedKvProposer> load_shared_kv_proposer(const ort::OrtEnvironment& env,
                                                             const ort::SessionConfig& session_config,
                                                             const ort::OnnxSession& target,
                                                             const SharedKvProposerSpec& spec) {
  if (auto invalid = spec.validate()) return base::fail(*invalid);
  if (auto r = check_shared_kv_target(spec, target.outputs()); !r) return std::unexpected(std::move(r.error()));
  auto session = open_head(env, spec.model, session_config, "Failed to load shared-KV proposer model: {}");
  if (!session) return std::unexpected(std::move(session.error()));
  auto info = ort::probe_shared_kv_proposer_io(**session);
  if (!info) return fail_wrapped(info.error(), "Failed to inspect shared-KV proposer model: {}");
  if (!*info) return base::fail("configured shared-KV proposer model does not expose proposer I/O");
  const ort::SharedKvProposerInfo& io = **info;
  if (io.hidden_size != spec.backbone_hidden_size)
    return base::fail(fmt::format("shared-KV proposer hidden size {} does not match configured backbone hidden size {}",
                                  io.hidden_size, spec.backbone_hidden_size));
  if (io.vocab_size != spec.vocab_size)
    return base::fail(fmt::format("shared-KV proposer vocabulary {} does not match configured vocab size {}",
                                  io.vocab_size, spec.vocab_size));
  for (const SharedKvGroup& group : spec.shared_kv) {
    const bool exposed = std::any_of(io.groups.begin(), io.groups.end(),
                                     [&](const ort::SharedKvGraphGroup& g) { return g.name == group.name; });
    if (!exposed)
      return base::fail(fmt::format("shared-KV proposer model does not expose shared_kv group '{}'", group.name));
  }
  auto table = embedding_file(spec.embedding_weights, spec.vocab_size, spec.backbone_hidden_size,
                              "Invalid shared-KV proposer input embedding weights: {}");
  if (!table) return std::unexpected(std::move(table.error()));
  return LoadedSharedKvProposer{std::move(*session), io, std::move(*table), spec};
}

// Compares path components one by one, skipping empty ones, so "models/head.onnx/" equals
// "models/head.onnx". Nothing is resolved: "./a" and "a" differ, as do a link and its target.
bool same_path(const std::string& a, const std::string& b) {
  const std::filesystem::path pa(a), pb(b);
  auto ia = pa.begin(), ib = pb.begin();
  const auto skip = [](auto& it, const auto& end) {
    while (it != end && it->empty()) ++it;
  };
  while (true) {
    skip(ia, pa.end());
    skip(ib, pb.end());
    // The paths are equal only when both run out of components at the same step.
    if (ia == pa.end() || ib == pb.end()) return ia == pa.end() && ib == pb.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

// A request's mode is served only when a head of the same kind is loaded and every compared field
// matches its loaded spec: paths go through same_path, all other fields compare exactly. A mode
// holding none of the three head kinds returns false.
bool heads_serve(const SpeculativeHeads& heads, const SpeculationMode& mode) {
  if (const auto* m = std::get_if<MtpSpeculation>(&mode)) {
    if (!heads.mtp) return false;
    const MtpSpeculation& l = heads.mtp->config.speculation;
    return same_path(m->head_model, l.head_model) && m->target_hidden_output == l.target_hidden_output &&
           same_path(m->embedding_weights, l.embedding_weights) && same_path(m->lm_head_weights, l.lm_head_weights) &&
           m->vocab_size == l.vocab_size && m->hidden_size == l.hidden_size &&
           m->num_speculative_tokens == l.num_speculative_tokens && m->stateless_kv == l.stateless_kv;
  }
  if (const auto* e = std::get_if<Eagle3ProposerSpec>(&mode)) {
    if (!heads.eagle3) return false;
    const Eagle3ProposerSpec& l = heads.eagle3->spec;
    return same_path(e->head_model, l.head_model) && e->target_hidden_outputs == l.target_hidden_outputs &&
           same_path(e->embedding_weights, l.embedding_weights) && e->vocab_size == l.vocab_size &&
           e->hidden_size == l.hidden_size && e->num_speculative_tokens == l.num_speculative_tokens &&
           e->stateless_kv == l.stateless_kv;
  }
  if (const auto* s = std::get_if<SharedKvProposerSpec>(&mode)) {
    if (!heads.shared_kv) return false;
    const SharedKvProposerSpec& l = heads.shared_kv->spec;
    return same_path(s->model, l.model) && s->target_hidden_output == l.target_hidden_output &&
           same_path(s->embedding_weights, l.embedding_weights) && s->shared_kv == l.shared_kv &&
           s->backbone_hidden_size == l.backbone_hidden_size && s->vocab_size == l.vocab_size &&
           s->num_speculative_tokens == l.num_speculative_tokens;
  }
  return false;
}

// A `requested` of 0 falls back to the configured num_speculative_tokens. The budget k is one more
// than the draft count because all three rounds here want the base token at the front of the
// proposal; e.g. requested 0 with 3 configured gives k = 4.
base::Result<OpenedHeadProposer> open_head_proposer(SpeculativeHeads* heads, const SpeculationMode& mode,
                                                    size_t requested) {
  if (std::holds_alternative<MtpSpeculation>(mode)) {
    if (!heads || !heads->mtp) return base::fail("MTP speculation requested without a loaded MTP head");
    const LoadedMtpHead& head = *heads->mtp;
    // The MTP proposer is opened once per request, unlike the EAGLE-3 and shared-KV proposers,
    // which are opened each round inside propose.
    auto proposer = MtpProposer::open(head.session, head_settings(head.config), head.embedder, head.lm_head,
                                      head.config.kv_mode == MtpKvMode::AcceptedPrefix);
    if (!proposer) return std::unexpected(std::move(proposer.error()));
    const size_t k = (requested ? requested : head.config.speculation.num_speculative_tokens) + 1;
    return OpenedHeadProposer{
        std::make_unique<MtpRound>(std::move(*proposer), head.config.speculation.target_hidden_output), k};
  }
  if (std::holds_alternative<Eagle3ProposerSpec>(mode)) {
    if (!heads || !heads->eagle3) return base::fail("EAGLE-3 speculation requested without a loaded EAGLE-3 head");
    const size_t k = (requested ? requested : heads->eagle3->spec.num_speculative_tokens) + 1;
    return OpenedHeadProposer{std::make_unique<Eagle3Round>(*heads->eagle3), k};
  }
  // Any mode that is neither MTP nor EAGLE-3 is treated as shared-KV here.
  if (!heads || !heads->shared_kv)
    return base::fail("shared-KV proposer speculation requested without a loaded proposer model");
  const size_t k = (requested ? requested : heads->shared_kv->spec.num_speculative_tokens) + 1;
  return OpenedHeadProposer{std::make_unique<SharedKvRound>(*heads->shared_kv), k};
}

// Copies the sequence's whole KV out of the paged cache on each call, then binds it to the
// configured groups; a gather failure is wrapped, while binding errors pass through.
base::Result<SharedKvSliceList> gather_shared_kv(SpeculativeHeads* heads, const kv::PagedKvCache& cache,
                                                 kv::SequenceId sequence) {
  if (!heads || !heads->shared_kv) return base::fail("shared-KV slicing requested without a loaded proposer model");
  auto gathered = cache.gather_sequence(sequence);
  if (!gathered) return fail_wrapped(gathered.error(), "Failed to materialize target KV for shared_kv: {}");
  auto slices = bind_shared_kv_groups(heads->shared_kv->spec.shared_kv, *gathered);
  if (!slices) return std::unexpected(std::move(slices.error()));
  return SharedKvSliceList{std::move(*slices)};
}

}  // namespace sabrel::engine
