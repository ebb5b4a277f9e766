// The decoder's IO roles of a genai_config.json package, as the JSON object
// that is read back as a `ModelIoSpec`.
//
// Which input takes token ids or embeddings, the mask, positions and logits
// tensors, the KV cache inputs and outputs in layer order, the state tensors
// that loop between steps and, for an encoder-decoder model, the encoder's
// hidden states and the cross-attention cache. When the decoder graph's ports
// are known and all four KV patterns are declared, the KV lists come from
// pairing the patterns with the ports; otherwise, and when that pairing
// fails, they are generated from the patterns (fixed defaults standing in for
// absent ones) and the declared layer count, without looking at any graph.
//
// Plain functions, any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"
#include "sabrel-genai-config/error.h"
#include "sabrel-genai-config/genai_config.h"
#include "sabrel-genai-config/graph_ports.h"

namespace sabrel::genai {

// The most layers a per-layer name list is generated for: a larger declared
// count is refused rather than expanded into millions of names.
inline constexpr uint64_t kMaxExpandedLayers = 65536;

// Members in this order when written: token_input, inputs_embeds_input,
// attention_mask_input, position_ids_input, logits_output, kv_inputs,
// kv_outputs, state_pairs, encoder_hidden_states_input, cross_kv_inputs,
// cross_kv_outputs. Always holds logits_output. Fails only (Parse) for a
// layer count above kMaxExpandedLayers on the path that expands patterns.
std::expected<json::JsonObject, GenAiConfigError> synthesize_decoder_io(const GenAiConfig& config, bool with_encoder,
                                                                        const ComponentGraphPorts* decoder_ports);

// KV names of every layer: from the combined pattern when there is one (one
// name per layer), else key then value of each layer from the key and value
// patterns or their defaults. None without a layer count or for 0 layers.
std::optional<std::vector<std::string>> expand_kv_cache_names(const std::optional<std::string>& combined,
                                                              const std::optional<std::string>& key,
                                                              const std::optional<std::string>& value,
                                                              std::string_view default_key,
                                                              std::string_view default_value,
                                                              std::optional<uint64_t> layer_count);

// Cross-attention KV names, key then value of each layer; none unless both
// patterns and a layer count of at least 1 are given.
std::optional<std::vector<std::string>> expand_cross_kv_names(const std::optional<std::string>& key,
                                                              const std::optional<std::string>& value,
                                                              std::optional<uint64_t> layer_count);

}  // namespace sabrel::genai
