// Name rules of decoder KV ports, and the grouped-query-attention capacity
// read from a model's inference metadata.
//
// Past-like inputs and present-like outputs are recognised by words in their
// lower-cased names; an input and an output pair when both reduce to the same
// suffix after their past/present prefix ("past_key_values.0.key" and
// "present.0.key" both reduce to "0.key"). Everything here is a pure function
// and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sabrel::metadata {
struct InferenceMetadata;
}

namespace sabrel::engine {

// The lower-cased name without its first matching prefix of
// "past_key_values.", "present_key_values.", "past.", "present." (possibly
// empty); none without such a prefix.
std::optional<std::string> kv_name_suffix(std::string_view name);

// The lower-cased name contains "past" and "key" or "value".
bool is_past_kv_name(std::string_view name);
// The lower-cased name contains "present" and "key" or "value".
bool is_present_kv_name(std::string_view name);

// The first candidate whose KV suffix equals the name's; none when the name has
// no suffix or no candidate matches.
std::optional<std::string> find_matching_io_name(std::string_view name, std::span<const std::string> candidates);

// The model's maximum sequence length when it declares grouped-query attention
// with a floating-point KV dtype; none otherwise.
std::optional<uint64_t> gqa_kv_capacity(const metadata::InferenceMetadata& metadata);

}  // namespace sabrel::engine
