/*
 * Pairs a decoder's past and present KV cache ports, and the other state ports that loop between
 * steps, from the four name patterns in its config section. pair_ports drives the work: it matches
 * each pattern against the graph's inputs or outputs, requires all four to cover the same layer
 * indices, and checks element types layer by layer. It then takes each side's shared name prefix
 * and pairs the remaining ports under it by the rest of their name. pair_kv_cache_ports wraps the
 * string failures as missing semantics. The maps and checks it uses are also public, and the
 * results point into the caller's port spans.
 */
#include "sabrel-genai-config/kv_pairing.h"

#include <charconv>

#include "lib/base/display.h"
#include "sabrel-genai-config/layer_names.h"

namespace sabrel::genai {

namespace {

// The layer placeholder. Its size of 2 is what moves the scan past it when a pattern is split.
constexpr std::string_view kMarker = "%d";

// Returns an unexpected string that converts into any std::expected<T, std::string>, so each
// function here can return it directly.
std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// One or more ASCII digits after at most one "+", fitting 64 bits.
std::optional<uint64_t> parse_index(std::string_view text) {
  // The "+" is removed here because std::from_chars does not accept a leading plus for integers.
  // "+7" gives 7, while "++7" still fails the digit loop.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Only ASCII digits pass, so a name such as "p.x.k" or "p.-1.k" becomes a non-numeric index, not
  // a skip.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t value = 0;
  // Leading zeros are kept as value ("007" gives 7). A run too large for 64 bits, such as 2^64,
  // sets ec and gives nullopt.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Map iteration is in ascending key order, so two maps with the same keys give equal vectors. The
// suffix check in pair_ports relies on this.
std::vector<std::string> suffixes_of(const FixedStatePorts& ports) {
  std::vector<std::string> out;
  out.reserve(ports.size());
  for (const auto& entry : ports) out.push_back(entry.first);
  return out;
}

// Rank must match before the dimensions are compared one by one. For example, [1, 8, 64] against
// [1, 8] fails on size alone.
bool same_shape(const GraphPort& a, const GraphPort& b) {
  if (a.dims.size() != b.dims.size()) return false;
  for (size_t i = 0; i < a.dims.size(); ++i) {
    if (a.dims[i] != b.dims[i]) return false;  // both fixed and equal, or both symbolic
  }
  return true;
}

// The order of steps is fixed: declared patterns, per-pattern matches, common indices, per-layer
// element types, then state ports. Each step returns the first failure text unchanged.
std::expected<KvPortPairing, std::string> pair_ports(const GenAiDecoder& decoder, std::span<const GraphPort> inputs,
                                                     std::span<const GraphPort> outputs) {
  // The pointers and the kKeyPaths entries line up by position, so an undeclared pattern is
  // reported by its config path.
  const std::optional<std::string>* keys[] = {
      &decoder.inputs.past_key_names, &decoder.inputs.past_value_names, &decoder.outputs.present_key_names,
      &decoder.outputs.present_value_names};
  constexpr std::string_view kKeyPaths[] = {
      "model.decoder.inputs.past_key_names", "model.decoder.inputs.past_value_names",
      "model.decoder.outputs.present_key_names", "model.decoder.outputs.present_value_names"};
  for (size_t i = 0; i < 4; ++i) {
    if (!is_declared(*keys[i])) return fail(std::string(kKeyPaths[i]));
  }
  // These are dereferenced only after is_declared has accepted all four.
  const std::string& past_key = **keys[0];
  const std::string& past_value = **keys[1];
  const std::string& present_key = **keys[2];
  const std::string& present_value = **keys[3];

  // Past patterns are searched among inputs and present patterns among outputs. A pattern that
  // matches nothing yields an empty map, not an error.
  auto past_keys = match_indexed_tensor_pattern(inputs, past_key);
  if (!past_keys) return fail(std::move(past_keys.error()));
  auto past_values = match_indexed_tensor_pattern(inputs, past_value);
  if (!past_values) return fail(std::move(past_values.error()));
  auto present_keys = match_indexed_tensor_pattern(outputs, present_key);
  if (!present_keys) return fail(std::move(present_keys.error()));
  auto present_values = match_indexed_tensor_pattern(outputs, present_value);
  if (!present_values) return fail(std::move(present_values.error()));

  auto indices = common_layer_indices(*past_keys, *past_values, *present_keys, *present_values);
  if (!indices) return fail(std::move(indices.error()));
  // Four empty maps pass common_layer_indices with an empty list, so that case is refused
  // separately.
  if (indices->empty()) return fail("at least one actual decoder key/value graph-port pair");

  KvPortPairing out;
  out.kv_inputs.reserve(2 * indices->size());
  out.kv_outputs.reserve(2 * indices->size());
  // The loop runs in ascending index, key before value. For indices {0, 1} this gives past.0.key,
  // past.0.value, past.1.key, past.1.value. at() cannot throw here, because all four maps hold the
  // same indices.
  for (uint64_t index : *indices) {
    const GraphPort& k = *past_keys->at(index);
    const GraphPort& v = *past_values->at(index);
    const GraphPort& k_out = *present_keys->at(index);
    const GraphPort& v_out = *present_values->at(index);
    // The three checks together make a layer's four tensors share one element type.
    if (auto ok = check_dtype_agreement(k, k_out, "key cache input/output"); !ok) return fail(std::move(ok.error()));
    if (auto ok = check_dtype_agreement(v, v_out, "value cache input/output"); !ok) return fail(std::move(ok.error()));
    if (auto ok = check_dtype_agreement(k, v, "key/value cache"); !ok) return fail(std::move(ok.error()));
    // The first layer's key type becomes cache_dtype. Any later layer with another type fails, and
    // the message names both types.
    if (out.kv_inputs.empty()) {
      out.cache_dtype = k.dtype;
    } else if (k.dtype != out.cache_dtype) {
      return fail("all decoder key/value cache tensors must use one dtype: canonical dtype is " + out.cache_dtype +
                  ", but '" + k.name + "' is " + k.dtype);
    }
    out.kv_inputs.push_back(k.name);
    out.kv_inputs.push_back(v.name);
    out.kv_outputs.push_back(k_out.name);
    out.kv_outputs.push_back(v_out.name);
  }

  // "past_key_values.%d.key" and "past_key_values.%d.value" both give "past_key_values.". Inputs
  // and outputs get their own prefix.
  auto input_prefix = shared_state_prefix(past_key, past_value);
  if (!input_prefix) return fail(std::move(input_prefix.error()));
  auto output_prefix = shared_state_prefix(present_key, present_value);
  if (!output_prefix) return fail(std::move(output_prefix.error()));

  // The KV names already paired are excluded, so only the other ports under the prefix count as
  // fixed state.
  const std::set<std::string, std::less<>> kv_in(out.kv_inputs.begin(), out.kv_inputs.end());
  const std::set<std::string, std::less<>> kv_out(out.kv_outputs.begin(), out.kv_outputs.end());
  // For example, an input "past_key_values.conv_state" is collected under the suffix "conv_state".
  auto state_in = collect_fixed_state_ports(inputs, *input_prefix, kv_in, "fixed-state inputs");
  if (!state_in) return fail(std::move(state_in.error()));
  auto state_out = collect_fixed_state_ports(outputs, *output_prefix, kv_out, "fixed-state outputs");
  if (!state_out) return fail(std::move(state_out.error()));

  const std::vector<std::string> in_suffixes = suffixes_of(*state_in);
  const std::vector<std::string> out_suffixes = suffixes_of(*state_out);
  // Both lists are sorted, so equality here means the same suffix set on each side. A mismatch
  // lists both sides.
  if (in_suffixes != out_suffixes) {
    return fail("fixed-state input/output suffixes do not pair exactly (inputs: " + base::quoted_list(in_suffixes) +
                ", outputs: " + base::quoted_list(out_suffixes) + ")");
  }
  out.state_pairs.reserve(state_in->size());
  for (const auto& [suffix, in_port] : *state_in) {
    const GraphPort& i = *in_port;
    // at() cannot throw here, because the suffix sets were just shown to be equal.
    const GraphPort& o = *state_out->at(suffix);
    if (auto ok = check_dtype_agreement(i, o, "fixed-state input/output"); !ok) return fail(std::move(ok.error()));
    // Shape equality is required only of state pairs; KV pairs are checked for element type only.
    if (!same_shape(i, o)) return fail("fixed-state pair '" + i.name + "'/'" + o.name + "' has different ONNX shapes");
    // The keys are written in a fixed order, and every pair gets the same "zeros" and "replace"
    // values.
    json::JsonObject pair;
    pair.reserve(4);
    pair.push_back_new("input", i.name);
    pair.push_back_new("output", o.name);
    pair.push_back_new("init", "zeros");
    pair.push_back_new("update", "replace");
    out.state_pairs.push_back(std::move(pair));
  }
  return out;
}

}  // namespace

// The pattern is split at the first "%d". "past.%d.key" gives {"past.", ".key"}. "%d%d" fails
// because the suffix still holds a marker.
std::expected<IndexedTensorPattern, std::string> parse_indexed_tensor_pattern(std::string_view pattern) {
  const size_t at = pattern.find(kMarker);
  if (at == std::string_view::npos) return fail("indexed tensor pattern '" + std::string(pattern) + "' must contain %d");
  const std::string_view suffix = pattern.substr(at + kMarker.size());
  if (suffix.find(kMarker) != std::string_view::npos) {
    return fail("indexed tensor pattern '" + std::string(pattern) + "' must contain exactly one %d");
  }
  return IndexedTensorPattern{std::string(pattern.substr(0, at)), std::string(suffix)};
}

// The middle text of a name that fits the pattern must parse as an index, otherwise matching fails
// outright. "p.3.k" and "p.03.k" under "p.%d.k" both give index 3, so together they are a
// duplicate error.
std::expected<LayerPorts, std::string> match_indexed_tensor_pattern(std::span<const GraphPort> ports,
                                                                    std::string_view pattern) {
  auto parsed = parse_indexed_tensor_pattern(pattern);
  if (!parsed) return fail(std::move(parsed.error()));
  const std::string_view prefix = parsed->prefix;
  const std::string_view suffix = parsed->suffix;
  LayerPorts out;
  for (const GraphPort& port : ports) {
    const std::string_view name = port.name;
    // The length test keeps the prefix and suffix from overlapping. With pattern "a%da", the name
    // "a" starts and ends with "a" but is shorter than 2, so it is skipped.
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    const auto index = parse_index(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
    if (!index) {
      return fail("ONNX tensor '" + port.name + "' matches pattern '" + std::string(pattern) +
                  "' but has a non-numeric index");
    }
    if (!out.emplace(*index, &port).second) {
      return fail("ONNX graph has duplicate tensors for pattern '" + std::string(pattern) + "' index " +
                  std::to_string(*index));
    }
  }
  return out;
}

// same_indices compares sizes, then walks both sorted maps in lockstep. Equal size plus equal keys
// at each position means the key sets are identical.
std::expected<std::vector<uint64_t>, std::string> common_layer_indices(const LayerPorts& first,
                                                                       const LayerPorts& second,
                                                                       const LayerPorts& third,
                                                                       const LayerPorts& fourth) {
  const auto same_indices = [&](const LayerPorts& other) {
    if (other.size() != first.size()) return false;
    auto a = first.begin();
    for (auto b = other.begin(); b != other.end(); ++a, ++b)
      if (a->first != b->first) return false;
    return true;
  };
  if (!same_indices(second) || !same_indices(third) || !same_indices(fourth)) {
    return fail("actual sparse key/value graph ports do not have identical layer indices");
  }
  std::vector<uint64_t> out;
  out.reserve(first.size());
  for (const auto& entry : first) out.push_back(entry.first);
  return out;
}

// Element types are compared as exact strings, and a mismatch cites both port names and both
// types.
std::expected<void, std::string> check_dtype_agreement(const GraphPort& a, const GraphPort& b,
                                                       std::string_view label) {
  if (a.dtype == b.dtype) return {};
  return fail(std::string(label) + " dtype agreement: '" + a.name + "' is " + a.dtype + ", but '" + b.name + "' is " +
              b.dtype);
}

// Both patterns must parse. Only the prefixes are compared, so the suffixes may differ.
std::expected<std::string, std::string> shared_state_prefix(std::string_view key_pattern,
                                                            std::string_view value_pattern) {
  auto key = parse_indexed_tensor_pattern(key_pattern);
  if (!key) return fail(std::move(key.error()));
  auto value = parse_indexed_tensor_pattern(value_pattern);
  if (!value) return fail(std::move(value.error()));
  if (key->prefix != value->prefix) {
    return fail("key/value patterns '" + std::string(key_pattern) + "' and '" + std::string(value_pattern) +
                "' must share the same state prefix");
  }
  return std::move(key->prefix);
}

// Excluded names are tested first. A port named exactly the prefix gives an empty suffix and
// fails, and so does a second port with the same suffix.
std::expected<FixedStatePorts, std::string> collect_fixed_state_ports(std::span<const GraphPort> ports,
                                                                      std::string_view prefix,
                                                                      const std::set<std::string, std::less<>>& excluded,
                                                                      std::string_view label) {
  FixedStatePorts out;
  for (const GraphPort& port : ports) {
    if (excluded.contains(port.name) || !std::string_view(port.name).starts_with(prefix)) continue;
    std::string suffix = port.name.substr(prefix.size());
    if (suffix.empty()) return fail(std::string(label) + " contains an empty suffix for '" + port.name + "'");
    if (out.contains(suffix)) return fail(std::string(label) + " contains duplicate suffix '" + suffix + "'");
    out.emplace(std::move(suffix), &port);
  }
  return out;
}

// Only the error type changes: every string failure becomes missing semantics carrying the same
// text.
std::expected<KvPortPairing, GenAiConfigError> pair_kv_cache_ports(const GenAiDecoder& decoder,
                                                                   std::span<const GraphPort> inputs,
                                                                   std::span<const GraphPort> outputs) {
  auto paired = pair_ports(decoder, inputs, outputs);
  if (!paired) return std::unexpected(GenAiConfigError::missing_semantics(std::move(paired.error())));
  return std::move(*paired);
}

// Reserving layer_count meets the room expand_layer_names expects. "layer.%d" with 3 gives
// layer.0, layer.1, layer.2, and a count of 0 gives an empty list.
std::vector<std::string> expand_layer_name_pattern(std::string_view pattern, uint64_t layer_count) {
  std::vector<std::string> names;
  names.reserve(layer_count);
  expand_layer_names(pattern, 0, layer_count, names);
  return names;
}

}  // namespace sabrel::genai
