// Generation defaults, special tokens, structured-output support and
// hardware needs of a model: four small sections of the inference metadata.
//
// Plain values; each record's reading schema is its `kSchema` table (read
// from JSON text with json::from_text / json::deserialize, and by the other
// metadata readers through the same table).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/schema.h"

namespace sabrel::metadata {

struct GenerationDefaults {
  std::optional<bool> do_sample;
  std::optional<float> temperature;
  std::optional<uint64_t> top_k;
  std::optional<float> top_p;
  std::optional<float> repetition_penalty;
  std::optional<uint64_t> num_beams;
  std::optional<uint64_t> num_return_sequences;
  std::optional<uint64_t> min_length;
  std::optional<uint64_t> max_length;
  std::optional<float> length_penalty;
  std::optional<uint64_t> no_repeat_ngram_size;
  std::optional<float> diversity_penalty;
  std::optional<bool> early_stopping;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const GenerationDefaults&, const GenerationDefaults&) = default;
};

struct SpecialTokens {
  std::optional<int64_t> pad_token_id;
  std::optional<int64_t> bos_token_id;
  std::optional<std::vector<int64_t>> eos_token_id;
  std::optional<int64_t> sep_token_id;
  std::optional<int64_t> decoder_start_token_id;
  std::optional<int64_t> image_token_id;
  std::optional<int64_t> video_token_id;
  std::optional<int64_t> vision_start_token_id;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const SpecialTokens&, const SpecialTokens&) = default;
};

struct StructuredOutputSpec {
  std::optional<std::vector<std::string>> supported_formats;
  std::optional<std::string> training_format;
  std::optional<std::vector<std::string>> stop_sequences;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const StructuredOutputSpec&, const StructuredOutputSpec&) = default;
};

struct HardwareRequirements {
  std::optional<float> min_memory_gb;
  std::optional<std::vector<std::string>> required_dtypes;
  std::optional<std::vector<std::string>> beneficial_dtypes;
  std::optional<float> kv_cache_memory_per_1k_tokens_mb;
  std::optional<bool> supports_tensor_parallel;
  std::optional<uint64_t> min_tp_degree;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const HardwareRequirements&, const HardwareRequirements&) = default;
};

}  // namespace sabrel::metadata
