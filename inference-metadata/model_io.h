// Roles of a model graph's inputs and outputs.
//
// `ModelIoSpec` names which graph port plays which role (token ids or input
// embeddings, mask, positions, logits, hidden states, KV cache and cross KV,
// loop state, optional inputs). The readers accept any port name; consumers
// check names against the graph. Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/json/schema.h"

namespace sabrel::metadata {

enum class SequenceInputKind { TokenIds, InputsEmbeds };
enum class KvOwnership { Owned, Shared };
enum class AbsentInputKind { Zeros };

// One tensor dimension: `Fixed` (a non-negative integer) or `Symbol` (a
// non-empty name of a symbolic dimension). Written untagged: an integer or
// a text.
struct Representation {
  struct Fixed {
    int64_t value;
    friend bool operator==(const Fixed&, const Fixed&) = default;
  };
  struct Symbol {
    std::string name;
    friend bool operator==(const Symbol&, const Symbol&) = default;
  };
  std::variant<Fixed, Symbol> value;

  friend bool operator==(const Representation&, const Representation&) = default;
};

struct LoopStatePair {
  std::string input;
  std::string output;
  std::optional<std::string> init;
  std::optional<std::string> update;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const LoopStatePair&, const LoopStatePair&) = default;
};

struct AbsentInputSpec {
  AbsentInputKind kind = AbsentInputKind::Zeros;
  std::vector<Representation> shape;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const AbsentInputSpec&, const AbsentInputSpec&) = default;
};

struct OptionalInputSpec {
  std::string presence;  // a presence key: never empty once read
  AbsentInputSpec absent;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const OptionalInputSpec&, const OptionalInputSpec&) = default;
};

struct ModelIoSpec {
  std::optional<SequenceInputKind> sequence_source;
  std::optional<KvOwnership> kv_ownership;
  std::optional<std::string> token_input;
  std::optional<std::string> inputs_embeds_input;
  std::optional<std::string> attention_mask_input;
  std::optional<std::string> position_ids_input;
  std::optional<std::string> logits_output;
  std::optional<std::string> hidden_output;
  std::optional<std::vector<std::string>> kv_inputs;
  std::optional<std::vector<std::string>> kv_outputs;
  std::optional<std::string> encoder_hidden_states_input;
  std::optional<std::vector<std::string>> cross_kv_inputs;
  std::optional<std::vector<std::string>> cross_kv_outputs;
  std::optional<std::string> kv_update;
  std::optional<std::vector<LoopStatePair>> state_pairs;
  std::map<std::string, OptionalInputSpec> optional_inputs;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const ModelIoSpec&, const ModelIoSpec&) = default;
};

// The descriptors of a presence key (a text that must not be empty), plain
// and optional; fields holding one read through these.
extern const json::schema::TypeDesc kPresenceKeyType;
extern const json::schema::TypeDesc kOptionalPresenceKeyType;

}  // namespace sabrel::metadata
