// Inference metadata synthesized from a genai_config.json package.
//
// A model directory without an inference metadata file but with
// genai_config.json describes itself through this: the package shape is
// decided (a plain decoder, an encoder-decoder model, a decoder fed by media
// encoders and an embedding model, or a decoder split into named stages), the
// metadata is written as an in-memory JSON tree in the schema of a metadata
// file, with members in a fixed order, and read back through the value reader
// (value_reader.h), so synthesized and file-based metadata obey one set of
// names, defaults and texts. Only facts the file declares, the decoder's KV
// element type and graph ports given by the caller, and fixed defaults are
// used; nothing is inferred from `model.type` or any name.
//
// Plain functions without state; each call builds and drops its own tree.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "inference-metadata/inference_metadata.h"
#include "lib/json/value.h"
#include "sabrel-genai-config/error.h"
#include "sabrel-genai-config/genai_config.h"
#include "sabrel-genai-config/graph_ports.h"

namespace sabrel::genai {

enum class CompatibilityPackageKind : uint8_t { DecoderOnly, EncoderDecoder, MediaPipeline, DecoderStages };

// The first that holds: an encoder section; an embedding, vision or speech
// section; a non-empty `model.decoder.pipeline`; otherwise a plain decoder.
CompatibilityPackageKind compatibility_package_kind(const GenAiConfig& config);

// None when the directory has no regular file genai_config.json; else the
// synthesized metadata or the error of reading or synthesizing it.
std::expected<std::optional<metadata::InferenceMetadata>, GenAiConfigError> synthesize_decoder_metadata(
    const std::filesystem::path& model_dir, const std::optional<std::string>& kv_dtype,
    const ComponentGraphPorts* decoder_ports);

// `kv_dtype` is the element type name of the decoder's KV inputs, when known;
// `decoder_ports` serve only the plain-decoder shape.
std::expected<metadata::InferenceMetadata, GenAiConfigError> synthesize_language_model_metadata(
    const GenAiConfig& config, const std::optional<std::string>& kv_dtype, const ComponentGraphPorts* decoder_ports);

// Builders of the tree, shared with the multimodal synthesis.

// `type` "group_query_attention" when both head counts are declared and
// 1 <= kv heads <= attention heads, else "multi_head_attention"; the declared
// counts and head size; `key_sequence_lengths` for grouped-query attention.
json::JsonObject synthesize_attention_config(const GenAiConfig& config);
// The declared token ids (`eos_token_id` always as an array); none when empty.
std::optional<json::JsonObject> synthesize_special_tokens(const GenAiConfig& config);
// The declared sampling settings of `search`; none when empty.
std::optional<json::JsonObject> synthesize_generation_defaults(const GenAiConfig& config);
// The float widened to 64 bits without change; null when not finite.
json::JsonValue float_json_value(float value);
// Sets `key` to `float_json_value` of the float, when given.
void insert_optional_float(json::JsonObject& object, std::string_view key, std::optional<float> value);
json::JsonObject component_spec_value(std::string_view filename, std::string_view type,
                                      std::optional<json::JsonObject> io);
json::JsonObject phase_value(std::string_view run_on);
// "component.port", the form of a dataflow endpoint.
std::string component_port(std::string_view component, std::string_view port);
// `from`, `to`, then `dtype` when given.
json::JsonObject dataflow_edge_value(std::string_view from, std::string_view to,
                                     std::optional<std::string_view> dtype = std::nullopt);
// {"kind": "single_pass", "model": model}
json::JsonObject single_pass_strategy_value(std::string_view model);
// {"kind": "autoregressive", "decoder": decoder}
json::JsonObject autoregressive_strategy_value(std::string_view decoder);
// One composite stage: `name`, `run_on`, `strategy`.
json::JsonValue stage_value(std::string_view name, std::string_view run_on, json::JsonObject strategy);
// {"kind": "composite", "stages": stages}
json::JsonObject composite_stages_value(json::JsonValue::Array stages);
// kind "composite" with an "encode" stage (single pass of the named encoder)
// when an encoder is named, and always a "decode" stage of "decoder".
json::JsonObject composite_strategy_value(std::optional<std::string_view> encoder);
// fp16, half, bf16, fp32, float, float16, float32 or bfloat16, ignoring ASCII case.
bool is_float_kv_dtype_name(std::string_view name);

}  // namespace sabrel::genai
