/*
 * Builds and validates the settings records for the head-based speculative proposers. Each
 * `validate` runs its checks in a fixed order and returns the first failing message, or nullopt
 * when every check passes. `MtpHeadConfig::validate` runs the wrapped speculation record's checks
 * before its own. The two `MtpHeadConfig` factories differ in where weights come from:
 * `from_speculation` probes the filesystem for each weight name, while `from_proposer` always
 * names target initializers and also carries the sidecar's outputs, hc_mult, layout and KV mode.
 */
#include "sabrel-engine/speculative/mode.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace sabrel::engine {

// Returns at the first failure, so a record with several empty fields reports only the earliest
// one in this order.
std::optional<std::string> MtpSpeculation::validate() const {
  if (head_model.empty()) return "MTP head_model must not be empty";
  if (target_hidden_output.empty()) return "MTP target_hidden_output must not be empty";
  if (embedding_weights.empty() || lm_head_weights.empty())
    return "MTP embedding_weights and lm_head_weights must not be empty";
  if (vocab_size == 0 || hidden_size == 0) return "MTP vocab_size and hidden_size must be greater than zero";
  if (num_speculative_tokens == 0) return "MTP num_speculative_tokens must be greater than zero";
  return std::nullopt;
}

std::optional<std::string> Eagle3ProposerSpec::validate() const {
  // Exactly three names are required, in low/middle/high order. head_model and embedding_weights
  // are not checked here.
  if (target_hidden_outputs.size() != 3 ||
      std::any_of(target_hidden_outputs.begin(), target_hidden_outputs.end(), [](const auto& s) { return s.empty(); }))
    return "EAGLE-3 target_hidden_outputs must contain exactly three non-empty low/middle/high output names";
  if (vocab_size == 0 || hidden_size == 0) return "EAGLE-3 vocab_size and hidden_size must be greater than zero";
  if (num_speculative_tokens == 0) return "EAGLE-3 num_speculative_tokens must be greater than zero";
  return std::nullopt;
}

// model and embedding_weights are not checked here. Each group needs a name and at least one
// target layer, and the first bad group ends the check. Two groups with the same name both pass.
std::optional<std::string> SharedKvProposerSpec::validate() const {
  if (target_hidden_output.empty()) return "shared-KV proposer target_hidden_output must not be empty";
  if (backbone_hidden_size == 0 || vocab_size == 0)
    return "shared-KV proposer backbone_hidden_size and vocab_size must be greater than zero";
  if (num_speculative_tokens == 0) return "shared-KV proposer num_speculative_tokens must be greater than zero";
  if (shared_kv.empty()) return "shared-KV proposer requires at least one shared_kv binding group";
  for (const auto& group : shared_kv) {
    if (group.name.empty()) return "shared-KV proposer shared_kv group name must not be empty";
    if (group.target_layers.empty())
      return fmt::format("shared-KV proposer shared_kv group '{}' must list at least one target layer", group.name);
  }
  return std::nullopt;
}

std::string_view mtp_layout_name(MtpHiddenLayout layout) {
  return layout == MtpHiddenLayout::Bshc ? "Bshc" : "Bsh";
}

namespace {

// Errors from the filesystem query land in `ec` and count as "not a file" instead of throwing. A
// missing path, a directory or an unreadable path is therefore taken as a target-initializer name.
WeightSource source_of(const std::string& name) {
  std::error_code ec;
  const bool file = !name.empty() && std::filesystem::is_regular_file(name, ec);
  return WeightSource{file ? WeightSourceKind::File : WeightSourceKind::TargetInitializer, name};
}

}  // namespace

// Both sources are derived from the names before `speculation` is moved into the record, so they
// read the caller's strings rather than moved-from ones.
MtpHeadConfig MtpHeadConfig::from_speculation(MtpSpeculation speculation) {
  MtpHeadConfig c;
  c.embedding = source_of(speculation.embedding_weights);
  c.lm_head = source_of(speculation.lm_head_weights);
  c.speculation = std::move(speculation);
  return c;
}

MtpHeadConfig MtpHeadConfig::from_proposer(const metadata::MtpProposerSpec& spec, uint64_t vocab_size) {
  MtpHeadConfig c;
  // Positional aggregate initialisation must follow MtpSpeculation's field order. The sidecar's
  // target_hidden_size fills hidden_size, and stateless_kv is always false.
  c.speculation = MtpSpeculation{spec.model.string(),      spec.target_hidden_output, spec.embedding_initializer,
                                 spec.lm_head_initializer, vocab_size,                spec.target_hidden_size,
                                 spec.num_speculative_tokens, false};
  c.embedding = WeightSource{WeightSourceKind::TargetInitializer, spec.embedding_initializer};
  c.lm_head = WeightSource{WeightSourceKind::TargetInitializer, spec.lm_head_initializer};
  c.mtp_hidden_output = spec.mtp_hidden_output;
  // An empty sidecar state output leaves the optional unset, so validate's "must not be empty when
  // provided" check sees no value instead of an empty one.
  if (!spec.mtp_state_output.empty()) c.mtp_state_output = spec.mtp_state_output;
  c.hc_mult = spec.hc_mult;
  // Any layout other than BSHC maps to Bsh, and any KV mode other than AcceptedPrefix maps to
  // ProposalLocal.
  c.target_hidden_layout =
      spec.target_hidden_layout == metadata::MtpHiddenLayout::BSHC ? MtpHiddenLayout::Bshc : MtpHiddenLayout::Bsh;
  c.kv_mode = spec.kv_mode == metadata::MtpKvMode::AcceptedPrefix ? MtpKvMode::AcceptedPrefix : MtpKvMode::ProposalLocal;
  return c;
}

std::optional<std::string> MtpHeadConfig::validate() const {
  if (auto invalid = speculation.validate()) return invalid;
  if (mtp_hidden_output.empty()) return "MTP mtp_hidden_output must not be empty";
  if (mtp_state_output && mtp_state_output->empty()) return "MTP mtp_state_output must not be empty when provided";
  if (hc_mult == 0) return "MTP hc_mult must be greater than zero";
  // Example: hc_mult 4 with layout Bsh fails here. hc_mult 4 with Bshc but no state output passes
  // this check and fails on the next one.
  if (hc_mult != 1 && target_hidden_layout == MtpHiddenLayout::Bsh)
    return "MTP BSH target_hidden_layout requires hc_mult == 1";
  if (hc_mult != 1 && !mtp_state_output) return "MTP hc_mult > 1 requires mtp_state_output";
  if (embedding.name.empty()) return fmt::format("MTP {} must not be empty", "embedding_weights");
  if (lm_head.name.empty()) return fmt::format("MTP {} must not be empty", "lm_head_weights");
  return std::nullopt;
}

}  // namespace sabrel::engine
