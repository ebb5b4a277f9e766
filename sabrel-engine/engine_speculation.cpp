/*
 * Settles the engine's default speculation mode at load from the variant in `config.speculation`,
 * and checks a configured proposer against the target decoder's outputs. `Disabled` becomes
 * `DraftModel` when a draft model is loaded; otherwise it stays `Disabled`, with a warning if the
 * package declares a proposer. `DraftModel` and `PromptLookup` are returned after at most a check
 * for zero settings. MTP, EAGLE-3 and shared-KV first go through `check_proposer_targets`, then
 * have their head model opened, and end with the `kSpeculationUnavailable` error. Each check
 * returns the first mismatch it meets as the error.
 */
#include "sabrel-engine/engine_speculation.h"

#include <fmt/format.h>

#include "lib/base/display.h"
#include "lib/base/log.h"
#include "sabrel-engine/engine_errors.h"

namespace sabrel::engine {

namespace {

constexpr std::string_view kLogTarget = "sabrel_engine::engine";

// Exact-name linear search over the target outputs. The returned pointer points into `outputs` and
// lives only as long as that span's storage; it is null when no output has the name.
const ort::IoTensorInfo* find_output(std::span<const ort::IoTensorInfo> outputs, const std::string& name) {
  for (const ort::IoTensorInfo& o : outputs)
    if (o.name == name) return &o;
  return nullptr;
}

bool last_dim_is(const ort::Shape& dims, uint64_t width) {
  // Dimensions are signed, so a negative last dimension (such as an unknown size) must be rejected
  // before the cast, where it would become a huge unsigned value. For width 4096, {1,-1,4096}
  // passes and {1,4096,-1} fails.
  return !dims.empty() && dims.back() >= 1 && static_cast<uint64_t>(dims.back()) == width;
}

base::Result<void> check_mtp(const MtpSpeculation& mtp, std::span<const ort::IoTensorInfo> outputs) {
  // The proposer's own settings are checked before any output is looked at, so a bad configuration
  // is reported ahead of a missing output.
  if (auto invalid = mtp.validate()) return base::fail(*invalid);
  const ort::IoTensorInfo* out = find_output(outputs, mtp.target_hidden_output);
  if (!out)
    return base::fail(fmt::format("MTP target model must expose hidden-state output '{}'", mtp.target_hidden_output));
  using ort::ElementType;
  // MTP accepts three floating-point element types, while the EAGLE-3 and shared-KV checks below
  // accept only Float32.
  if (out->element_type != ElementType::Float32 && out->element_type != ElementType::Float16 &&
      out->element_type != ElementType::BFloat16)
    return base::fail(fmt::format("MTP target hidden-state output '{}' must be Float32, Float16, or BFloat16, got {}",
                                  out->name, ort::element_type_name(out->element_type)));
  // A configured MTP head reads the target's hidden states laid out [batch, sequence, hidden].
  if (out->dims.size() != 3 || !last_dim_is(out->dims, mtp.hidden_size))
    return base::fail(fmt::format(
        "MTP target hidden-state output '{}' shape {} does not match configured {} with hc_mult {} and hidden size {}",
        out->name, base::int_list(out->dims), "Bsh", 1, mtp.hidden_size));
  return {};
}

// Shared by EAGLE-3 and shared-KV. `who` and `width_name` only shape the messages. Only the last
// dimension is compared here; the rank is not checked, unlike the MTP check.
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

// Opens the head model the proposer names, so that a wrong path shows at
// load; the proposer itself is not built.
base::Result<void> open_head(const ort::OrtEnvironment& env, const std::string& path, const ort::SessionConfig& config,
                             std::string_view wrapper) {
  // The session goes out of scope on return; only a load error is kept, wrapped through the `{}`
  // in `wrapper`.
  auto session = ort::OnnxSession::load(env, path, config);
  if (!session) return fail_wrapped(session.error(), wrapper);
  return {};
}

// The package's own proposer, which this build leaves unused.
void warn_declared_proposer(const ModelFiles& files, const metadata::InferenceMetadata& metadata) {
  std::string_view kind;
  // An MTP sidecar in the speculator config takes precedence over a shared-KV proposer in the
  // files, so at most one kind is named in the warning.
  if (metadata.speculator_config && metadata.speculator_config->proposal_type.kind == metadata::ProposalMethod::Kind::Mtp)
    kind = "MTP sidecar";
  else if (files.speculator && files.speculator->proposer.kind() == metadata::ProposerStatus::Kind::SharedKv)
    kind = "shared-KV proposer";
  // Nothing declared means no warning at all.
  if (kind.empty()) return;
  base::log::warn(kLogTarget,
                  fmt::format("model package declares a speculative proposer ({}); speculative decoding is not "
                              "available in this build yet, so speculation stays disabled",
                              kind));
}

}  // namespace

base::Result<void> check_proposer_targets(const SpeculationMode& mode, std::span<const ort::IoTensorInfo> outputs) {
  // Modes that are not proposer variants fall through every branch and pass with no check.
  if (const auto* mtp = std::get_if<MtpSpeculation>(&mode)) return check_mtp(*mtp, outputs);
  if (const auto* eagle = std::get_if<Eagle3ProposerSpec>(&mode)) {
    if (auto invalid = eagle->validate()) return base::fail(*invalid);
    // The outputs are checked in listed order and the loop stops at the first failure; an empty
    // list passes once `validate` has succeeded.
    for (const std::string& name : eagle->target_hidden_outputs)
      if (auto r = check_float32_target("EAGLE-3", name, outputs, eagle->hidden_size, "hidden size"); !r) return r;
    return {};
  }
  if (const auto* shared = std::get_if<SharedKvProposerSpec>(&mode)) {
    if (auto invalid = shared->validate()) return base::fail(*invalid);
    return check_float32_target("shared-KV proposer", shared->target_hidden_output, outputs,
                                shared->backbone_hidden_size, "backbone hidden size");
  }
  return {};
}

base::Result<SpeculationMode> resolve_default_speculation(const EngineConfig& config, bool has_draft,
                                                          const ModelFiles& files,
                                                          const metadata::InferenceMetadata& metadata,
                                                          const ort::OnnxSession& target, const ort::OrtEnvironment& env,
                                                          const ort::SessionConfig& session_config) {
  const SpeculationMode& mode = config.speculation;
  if (std::holds_alternative<speculation::Disabled>(mode)) {
    // A loaded draft model wins only when the configuration says `Disabled`, and in that case no
    // proposer warning is logged.
    if (has_draft) return SpeculationMode(speculation::DraftModel{});
    warn_declared_proposer(files, metadata);
    return SpeculationMode(speculation::Disabled{});
  }
  // Without a draft model a DraftModel default is kept; its requests then fail in the driver.
  if (std::holds_alternative<speculation::DraftModel>(mode)) return mode;
  if (const auto* lookup = std::get_if<speculation::PromptLookup>(&mode)) {
    // A zero in either setting is rejected here at load, rather than when requests run.
    if (lookup->ngram == 0 || lookup->max_tokens == 0)
      return base::fail("prompt-lookup ngram and max_tokens must be greater than zero");
    return mode;
  }
  // Only proposer variants get this far, so the target checks run before any head file is opened.
  if (auto r = check_proposer_targets(mode, target.outputs()); !r) return std::unexpected(std::move(r.error()));
  // A default `Result<void>` holds success, so any alternative other than the three proposers
  // skips loading and goes straight to the final error.
  base::Result<void> head;
  if (const auto* mtp = std::get_if<MtpSpeculation>(&mode))
    head = open_head(env, mtp->head_model, session_config, "Failed to load MTP head: {}");
  else if (const auto* eagle = std::get_if<Eagle3ProposerSpec>(&mode))
    head = open_head(env, eagle->head_model, session_config, "Failed to load EAGLE-3 head: {}");
  else if (const auto* shared = std::get_if<SharedKvProposerSpec>(&mode))
    head = open_head(env, shared->model, session_config, "Failed to load shared-KV proposer model: {}");
  if (!head) return std::unexpected(std::move(head.error()));
  // Reached even when every check and the head load succeed, so a proposer configuration never
  // produces a working engine.
  return base::fail(std::string(kSpeculationUnavailable));
}

}  // namespace sabrel::engine
