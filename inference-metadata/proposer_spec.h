// The settings of the two draft proposers that a model package describes
// in full: multi-token-prediction heads and a shared-KV assistant.
//
// Speculator resolution builds them with every value stated (defaults filled
// in, file paths joined onto the model directory) after its own checks; the
// speculative decoder reads them and validates again before use (it refuses
// zero sizes and a zero token count, which resolution lets through). Plain
// values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "inference-metadata/model_io.h"
#include "inference-metadata/speculator.h"

namespace sabrel::metadata {

struct MtpProposerSpec {
  std::filesystem::path model;
  uint64_t num_speculative_tokens = 0;
  std::string target_hidden_output;
  MtpHiddenLayout target_hidden_layout = MtpHiddenLayout::BSHC;
  uint64_t target_hidden_size = 0;
  uint64_t hc_mult = 0;
  std::string mtp_hidden_output;
  std::string mtp_state_output;
  MtpKvMode kv_mode = MtpKvMode::ProposalLocal;
  std::string embedding_initializer;
  std::string lm_head_initializer;

  friend bool operator==(const MtpProposerSpec&, const MtpProposerSpec&) = default;
};

struct SharedKvProposerSpec {
  std::filesystem::path model;
  uint64_t num_speculative_tokens = 0;
  uint64_t backbone_hidden_size = 0;
  uint64_t vocab_size = 0;
  std::string projected_state_output;
  std::string logits_output;
  std::filesystem::path input_embedding;
  std::vector<SharedKvGroup> shared_kv;
  ModelIoSpec io;

  friend bool operator==(const SharedKvProposerSpec&, const SharedKvProposerSpec&) = default;
};

}  // namespace sabrel::metadata
