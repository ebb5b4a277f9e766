/*
 * Pairs each past KV input of a decoder with its present output by lower-casing both names and
 * stripping a known prefix, then checks the element type and rank of every matched past. The
 * matched keys decide the pairs, while the remaining helpers size shared KV buffers and hand out
 * graph ids. A buffer size is a power-of-two round-up of the needed length, raised to a minimum
 * bucket that is read from the environment on every call, and capped at max_length. The only
 * mutable state is the atomic graph id counter.
 */
#include "sabrel-ort/decode/kv.h"

#include <fmt/format.h>

#include <atomic>
#include <bit>
#include <cstdlib>
#include <limits>

#include "lib/base/display.h"
#include "lib/base/utf8.h"
#include "sabrel-ort/binding/session.h"

namespace sabrel::ort {
namespace {

// Used when SABREL_KV_MIN_BUCKET is unset, is not valid UTF-8, is not a decimal number, is zero,
// or does not fit a size_t.
constexpr size_t kDefaultMinBucket = 256;

// Starts at 1, so the first id handed out is 1. An unsigned fetch_add wraps at 2^32, and
// graph_id_from_counter keeps the wrapped values away from 0.
std::atomic<uint32_t> graph_id_counter{1};

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A-Z change. Every byte of a multibyte UTF-8 sequence is 0x80 or above, so those bytes
    // pass through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_kv_element_type(ElementType t) {
  return t == ElementType::Float32 || t == ElementType::Float16 || t == ElementType::BFloat16;
}

std::optional<size_t> parse_unsigned_decimal(std::string_view text) {
  // An empty string and a lone "+" both end up empty here and give no value.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    size_t digit = static_cast<size_t>(c - '0');
    // Overflow is tested before multiplying, because value*10+digit fits only while value <=
    // (max-digit)/10. For example, with a 64-bit size_t, 18446744073709551615 parses, but
    // 18446744073709551616 fails at its last digit.
    if (value > (std::numeric_limits<size_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> classify_kv_name(std::string_view name) {
  // The key is the lower-cased remainder after the prefix, so "Past_Key_Values.0.key" and
  // "present_key_values.0.key" both give "0.key" and pair with each other.
  static constexpr std::string_view kPrefixes[] = {"past_key_values.", "present_key_values.", "past.", "present."};
  std::string lower = ascii_lower(name);
  for (std::string_view prefix : kPrefixes) {
    if (lower.starts_with(prefix)) return lower.substr(prefix.size());
  }
  return std::nullopt;
}

bool name_contains_logits(std::string_view name) {
  return ascii_lower(name).find("logits") != std::string::npos;
}

OrtResult<std::vector<KvIoPair>> discover_kv_pairs(std::span<const IoTensorInfo> inputs,
                                                   std::span<const std::string> output_names) {
  // Keys of the inputs, computed once rather than once per output.
  std::vector<std::optional<std::string>> input_keys;
  input_keys.reserve(inputs.size());
  // Holds no key for inputs without a KV prefix, and index i lines up with inputs[i] for the scan
  // below.
  for (const IoTensorInfo& in : inputs) input_keys.push_back(classify_kv_name(in.name));

  std::vector<KvIoPair> pairs;
  for (const std::string& output : output_names) {
    std::string lower = ascii_lower(output);
    // An output is a candidate only if its lower-cased name contains "present" and either "key" or
    // "value", and it must then also carry one of the prefixes.
    if (lower.find("present") == std::string::npos) continue;
    if (lower.find("key") == std::string::npos && lower.find("value") == std::string::npos) continue;
    std::optional<std::string> key = classify_kv_name(output);
    if (!key) continue;
    const IoTensorInfo* past = nullptr;
    for (size_t i = 0; i < inputs.size(); ++i) {
      // The first input with the same key wins. Optional equality means an input without a key
      // never matches a keyed output.
      if (input_keys[i] == key) {
        past = &inputs[i];
        break;
      }
    }
    // An output with no matching past input is skipped, not reported.
    if (past == nullptr) continue;
    // One bad pair fails the whole discovery, and no partial list is returned.
    if (!is_kv_element_type(past->element_type)) {
      return invalid_argument(fmt::format("KV input '{}' must be Float32, Float16, or BFloat16, got {}", past->name,
                                          element_type_name(past->element_type)));
    }
    // seq_axis is taken as rank - 2, so a rank-4 past [batch, heads, seq, head_dim] gets seq_axis
    // 2, while a rank below 3 is refused.
    if (past->dims.size() < 3) {
      return invalid_argument(
          fmt::format("KV input '{}' has unsupported shape {}", past->name, base::int_list(past->dims)));
    }
    pairs.push_back(KvIoPair{past->name, output, std::move(*key), past->dims, past->element_type,
                             past->dims.size() - 2});
  }
  return pairs;
}

OrtResult<std::vector<KvIoPair>> discover_kv_inputs(const OnnxSession& session) {
  return discover_kv_pairs(session.inputs(), session.output_names());
}

size_t kv_min_bucket() {
  const char* raw = std::getenv("SABREL_KV_MIN_BUCKET");
  if (raw == nullptr) return kDefaultMinBucket;
  std::string_view text(raw);
  if (!base::is_valid_utf8(text)) return kDefaultMinBucket;
  std::optional<size_t> bucket = parse_unsigned_decimal(text);
  // Zero is rejected as well as unparsable text, so the minimum bucket is never below 1.
  return bucket && *bucket > 0 ? *bucket : kDefaultMinBucket;
}

size_t kv_bucket_capacity(size_t needed, size_t max_len) {
  // A length above the largest power of two has no power of two to round to;
  // max_len caps it in any case.
  constexpr size_t kTopPower = (std::numeric_limits<size_t>::max() >> 1) + 1;
  // For example, needed 300 gives 512 and needed 0 or 1 gives 1. Above the top power of two,
  // std::bit_ceil has no result, so size_t max stands in and the cap below decides.
  size_t p = needed <= 1 ? 1 : needed > kTopPower ? std::numeric_limits<size_t>::max() : std::bit_ceil(needed);
  // With the default minimum of 256 and max_len 4096, needed 10 gives 256 and needed 300 gives
  // 512. A max_len of 200 gives 200 whatever is needed.
  return std::min(max_len, std::max(p, kv_min_bucket()));
}

uint32_t graph_id_from_counter(uint32_t counter) {
  // Keeping 31 bits makes every id fit a non-negative int32_t, which is how release_graph receives
  // it. A counter of 0x80000000 has low bits 0 and maps to 0x7fffffff, so 0 never comes out.
  uint32_t low = counter & 0x7fffffffu;
  return low == 0 ? 0x7fffffffu : low;
}

// Relaxed ordering suffices here because only the atomic increment itself is relied on, not its
// ordering against other memory.
uint32_t next_graph_id() { return graph_id_from_counter(graph_id_counter.fetch_add(1, std::memory_order_relaxed)); }

}  // namespace sabrel::ort
