/*
 * Settles at load which speculation an engine uses and loads the heads it needs. A Disabled
 * configuration falls back to a draft model, then to an MTP sidecar from the metadata, then to a
 * shared-KV proposer from the speculator description; any other mode keeps its setting once its
 * head loads. Loaded heads go into the caller's heads only on success, and the first error from
 * any step ends the resolution.
 */
#include "sabrel-engine/speculative/default_mode.h"

#include <fmt/format.h>

#include "sabrel-ort/decode/kv.h"


namespace sabrel::engine {

namespace {


// Gives a short label for a proposer status in error messages; a deferred kind indexes names by
// its enum value, so the order of names must follow that enum.
std::string status_debug(const metadata::ProposerStatus& status) {
  if (const auto* shared = status.shared_kv()) return fmt::format("SharedKv({})", shared->model.string());
  if (const auto* deferred = status.deferred()) {
    constexpr std::string_view names[] = {"Eagle3", "PEagle", "DFlash"};
    return fmt::format("NotYetSupported({})", names[static_cast<size_t>(*deferred)]);
  }
  return "Unknown";
}

}  // namespace

// A mode's own validate runs before its target check, so bad settings are reported without reading
// the outputs; modes other than these three proposer kinds pass unchecked.
base::Result<void> check_proposer_targets(const SpeculationMode& mode, std::span<const ort::IoTensorInfo> outputs) {
  if (const auto* mtp = std::get_if<MtpSpeculation>(&mode)) {
    if (auto invalid = mtp->validate()) return base::fail(*invalid);
    return check_mtp_target(MtpHeadConfig::from_speculation(*mtp), outputs);
  }
  if (const auto* eagle = std::get_if<Eagle3ProposerSpec>(&mode)) {
    if (auto invalid = eagle->validate()) return base::fail(*invalid);
    return check_eagle3_targets(*eagle, outputs);
  }
  if (const auto* shared = std::get_if<SharedKvProposerSpec>(&mode)) {
    if (auto invalid = shared->validate()) return base::fail(*invalid);
    return check_shared_kv_target(*shared, outputs);
  }
  return {};
}

base::Result<std::optional<MtpHeadConfig>> resolve_mtp_from_metadata(const metadata::InferenceMetadata& metadata,
                                                                     const std::filesystem::path& model_dir,
                                                                     std::span<const ort::IoTensorInfo> outputs) {
  // No speculator config, or one of another kind, is a success holding nothing rather than an
  // error.
  if (!metadata.speculator_config || metadata.speculator_config->proposal_type.kind != metadata::ProposalMethod::Kind::Mtp)
    return std::optional<MtpHeadConfig>();
  const metadata::ResolvedSpeculator resolved =
      metadata::resolve_metadata_speculator(model_dir, *metadata.speculator_config);
  const metadata::ProposerStatus& status = resolved.proposer;
  if (const auto* invalid = status.invalid())
    return base::fail(fmt::format("Invalid MTP sidecar metadata: {}", invalid->message));
  const metadata::MtpProposerSpec* spec = status.mtp();
  // Metadata that declares MTP but resolves to another proposer status is an error naming that
  // status.
  if (!spec) return base::fail(fmt::format("MTP metadata resolved to unexpected proposer status {}", status_debug(status)));
  const ort::IoTensorInfo* logits = nullptr;
  for (const ort::IoTensorInfo& o : outputs) {
    if (o.name == "logits") {
      logits = &o;
      break;
    }
  }
  // The vocabulary size is the last dimension of the first output named logits; a missing output,
  // no dimensions, or a width below 1 fails.
  if (!logits || logits->dims.empty() || logits->dims.back() < 1)
    return base::fail("MTP metadata requires a target logits output with static vocabulary size");
  MtpHeadConfig config = MtpHeadConfig::from_proposer(*spec, static_cast<uint64_t>(logits->dims.back()));
  if (auto invalid = config.validate()) return base::fail(*invalid);
  return std::optional<MtpHeadConfig>(std::move(config));
}

std::optional<SharedKvProposerSpec> resolve_shared_kv_from_speculator_config(
    const std::optional<metadata::ResolvedSpeculator>& speculator, std::span<const ort::IoTensorInfo> outputs) {
  if (!speculator) return std::nullopt;
  const metadata::SharedKvProposerSpec* spec = speculator->proposer.shared_kv();
  if (!spec) return std::nullopt;
  for (const ort::IoTensorInfo& o : outputs) {
    // Only Float32 outputs whose lowercase name lacks logits qualify; the first whose last
    // dimension equals the backbone width becomes the hidden-state output, e.g. width 2048 against
    // backbone 2048.
    if (o.element_type != ort::ElementType::Float32 || ort::ascii_lower(o.name).find("logits") != std::string::npos) continue;
    if (o.dims.empty() || o.dims.back() <= 0 || static_cast<uint64_t>(o.dims.back()) != spec->backbone_hidden_size)
      continue;
    return SharedKvProposerSpec{spec->model.string(),
                                o.name,
                                spec->input_embedding.string(),
                                spec->shared_kv,
                                spec->backbone_hidden_size,
                                spec->vocab_size,
                                spec->num_speculative_tokens};
  }
  return std::nullopt;
}

base::Result<SpeculationMode> resolve_default_speculation(const EngineConfig& config, bool has_draft,
                                                          const ModelFiles& files,
                                                          const metadata::InferenceMetadata& metadata,
                                                          const ort::OnnxSession& target, const ort::OrtEnvironment& env,
                                                          const ort::SessionConfig& session_config,
                                                          SpeculativeHeads& heads) {
  const SpeculationMode& mode = config.speculation;
  if (std::holds_alternative<speculation::Disabled>(mode)) {
    // A loaded draft model takes precedence over any proposer the package declares.
    if (has_draft) return SpeculationMode(speculation::DraftModel{});
    auto mtp = resolve_mtp_from_metadata(metadata, files.model_dir, target.outputs());
    if (!mtp) return std::unexpected(std::move(mtp.error()));
    // An outer error has already returned above; here the inner optional says whether a sidecar
    // exists.
    if (*mtp) {
      auto head = load_mtp_head(env, session_config, target, **mtp);
      if (!head) return std::unexpected(std::move(head.error()));
      // The mode returned is the speculation carried by the resolved sidecar config, not the
      // configured Disabled.
      SpeculationMode chosen = (*mtp)->speculation;
      heads.mtp = std::move(*head);
      return chosen;
    }
    // Reached only when there is no draft model and no MTP sidecar; a description that does not
    // fit leaves speculation disabled rather than failing.
    if (auto shared = resolve_shared_kv_from_speculator_config(files.speculator, target.outputs())) {
      auto head = load_shared_kv_proposer(env, session_config, target, *shared);
      if (!head) return std::unexpected(std::move(head.error()));
      heads.shared_kv = std::move(*head);
      return SpeculationMode(std::move(*shared));
    }
    return SpeculationMode(speculation::Disabled{});
  }
  // Without a draft model a DraftModel default is kept; its requests then run the plain loop.
  if (std::holds_alternative<speculation::DraftModel>(mode)) return mode;
  if (const auto* lookup = std::get_if<speculation::PromptLookup>(&mode)) {
    // Prompt lookup loads no head; only zero settings are rejected.
    if (lookup->ngram == 0 || lookup->max_tokens == 0)
      return base::fail("prompt-lookup ngram and max_tokens must be greater than zero");
    return mode;
  }
  if (const auto* mtp = std::get_if<MtpSpeculation>(&mode)) {
    auto head = load_mtp_head(env, session_config, target, MtpHeadConfig::from_speculation(*mtp));
    if (!head) return std::unexpected(std::move(head.error()));
    heads.mtp = std::move(*head);
    return mode;
  }
  if (const auto* eagle = std::get_if<Eagle3ProposerSpec>(&mode)) {
    auto head = load_eagle3_head(env, session_config, target, *eagle);
    if (!head) return std::unexpected(std::move(head.error()));
    heads.eagle3 = std::move(*head);
    return mode;
  }
  // Any mode that reaches this point is taken to be SharedKvProposerSpec; std::get throws
  // bad_variant_access if the variant holds another alternative.
  auto head = load_shared_kv_proposer(env, session_config, target, std::get<SharedKvProposerSpec>(mode));
  if (!head) return std::unexpected(std::move(head.error()));
  heads.shared_kv = std::move(*head);
  return mode;
}

}  // namespace sabrel::engine
