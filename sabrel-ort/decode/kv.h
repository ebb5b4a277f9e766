// How decoders find their KV tensors, and the small rules they share.
//
// A past/present decoder carries its attention cache as pairs: an input that
// receives the cache so far ("past") and an output that returns it extended by
// the step ("present"). `discover_kv_inputs` pairs them by name once, when a
// decoder is built, and checks their element types and ranks; every later
// lookup is keyed by the pair's `past_name`. `kv_bucket_capacity` sizes shared
// KV buffers (reading SABREL_KV_MIN_BUCKET on every call), and
// `next_graph_id` hands out the process-wide CUDA graph ids.
//
// Everything here is a pure function of its arguments (and of the environment
// for the bucket) and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sabrel-ort/binding/error.h"
#include "sabrel-ort/binding/value.h"

namespace sabrel::ort {

class OnnxSession;
struct IoTensorInfo;

// One past-input/present-output pair of a decoder session.
struct KvIoPair {
  std::string past_name;     // session input name, case as reported
  std::string present_name;  // session output name, case as reported
  std::string key;           // lower-cased name after its past/present prefix
  Shape dims;                // declared shape of the past input; negative = symbolic
  ElementType dtype = ElementType::Float32;  // Float32, Float16 or BFloat16
  size_t seq_axis = 0;       // rank - 2

  friend bool operator==(const KvIoPair&, const KvIoPair&) = default;
};

// The pairing key of a past or present name ("past_key_values.", "present_key_values.",
// "past." or "present." prefix, tested lower-cased in that order), or none.
std::optional<std::string> classify_kv_name(std::string_view name);

// ASCII letters A-Z lowered; every other byte unchanged (the name rules of
// decoders are ASCII-only).
std::string ascii_lower(std::string_view s);

// Whether a KV tensor may have this element type (Float32, Float16, BFloat16).
bool is_kv_element_type(ElementType type);

// An unsigned decimal number with at most one leading '+' that fits a size_t.
std::optional<size_t> parse_unsigned_decimal(std::string_view text);

// Whether the name, lower-cased, contains "logits".
bool name_contains_logits(std::string_view name);

// The KV pairs of a session, in session output order. An empty list is a success.
OrtResult<std::vector<KvIoPair>> discover_kv_inputs(const OnnxSession& session);
// The same over explicit port lists (what the session-level call uses).
OrtResult<std::vector<KvIoPair>> discover_kv_pairs(std::span<const IoTensorInfo> inputs,
                                                   std::span<const std::string> output_names);

// The minimum bucket: SABREL_KV_MIN_BUCKET when it is a positive decimal
// number (one leading '+' allowed) that fits, else 256.
size_t kv_min_bucket();
// The sequence capacity for a needed length: the larger of the next power of
// two and the minimum bucket, capped by max_len (even below `needed`).
size_t kv_bucket_capacity(size_t needed, size_t max_len);

// A fresh CUDA graph id from the process-wide counter (1, 2, 3, ...; never 0).
uint32_t next_graph_id();
// The id a counter value gives: its low 31 bits, or 2147483647 when those are 0.
uint32_t graph_id_from_counter(uint32_t counter);

}  // namespace sabrel::ort
