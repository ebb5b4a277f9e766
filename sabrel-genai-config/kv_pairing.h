// Pairing a decoder's past and present KV cache ports by layer.
//
// genai_config.json names the per-layer KV tensors by patterns with one "%d"
// for the layer ("past_key_values.%d.key"). Matched against the decoder
// graph's actual ports, they give the KV inputs and outputs in layer order
// (key then value), their one element type, and the other state tensors that
// loop from one step to the next (ports under the same name prefix that no
// pattern covers, paired by the rest of their name). Nothing is guessed: every
// name reported exists in the graph, paired tensors agree in element type
// (and state tensors in shape), and anything that does not pair exactly is a
// failure whose message names the tensors. The first failure ends a check.
//
// Plain functions, any thread. Results that refer to ports point into the
// caller's port lists, which must outlive them.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"
#include "sabrel-genai-config/error.h"
#include "sabrel-genai-config/genai_config.h"
#include "sabrel-genai-config/graph_ports.h"

namespace sabrel::genai {

// A pattern split at its single "%d".
struct IndexedTensorPattern {
  std::string prefix;
  std::string suffix;
  friend bool operator==(const IndexedTensorPattern&, const IndexedTensorPattern&) = default;
};

using LayerPorts = std::map<uint64_t, const GraphPort*>;         // by layer index
using FixedStatePorts = std::map<std::string, const GraphPort*>;  // by name suffix

struct KvPortPairing {
  std::vector<std::string> kv_inputs;   // key, value of each layer in ascending index
  std::vector<std::string> kv_outputs;  // in the same order
  // {"input", "output", "init": "zeros", "update": "replace"} per fixed-state
  // pair, in ascending suffix order.
  std::vector<json::JsonObject> state_pairs;
  std::string cache_dtype;
  friend bool operator==(const KvPortPairing&, const KvPortPairing&) = default;
};

std::expected<IndexedTensorPattern, std::string> parse_indexed_tensor_pattern(std::string_view pattern);

// The ports whose names fit the pattern, by the decimal index between prefix
// and suffix (optionally "+"-signed, leading zeros allowed).
std::expected<LayerPorts, std::string> match_indexed_tensor_pattern(std::span<const GraphPort> ports,
                                                                    std::string_view pattern);

// The indices of `first` when all four maps hold exactly the same ones.
std::expected<std::vector<uint64_t>, std::string> common_layer_indices(const LayerPorts& first,
                                                                       const LayerPorts& second,
                                                                       const LayerPorts& third,
                                                                       const LayerPorts& fourth);

std::expected<void, std::string> check_dtype_agreement(const GraphPort& a, const GraphPort& b,
                                                       std::string_view label);

// The common prefix (text before "%d") of a key and a value pattern.
std::expected<std::string, std::string> shared_state_prefix(std::string_view key_pattern,
                                                            std::string_view value_pattern);

// Ports under `prefix` whose names are not excluded, by the rest of the name.
std::expected<FixedStatePorts, std::string> collect_fixed_state_ports(std::span<const GraphPort> ports,
                                                                      std::string_view prefix,
                                                                      const std::set<std::string, std::less<>>& excluded,
                                                                      std::string_view label);

// Pairs the decoder's KV ports from the four patterns of its section. A
// failure is MissingSemantics carrying the message.
std::expected<KvPortPairing, GenAiConfigError> pair_kv_cache_ports(const GenAiDecoder& decoder,
                                                                   std::span<const GraphPort> inputs,
                                                                   std::span<const GraphPort> outputs);

// One name per layer 0 .. layer_count - 1: the pattern with every "%d"
// replaced by the layer number. The pattern is not validated.
std::vector<std::string> expand_layer_name_pattern(std::string_view pattern, uint64_t layer_count);

}  // namespace sabrel::genai
