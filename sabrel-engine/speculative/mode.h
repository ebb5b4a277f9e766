// The speculative-decoding mode a request asks for, with the settings records
// of the head-based proposers and their checks.
//
// A request may name a proposer (`GenerateOptions::speculation`); the engine
// serves it only when its loaded proposer's record equals the request's field
// by field, so the records compare with ==. `validate` returns the message of
// the first failing check and never changes the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "inference-metadata/proposer_spec.h"
#include "inference-metadata/speculator.h"

namespace sabrel::engine {

// A proposer KV input bound to target layers: the inference metadata's record.
using SharedKvGroup = metadata::SharedKvGroup;

struct MtpSpeculation {
  std::string head_model;
  std::string target_hidden_output;
  std::string embedding_weights;  // file path or target initializer name
  std::string lm_head_weights;    // file path or target initializer name
  uint64_t vocab_size = 0;
  uint64_t hidden_size = 0;
  uint64_t num_speculative_tokens = 0;
  bool stateless_kv = false;
  std::optional<std::string> validate() const;
  friend bool operator==(const MtpSpeculation&, const MtpSpeculation&) = default;
};

struct Eagle3ProposerSpec {
  std::string head_model;
  std::vector<std::string> target_hidden_outputs;  // low, middle, high
  std::string embedding_weights;
  uint64_t vocab_size = 0;
  uint64_t hidden_size = 0;
  uint64_t num_speculative_tokens = 0;
  bool stateless_kv = false;
  std::optional<std::string> validate() const;
  friend bool operator==(const Eagle3ProposerSpec&, const Eagle3ProposerSpec&) = default;
};

struct SharedKvProposerSpec {
  std::string model;
  std::string target_hidden_output;
  std::string embedding_weights;
  std::vector<SharedKvGroup> shared_kv;
  uint64_t backbone_hidden_size = 0;
  uint64_t vocab_size = 0;
  uint64_t num_speculative_tokens = 0;
  std::optional<std::string> validate() const;
  friend bool operator==(const SharedKvProposerSpec&, const SharedKvProposerSpec&) = default;
};

// Where a head's weights come from: a raw f32 file, or an initializer of the
// target model (by name).
enum class WeightSourceKind : uint8_t { File, TargetInitializer };
struct WeightSource {
  WeightSourceKind kind = WeightSourceKind::File;
  std::string name;
  friend bool operator==(const WeightSource&, const WeightSource&) = default;
};

enum class MtpHiddenLayout : uint8_t { Bsh, Bshc };
enum class MtpKvMode : uint8_t { ProposalLocal, AcceptedPrefix };

// "Bsh" or "Bshc".
std::string_view mtp_layout_name(MtpHiddenLayout layout);

// The engine's configuration of a loaded MTP head.
struct MtpHeadConfig {
  WeightSource embedding;
  WeightSource lm_head;
  MtpSpeculation speculation;
  std::string mtp_hidden_output = "mtp_hidden";
  std::optional<std::string> mtp_state_output;
  uint64_t hc_mult = 1;
  MtpHiddenLayout target_hidden_layout = MtpHiddenLayout::Bsh;
  MtpKvMode kv_mode = MtpKvMode::ProposalLocal;

  // From a configured speculation: layout Bsh, output "mtp_hidden", no state
  // output, hc_mult 1, proposal-local KV. A weight name that names an existing
  // file is a file; any other name is a target initializer.
  static MtpHeadConfig from_speculation(MtpSpeculation speculation);
  // From a package's MTP sidecar: both weights are target initializers.
  static MtpHeadConfig from_proposer(const metadata::MtpProposerSpec& spec, uint64_t vocab_size);
  std::optional<std::string> validate() const;
  friend bool operator==(const MtpHeadConfig&, const MtpHeadConfig&) = default;
};

namespace speculation {
struct Disabled {
  friend bool operator==(const Disabled&, const Disabled&) = default;
};
struct DraftModel {
  friend bool operator==(const DraftModel&, const DraftModel&) = default;
};
struct PromptLookup {
  uint64_t ngram = 0;
  uint64_t max_tokens = 0;
  friend bool operator==(const PromptLookup&, const PromptLookup&) = default;
};
}  // namespace speculation

// Variants in order: Disabled, DraftModel, PromptLookup, Mtp, Eagle3, SharedKv.
using SpeculationMode = std::variant<speculation::Disabled, speculation::DraftModel, speculation::PromptLookup,
                                     MtpSpeculation, Eagle3ProposerSpec, SharedKvProposerSpec>;

}  // namespace sabrel::engine
