// The two further JSON files a multimodal compatibility package is read with:
// the model's config.json (only the rope split of its text model) and the
// processor configuration named by genai_config.json's vision section (its
// list of image transforms). Both follow the reading rules of
// genai_config.json (genai_config.h); the processor records require every
// field but `attrs`, the config.json records require none.
//
// Plain values owned by the caller; reading keeps no state, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/error.h"
#include "lib/json/schema.h"
#include "lib/json/value.h"

namespace sabrel::genai {

struct CompatibilityRopeParameters {
  // How the rotary dimensions split over the temporal, height and width axes.
  std::optional<std::vector<uint64_t>> mrope_section;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const CompatibilityRopeParameters&, const CompatibilityRopeParameters&) = default;
};

struct CompatibilityTextConfig {
  std::optional<CompatibilityRopeParameters> rope_parameters;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const CompatibilityTextConfig&, const CompatibilityTextConfig&) = default;
};

// config.json: everything but `text_config.rope_parameters.mrope_section` is
// skipped.
struct CompatibilityConfig {
  std::optional<CompatibilityTextConfig> text_config;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const CompatibilityConfig&, const CompatibilityConfig&) = default;

  static json::Result<CompatibilityConfig> deserialize(std::string_view text);
  // The split, when all three levels are given.
  const std::vector<uint64_t>* mrope_section() const;
};

struct ProcessorOperation {
  std::string type;  // "Resize", "Rescale", ...
  // Free attributes in the order written; a repeated key keeps its last value.
  json::JsonObject attrs;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const ProcessorOperation&, const ProcessorOperation&) = default;
};

struct ProcessorTransform {
  ProcessorOperation operation;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const ProcessorTransform&, const ProcessorTransform&) = default;
};

struct Processor {
  std::vector<ProcessorTransform> transforms;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const Processor&, const Processor&) = default;
};

struct ProcessorConfig {
  Processor processor;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const ProcessorConfig&, const ProcessorConfig&) = default;

  static json::Result<ProcessorConfig> deserialize(std::string_view text);
};

}  // namespace sabrel::genai
