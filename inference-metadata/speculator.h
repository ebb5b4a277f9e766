// A speculator: the proposer that drafts tokens for the target model to
// verify, as the inference metadata or a model's config.json describes it.
// Reading checks shapes, types and enumeration spellings only; resolving the
// description into a usable proposer happens elsewhere. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inference-metadata/model_io.h"
#include "lib/json/error.h"
#include "lib/json/schema.h"

namespace sabrel::metadata {

enum class MtpHiddenLayout { BSH, BSHC };
enum class MtpKvMode { ProposalLocal, AcceptedPrefix };
enum class MtpWeightSource { TargetInitializer };

// The proposal method, from free text: ASCII case is ignored for the known
// spellings, and any other text is kept as written in `Other`.
struct ProposalMethod {
  enum class Kind { Eagle3, PEagle, Mtp, DFlash, SharedKv, Other };
  Kind kind = Kind::Other;
  std::string other;  // the text as written, for Other

  static ProposalMethod parse(std::string_view text);
  friend bool operator==(const ProposalMethod&, const ProposalMethod&) = default;
};

struct SpeculatorVerifier {
  std::optional<std::string> name_or_path;
  std::vector<std::string> architectures;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const SpeculatorVerifier&, const SpeculatorVerifier&) = default;
};

struct SharedKvGroup {
  std::string name;
  std::vector<uint64_t> target_layers;
  std::optional<std::string> key_input;
  std::optional<std::string> value_input;
  std::optional<std::string> target_key_input;
  std::optional<std::string> target_value_input;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const SharedKvGroup&, const SharedKvGroup&) = default;
};

struct MtpTargetInitializer {
  MtpWeightSource source = MtpWeightSource::TargetInitializer;
  std::string name;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const MtpTargetInitializer&, const MtpTargetInitializer&) = default;
};

struct SpeculatorConfig {
  ProposalMethod proposal_type;
  uint64_t num_speculative_tokens = 4;
  std::optional<SpeculatorVerifier> verifier;
  std::optional<std::string> model;
  std::optional<ModelIoSpec> io;
  std::optional<uint64_t> backbone_hidden_size;
  std::optional<uint64_t> vocab_size;
  std::optional<std::string> projected_state_output;
  std::optional<std::string> logits_output;
  std::optional<std::string> input_embedding;
  std::vector<SharedKvGroup> shared_kv;
  std::optional<std::string> target_hidden_output;
  std::optional<MtpHiddenLayout> target_hidden_layout;
  std::optional<uint64_t> target_hidden_size;
  std::optional<uint64_t> hc_mult;
  std::optional<std::string> mtp_hidden_output;
  std::optional<std::string> mtp_state_output;
  std::optional<MtpKvMode> kv_mode;
  std::optional<MtpTargetInitializer> embedding;
  std::optional<MtpTargetInitializer> lm_head;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const SpeculatorConfig&, const SpeculatorConfig&) = default;
};

// The part of a model's config.json that is read: its speculator, if any.
struct HuggingFaceModelConfig {
  std::optional<SpeculatorConfig> speculator_config;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const HuggingFaceModelConfig&, const HuggingFaceModelConfig&) = default;

  // The whole text of a config.json.
  static json::Result<HuggingFaceModelConfig> deserialize_from_json(std::string_view text);
};

}  // namespace sabrel::metadata
