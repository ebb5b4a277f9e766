// The `kv_cache` and `quantization` sections: the KV cache's native type,
// its tolerance to quantisation, its supported operations, and the
// quantisation intent per layer. Names of precisions, types, axes and
// policies are free texts. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/schema.h"

namespace sabrel::metadata {

// One exception to a component's default tolerance, covering the listed layer indices. Neither
// field is optional, unlike most fields of these records.
struct LayerPrecisionOverride {
  std::vector<int32_t> layers;
  std::string min_precision;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const LayerPrecisionOverride&, const LayerPrecisionOverride&) = default;
};

struct KvComponentTolerance {
  // Carries a trailing underscore only because default is a reserved word.
  std::optional<std::string> default_;  // key "default"
  std::optional<std::vector<LayerPrecisionOverride>> per_layer;
  std::optional<std::string> quantization_axis;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const KvComponentTolerance&, const KvComponentTolerance&) = default;
};

// Keeps the tolerances for keys and for values apart; each is absent when the document says
// nothing about it.
struct KvQuantTolerance {
  std::optional<KvComponentTolerance> key;
  std::optional<KvComponentTolerance> value;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const KvQuantTolerance&, const KvQuantTolerance&) = default;
};

struct KvCacheOperations {
  // An unset optional means the document made no statement, which is distinct from false.
  std::optional<bool> rewind_safe;
  std::optional<std::string> fork_precision_policy;
  std::optional<bool> checkpoint_serializable;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const KvCacheOperations&, const KvCacheOperations&) = default;
};

struct KvCacheSpec {
  std::optional<std::string> native_dtype;
  std::optional<KvQuantTolerance> quantization_tolerance;
  // Layer indices are signed 32-bit integers, as in the per-layer overrides.
  std::optional<std::vector<int32_t>> sensitive_layers;
  std::optional<KvCacheOperations> operations;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const KvCacheSpec&, const KvCacheSpec&) = default;
};

// precision is the only non-optional field; layers and component may each be absent.
struct QuantizationOverride {
  std::optional<std::vector<int32_t>> layers;
  std::optional<std::string> component;
  std::string precision;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const QuantizationOverride&, const QuantizationOverride&) = default;
};

struct QuantizationIntent {
  // Carries a trailing underscore only because default is a reserved word.
  std::optional<std::string> default_;  // key "default"
  std::optional<std::vector<QuantizationOverride>> overrides;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const QuantizationIntent&, const QuantizationIntent&) = default;
};

}  // namespace sabrel::metadata
