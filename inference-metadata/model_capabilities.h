// The `model` section of the inference metadata: attention layout, sequence
// and vocabulary sizes, built-in draft heads, run-time options, graph port
// roles and the mixture-of-experts layout. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "inference-metadata/model_io.h"
#include "lib/json/schema.h"

namespace sabrel::metadata {

// UnitBatch is the only enumerator, so a present value can only be UnitBatch.
enum class SequenceLengthScalarBroadcast { UnitBatch };

struct KeySequenceLengthsSpec {
  std::optional<SequenceLengthScalarBroadcast> scalar_broadcast;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const KeySequenceLengthsSpec&, const KeySequenceLengthsSpec&) = default;
};

struct AttentionConfig {
  // type is text and not optional, unlike the other attention fields.
  std::string type;
  // Counts are unsigned 64-bit values and stay absent when the document does not state them.
  std::optional<uint64_t> num_kv_heads;
  std::optional<uint64_t> num_attention_heads;
  std::optional<uint64_t> head_dim;
  std::optional<uint64_t> sliding_window;
  std::optional<uint64_t> sink_tokens;
  std::optional<KeySequenceLengthsSpec> key_sequence_lengths;
  std::optional<std::string> fallback_behavior;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const AttentionConfig&, const AttentionConfig&) = default;
};

struct SpeculativeModelInfo {
  std::optional<bool> has_draft_heads;
  std::optional<uint64_t> self_speculative_depth;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const SpeculativeModelInfo&, const SpeculativeModelInfo&) = default;
};

struct RuntimeKvConfig {
  // A list that is not optional; it starts empty when nothing is read.
  std::vector<std::string> dtype;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const RuntimeKvConfig&, const RuntimeKvConfig&) = default;
};

struct ChunkedPrefillConfig {
  std::optional<uint64_t> chunk_size;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const ChunkedPrefillConfig&, const ChunkedPrefillConfig&) = default;
};

// Each option is optional, so an empty record is valid here.
struct RuntimeConfigurable {
  std::optional<RuntimeKvConfig> kv_cache;
  std::optional<bool> prefix_cache;
  std::optional<bool> continuous_batching;
  std::optional<ChunkedPrefillConfig> chunked_prefill;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const RuntimeConfigurable&, const RuntimeConfigurable&) = default;
};

struct MoERouterSpec {
  std::string score_function;
  std::string selection_method;
  // These defaults give the record a defined value before reading; the text fields start empty.
  bool normalize_weights = false;
  float scaling_factor = 0;
  std::optional<uint64_t> group_count;
  std::optional<uint64_t> groups_per_token;
  std::optional<std::string> group_score;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const MoERouterSpec&, const MoERouterSpec&) = default;
};

struct MixtureOfExpertsSpec {
  std::string representation;
  // Every count defaults to 0.
  uint64_t routed_expert_count = 0;
  uint64_t shared_expert_count = 0;
  uint64_t experts_per_token = 0;
  uint64_t expert_intermediate_size = 0;
  uint64_t shared_expert_intermediate_size = 0;
  std::string activation;
  // The router is held by value and is not optional, unlike the group fields inside it.
  MoERouterSpec router;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const MixtureOfExpertsSpec&, const MixtureOfExpertsSpec&) = default;
};

// Every sub-section is optional, so an empty model section compares equal to a default-constructed
// one.
struct ModelCapabilities {
  std::optional<AttentionConfig> attention;
  std::optional<uint64_t> max_sequence_length;
  std::optional<uint64_t> vocab_size;
  std::optional<SpeculativeModelInfo> speculative;
  std::optional<RuntimeConfigurable> runtime_configurable;
  std::optional<ModelIoSpec> io;
  std::optional<MixtureOfExpertsSpec> mixture_of_experts;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const ModelCapabilities&, const ModelCapabilities&) = default;
};

}  // namespace sabrel::metadata
