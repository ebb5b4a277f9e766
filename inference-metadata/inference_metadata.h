// The inference metadata document: the description of a model package that
// every loaded model is built from.
//
// `InferenceMetadata` is a plain value owned by its caller. It is read from
// JSON text here; the YAML and in-memory readers drive the same record
// tables (`kSchema` of each record) with their own rules.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inference-metadata/generation.h"
#include "inference-metadata/kv_cache.h"
#include "inference-metadata/model_capabilities.h"
#include "inference-metadata/pipeline.h"
#include "inference-metadata/preprocessing.h"
#include "inference-metadata/speculator.h"
#include "inference-metadata/strategy.h"
#include "lib/json/error.h"
#include "lib/json/schema.h"
#include "lib/yaml/error.h"

namespace sabrel::metadata {

struct InferenceMetadata {
  std::optional<std::string> schema_version;
  std::vector<std::string> required_capabilities;
  std::optional<ModelCapabilities> model;
  std::optional<KvCacheSpec> kv_cache;
  std::optional<QuantizationIntent> quantization;
  std::optional<PipelineSpec> pipeline;
  std::optional<StrategySpec> strategy;
  std::optional<SpeculatorConfig> speculator_config;  // keys "speculative" and "speculator_config"
  std::optional<StructuredOutputSpec> structured_output;
  std::optional<HardwareRequirements> hardware_requirements;
  std::optional<GenerationDefaults> generation;
  std::optional<SpecialTokens> tokens;
  std::optional<PreprocessingSpec> preprocessing;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const InferenceMetadata&, const InferenceMetadata&) = default;

  // The required capabilities that are not in `supported` (exact texts), in
  // their order and with repeats kept; nothing when all are supported.
  std::optional<std::vector<std::string>> unsupported_capabilities(std::span<const std::string> supported) const;

  // One whole document: a record in object or array form, whitespace around
  // it, nothing else. The error's display text carries the position.
  static json::Result<InferenceMetadata> deserialize_from_json(std::string_view text);
  // One whole YAML text holding exactly one document. The error's display
  // text carries the key path and position.
  static yaml::Result<InferenceMetadata> from_yaml_str(std::string_view text);
};

}  // namespace sabrel::metadata
