/*
 * Validates the settings of three proposer kinds, each returning a message for the first problem
 * found, or nothing when every check passes. The checks run in a fixed order, so settings with
 * several problems report only the earliest.
 */
#include "sabrel-engine/speculation_mode.h"

#include <algorithm>

#include <fmt/format.h>

namespace sabrel::engine {

std::optional<std::string> MtpSpeculation::validate() const {
  if (head_model.empty()) return "MTP head_model must not be empty";
  if (target_hidden_output.empty()) return "MTP target_hidden_output must not be empty";
  // One message covers both weight names, so it does not say which one was empty.
  if (embedding_weights.empty() || lm_head_weights.empty())
    return "MTP embedding_weights and lm_head_weights must not be empty";
  if (vocab_size == 0 || hidden_size == 0) return "MTP vocab_size and hidden_size must be greater than zero";
  if (num_speculative_tokens == 0) return "MTP num_speculative_tokens must be greater than zero";
  return std::nullopt;
}

std::optional<std::string> Eagle3ProposerSpec::validate() const {
  // Exactly three names are needed and none may be empty; a list of two or four fails with the
  // same message as one that holds an empty name.
  if (target_hidden_outputs.size() != 3 ||
      std::any_of(target_hidden_outputs.begin(), target_hidden_outputs.end(), [](const auto& s) { return s.empty(); }))
    return "EAGLE-3 target_hidden_outputs must contain exactly three non-empty low/middle/high output names";
  if (vocab_size == 0 || hidden_size == 0) return "EAGLE-3 vocab_size and hidden_size must be greater than zero";
  if (num_speculative_tokens == 0) return "EAGLE-3 num_speculative_tokens must be greater than zero";
  return std::nullopt;
}

std::optional<std::string> SharedKvProposerSpec::validate() const {
  if (target_hidden_output.empty()) return "shared-KV proposer target_hidden_output must not be empty";
  if (backbone_hidden_size == 0 || vocab_size == 0)
    return "shared-KV proposer backbone_hidden_size and vocab_size must be greater than zero";
  if (num_speculative_tokens == 0) return "shared-KV proposer num_speculative_tokens must be greater than zero";
  if (shared_kv.empty()) return "shared-KV proposer requires at least one shared_kv binding group";
  // Groups are checked in list order; the first group with an empty name or with no target layers
  // ends the check, and the layer message quotes that group's name.
  for (const auto& group : shared_kv) {
    if (group.name.empty()) return "shared-KV proposer shared_kv group name must not be empty";
    if (group.target_layers.empty())
      return fmt::format("shared-KV proposer shared_kv group '{}' must list at least one target layer", group.name);
  }
  return std::nullopt;
}

}  // namespace sabrel::engine
