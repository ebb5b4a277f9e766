/*
 * Recognises decoder KV port names and decides whether a model's metadata yields a grouped-query
 * KV capacity. The past/present tests lower-case the name and look for words anywhere in it.
 * Pairing hands the suffix reduction to the ort layer's KV classifier, so an input and an output
 * pair exactly when that classifier reduces both to the same string. The capacity check reads the
 * attention type and the KV dtypes from the metadata, and returns the maximum sequence length only
 * when both qualify.
 */
#include "sabrel-engine/decode/names.h"

#include <array>

#include "inference-metadata/inference_metadata.h"
#include "sabrel-ort/decode/kv.h"

namespace sabrel::engine {
namespace {

// A name made of the KV words: "past"/"present" and "key" or "value".
bool has_kv_words(std::string_view name, std::string_view role) {
  // Plain substring tests, so the words need not be adjacent or in order: "pastkeys" and
  // "key_past" both pass for "past".
  const std::string lower = ort::ascii_lower(name);
  return lower.find(role) != std::string::npos &&
         (lower.find("key") != std::string::npos || lower.find("value") != std::string::npos);
}

bool is_float_dtype_name(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kNames = {"fp16", "half", "bf16", "fp32",
                                                             "float", "float16", "float32", "bfloat16"};
  // Whole-string comparison after lower-casing: "FP16" matches, but "fp16_kv" does not.
  const std::string lower = ort::ascii_lower(name);
  for (std::string_view n : kNames) {
    if (lower == n) return true;
  }
  return false;
}

bool is_gqa_name(std::string_view type) {
  static constexpr std::array<std::string_view, 5> kNames = {"group_query", "grouped_query", "group_query_attention",
                                                             "grouped_query_attention", "gqa"};
  // Spaces and hyphens become underscores before the comparison, so "Grouped-Query Attention"
  // matches "grouped_query_attention".
  std::string norm = ort::ascii_lower(type);
  for (char& c : norm) {
    if (c == ' ' || c == '-') c = '_';
  }
  for (std::string_view n : kNames) {
    if (norm == n) return true;
  }
  return false;
}

}  // namespace

// The pairing key of the decode sessions is the same reduction.
std::optional<std::string> kv_name_suffix(std::string_view name) { return ort::classify_kv_name(name); }

bool is_past_kv_name(std::string_view name) { return has_kv_words(name, "past"); }
bool is_present_kv_name(std::string_view name) { return has_kv_words(name, "present"); }

std::optional<std::string> find_matching_io_name(std::string_view name, std::span<const std::string> candidates) {
  const std::optional<std::string> suffix = kv_name_suffix(name);
  if (!suffix) return std::nullopt;
  // The first candidate in span order wins, and later duplicates are ignored; a candidate without
  // a suffix compares as none and never equals the name's engaged suffix.
  for (const std::string& candidate : candidates) {
    if (kv_name_suffix(candidate) == suffix) return candidate;
  }
  return std::nullopt;
}

std::optional<uint64_t> gqa_kv_capacity(const metadata::InferenceMetadata& metadata) {
  if (!metadata.model || !metadata.model->attention) return std::nullopt;
  if (!is_gqa_name(metadata.model->attention->type)) return std::nullopt;
  // The native dtype decides first; the runtime-configurable list is consulted only when that
  // dtype is absent or not float, and one float entry is enough.
  bool float_kv = metadata.kv_cache && metadata.kv_cache->native_dtype && is_float_dtype_name(*metadata.kv_cache->native_dtype);
  if (!float_kv && metadata.model->runtime_configurable && metadata.model->runtime_configurable->kv_cache) {
    for (const std::string& dtype : metadata.model->runtime_configurable->kv_cache->dtype) {
      if (is_float_dtype_name(dtype)) {
        float_kv = true;
        break;
      }
    }
  }
  return float_kv ? metadata.model->max_sequence_length : std::nullopt;
}

}  // namespace sabrel::engine
