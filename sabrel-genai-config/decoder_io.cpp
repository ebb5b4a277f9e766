#include "sabrel-genai-config/decoder_io.h"

#include "sabrel-genai-config/kv_pairing.h"
#include "sabrel-genai-config/layer_names.h"

namespace sabrel::genai {

namespace {

// These patterns stand in for key or value patterns the config leaves out; "%d" marks where a
// layer's index goes.
constexpr std::string_view kDefaultPastKey = "past_key_values.%d.key";
constexpr std::string_view kDefaultPastValue = "past_key_values.%d.value";
constexpr std::string_view kDefaultPresentKey = "present.%d.key";
constexpr std::string_view kDefaultPresentValue = "present.%d.value";

// Each name is moved into a JSON string value, in the order given.
json::JsonValue text_array(std::vector<std::string> names) {
  json::JsonValue::Array out;
  out.reserve(names.size());
  for (auto& name : names) out.emplace_back(std::move(name));
  return out;
}

// Key then value of each layer.
std::vector<std::string> interleave_key_value(std::string_view key, std::string_view value, uint64_t layers) {
  std::vector<std::string> names;
  names.reserve(2 * layers);
  for (uint64_t i = 0; i < layers; ++i) {
    expand_layer_names(key, i, i + 1, names);
    expand_layer_names(value, i, i + 1, names);
  }
  return names;
}

// Pairing with graph ports is attempted only when all four patterns are present; one missing
// pattern sends synthesis to plain expansion.
bool all_kv_patterns_declared(const GenAiDecoder& d) {
  return d.inputs.past_key_names && d.inputs.past_value_names && d.outputs.present_key_names &&
         d.outputs.present_value_names;
}

// An absent count passes. For example, 65536 is accepted and 65537 is refused with a Parse error.
std::expected<void, GenAiConfigError> check_layer_count(std::optional<uint64_t> layers) {
  if (layers && *layers > kMaxExpandedLayers) {
    return std::unexpected(GenAiConfigError::parse("model.decoder.num_hidden_layers " + std::to_string(*layers) +
                                                   " exceeds the " + std::to_string(kMaxExpandedLayers) +
                                                   " layers whose tensor names can be generated"));
  }
  return {};
}

}  // namespace

std::optional<std::vector<std::string>> expand_kv_cache_names(const std::optional<std::string>& combined,
                                                              const std::optional<std::string>& key,
                                                              const std::optional<std::string>& value,
                                                              std::string_view default_key,
                                                              std::string_view default_value,
                                                              std::optional<uint64_t> layer_count) {
  // With an absent or zero count no list is produced, even when a combined pattern is given.
  if (!layer_count || *layer_count == 0) return std::nullopt;
  // A combined pattern takes precedence over the separate key and value patterns, and it yields
  // one name per layer instead of two.
  if (combined) return expand_layer_name_pattern(*combined, *layer_count);
  return interleave_key_value(key ? std::string_view(*key) : default_key,
                              value ? std::string_view(*value) : default_value, *layer_count);
}

std::optional<std::vector<std::string>> expand_cross_kv_names(const std::optional<std::string>& key,
                                                              const std::optional<std::string>& value,
                                                              std::optional<uint64_t> layer_count) {
  // Cross names have no defaults, so both patterns must be declared.
  if (!key || !value || !layer_count || *layer_count == 0) return std::nullopt;
  return interleave_key_value(*key, *value, *layer_count);
}

std::expected<json::JsonObject, GenAiConfigError> synthesize_decoder_io(const GenAiConfig& config, bool with_encoder,
                                                                        const ComponentGraphPorts* decoder_ports) {
  const GenAiDecoder& d = config.model.decoder;
  const DecoderInputs& in = d.inputs;
  const DecoderOutputs& out = d.outputs;
  json::JsonObject io;
  // Eleven is the number of members this function can write.
  io.reserve(11);

  // When both are declared, token_input and inputs_embeds_input are both written. When neither is
  // declared, token_input defaults to "input_ids".
  if (in.input_ids) {
    io.push_back_new("token_input", *in.input_ids);
    if (in.inputs_embeds) io.push_back_new("inputs_embeds_input", *in.inputs_embeds);
  } else if (in.inputs_embeds) {
    io.push_back_new("inputs_embeds_input", *in.inputs_embeds);
  } else {
    io.push_back_new("token_input", "input_ids");
  }
  if (in.attention_mask) io.push_back_new("attention_mask_input", *in.attention_mask);
  if (in.position_ids) io.push_back_new("position_ids_input", *in.position_ids);
  // logits_output is written on every path, defaulting to "logits".
  io.push_back_new("logits_output", out.logits ? *out.logits : std::string("logits"));

  bool paired = false;
  if (decoder_ports && all_kv_patterns_declared(d)) {
    // A pairing failure is not reported: the names then come from the patterns.
    if (auto pairing = pair_kv_cache_ports(d, decoder_ports->inputs, decoder_ports->outputs)) {
      io.push_back_new("kv_inputs", text_array(std::move(pairing->kv_inputs)));
      io.push_back_new("kv_outputs", text_array(std::move(pairing->kv_outputs)));
      if (!pairing->state_pairs.empty()) {
        json::JsonValue::Array pairs;
        pairs.reserve(pairing->state_pairs.size());
        for (auto& pair : pairing->state_pairs) pairs.emplace_back(std::move(pair));
        io.push_back_new("state_pairs", std::move(pairs));
      }
      paired = true;
    }
  }
  // The layer limit is checked only here and for cross names, so a pairing that succeeds never
  // consults num_hidden_layers.
  if (!paired) {
    if (auto ok = check_layer_count(d.num_hidden_layers); !ok) return std::unexpected(std::move(ok.error()));
    // Past and present lists are expanded independently, so one may be written without the other.
    if (auto names = expand_kv_cache_names(in.past_names, in.past_key_names, in.past_value_names, kDefaultPastKey,
                                           kDefaultPastValue, d.num_hidden_layers)) {
      io.push_back_new("kv_inputs", text_array(std::move(*names)));
    }
    if (auto names = expand_kv_cache_names(out.present_names, out.present_key_names, out.present_value_names,
                                           kDefaultPresentKey, kDefaultPresentValue, d.num_hidden_layers)) {
      io.push_back_new("kv_outputs", text_array(std::move(*names)));
    }
  }

  if (with_encoder) {
    // The encoder section is optional, and without it there are no cross outputs.
    const EncoderOutputs* encoder_out = config.model.encoder ? &config.model.encoder->outputs : nullptr;
    const bool cross_in_declared = in.cross_past_key_names && in.cross_past_value_names;
    const bool cross_out_declared =
        encoder_out && encoder_out->cross_present_key_names && encoder_out->cross_present_value_names;
    // The count is checked only when a cross pattern pair is declared. A config with no cross
    // patterns but a huge layer count therefore still succeeds on this path.
    if (cross_in_declared || cross_out_declared) {
      if (auto ok = check_layer_count(d.num_hidden_layers); !ok) return std::unexpected(std::move(ok.error()));
    }
    auto cross_inputs = expand_cross_kv_names(in.cross_past_key_names, in.cross_past_value_names, d.num_hidden_layers);
    std::optional<std::vector<std::string>> cross_outputs;
    if (encoder_out) {
      cross_outputs = expand_cross_kv_names(encoder_out->cross_present_key_names,
                                            encoder_out->cross_present_value_names, d.num_hidden_layers);
    }
    // encoder_hidden_states_input is written only alongside at least one cross list, defaulting to
    // "encoder_hidden_states".
    if (cross_inputs || cross_outputs) {
      io.push_back_new("encoder_hidden_states_input",
                       in.encoder_hidden_states ? *in.encoder_hidden_states : std::string("encoder_hidden_states"));
      if (cross_inputs) io.push_back_new("cross_kv_inputs", text_array(std::move(*cross_inputs)));
      if (cross_outputs) io.push_back_new("cross_kv_outputs", text_array(std::move(*cross_outputs)));
    }
  }
  return io;
}

}  // namespace sabrel::genai
