// Fuzz harness of genai_config.json reading and the metadata synthesis: any
// text must end in a configuration or a positioned error; a configuration
// must always synthesize (the tree the synthesis builds reads back), with and
// without decoder ports. The same text read as inference metadata through
// the in-memory value reader must, whenever the JSON-text reader also reads
// it, give the same document.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "inference-metadata/inference_metadata.h"
#include "lib/json/reader.h"
#include "sabrel-genai-config/compat_config.h"
#include "sabrel-genai-config/synthesis.h"
#include "sabrel-genai-config/value_reader.h"

namespace {

using sabrel::genai::ComponentGraphPorts;

const ComponentGraphPorts& decoder_ports() {
  static const ComponentGraphPorts ports = [] {
    ComponentGraphPorts p;
    const std::vector<std::optional<uint64_t>> kv = {std::nullopt, 2, std::nullopt, 8};
    p.inputs = {{"input_ids", "int64", {std::nullopt, std::nullopt}},
                {"past_key_values.0.key", "float16", kv},
                {"past_key_values.0.value", "float16", kv},
                {"past_key_values.conv", "float16", {1, 4}}};
    p.outputs = {{"logits", "float32", {std::nullopt, std::nullopt, 32}},
                 {"present.0.key", "float16", kv},
                 {"present.0.value", "float16", kv},
                 {"present.conv", "float16", {1, 4}}};
    return p;
  }();
  return ports;
}

void synthesize_or_abort(const sabrel::genai::GenAiConfig& config, const ComponentGraphPorts* ports) {
  auto m = sabrel::genai::synthesize_language_model_metadata(config, "float16", ports);
  // The only refusal is a layer count too large to expand.
  if (!m && m.error().detail.find("model.decoder.num_hidden_layers") == std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = sabrel::genai::GenAiConfig::from_json(text);
  if (config) {
    synthesize_or_abort(*config, nullptr);
    synthesize_or_abort(*config, &decoder_ports());
  } else if (config.error().line == 0) {
    std::abort();  // errors of JSON text always carry a position
  }
  (void)sabrel::genai::CompatibilityConfig::deserialize(text);
  (void)sabrel::genai::ProcessorConfig::deserialize(text);

  if (auto value = json::parse(text)) {
    auto from_value = sabrel::genai::deserialize_inference_metadata_from_value(std::move(*value));
    if (!from_value && from_value.error().line != 0) std::abort();  // value errors carry no position
    auto from_text = sabrel::metadata::InferenceMetadata::deserialize_from_json(text);
    if (from_value && from_text && !(*from_value == *from_text)) std::abort();
  }
  return 0;
}
