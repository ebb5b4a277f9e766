/*
 * Builds inference metadata for language-model packages described by genai_config.json and holds
 * the JSON builders that the multimodal synthesis shares. compatibility_package_kind picks one of
 * four package shapes. synthesize_language_model_metadata writes attention and lengths (plus
 * decoder io for a plain decoder) into a model block. For the other shapes it adds a pipeline from
 * encoder_decoder_pipeline, media_pipeline or decoder_stages_pipeline, then optional generation
 * defaults, special tokens and a kv_cache entry. The finished tree is read back through
 * deserialize_inference_metadata_from_value, so the readers decide validity; the small builders
 * only assemble objects and cannot fail.
 */
#include "sabrel-genai-config/synthesis.h"

#include <array>
#include <cmath>

#include "sabrel-genai-config/decoder_io.h"
#include "sabrel-genai-config/value_reader.h"
#include "sabrel-ort/decode/kv.h"

namespace sabrel::genai {

namespace {

using json::JsonObject;
using json::JsonValue;

// The returned view points into `text` or into `fallback`, so both must outlive it.
std::string_view or_default(const std::optional<std::string>& text, std::string_view fallback) {
  return text ? std::string_view(*text) : fallback;
}

// Adds the key only when a value is present, so an absent setting leaves no key at all rather than
// a null.
template <class T>
void insert_optional(JsonObject& object, std::string_view key, const std::optional<T>& value) {
  if (value) object.push_back_new(std::string(key), JsonValue(*value));
}

// Grouped-query attention when both head counts are known and the KV head count lies between 1 and
// the attention head count inclusive: 32 heads with 8 KV heads gives true, 32 with 32 also true,
// and 0 KV heads or a missing count gives false.
bool grouped_query_attention(const GenAiDecoder& d) {
  return d.num_attention_heads && d.num_key_value_heads && *d.num_key_value_heads >= 1 &&
         *d.num_key_value_heads <= *d.num_attention_heads;
}

// Requires m.encoder, which the EncoderDecoder kind guarantees. Defaults fill any undeclared
// filename or hidden-state port, e.g. no encoder filename gives "encoder.onnx". The single edge
// carries no dtype because no graph ports are inspected here.
std::expected<JsonObject, GenAiConfigError> encoder_decoder_pipeline(const GenAiConfig& config) {
  const GenAiModel& m = config.model;
  auto decoder_io = synthesize_decoder_io(config, /*with_encoder=*/true, nullptr);
  if (!decoder_io) return std::unexpected(std::move(decoder_io.error()));
  JsonObject models;
  models.push_back_new("encoder", component_spec_value(or_default(m.encoder->filename, "encoder.onnx"), "encoder",
                                                       std::nullopt));
  models.push_back_new("decoder", component_spec_value(or_default(m.decoder.filename, "decoder.onnx"), "decoder",
                                                       std::move(*decoder_io)));
  JsonValue::Array dataflow;
  dataflow.emplace_back(dataflow_edge_value(
      component_port("encoder", or_default(m.encoder->outputs.encoder_hidden_states, "encoder_hidden_states")),
      component_port("decoder", or_default(m.decoder.inputs.encoder_hidden_states, "encoder_hidden_states"))));
  JsonObject phases;
  phases.push_back_new("encoder", phase_value("prompt_only"));
  phases.push_back_new("decoder", phase_value("every_step"));

  JsonObject pipeline;
  pipeline.push_back_new("models", std::move(models));
  pipeline.push_back_new("dataflow", std::move(dataflow));
  pipeline.push_back_new("strategy", composite_strategy_value("encoder"));
  pipeline.push_back_new("phases", std::move(phases));
  return pipeline;
}

// Only declared media sections become components. All edges go through the embedding, so without
// an embedding section the dataflow array stays empty even when vision or speech is declared.
std::expected<JsonObject, GenAiConfigError> media_pipeline(const GenAiConfig& config) {
  const GenAiModel& m = config.model;
  JsonObject models;
  JsonObject phases;
  if (m.vision) {
    models.push_back_new("vision_encoder",
                         component_spec_value(or_default(m.vision->filename, "vision.onnx"), "encoder", std::nullopt));
    phases.push_back_new("vision_encoder", phase_value("prompt_only"));
  }
  if (m.speech) {
    models.push_back_new("audio_encoder",
                         component_spec_value(or_default(m.speech->filename, "speech.onnx"), "encoder", std::nullopt));
    phases.push_back_new("audio_encoder", phase_value("prompt_only"));
  }
  if (m.embedding) {
    std::optional<JsonObject> io;
    // The embedding gets an io block only when input_ids is declared; otherwise its spec has no io
    // key.
    if (m.embedding->inputs.input_ids) {
      io.emplace();
      io->push_back_new("token_input", *m.embedding->inputs.input_ids);
    }
    models.push_back_new("embedding", component_spec_value(or_default(m.embedding->filename, "embedding.onnx"),
                                                           "embedding", std::move(io)));
    phases.push_back_new("embedding", phase_value("every_step"));
  }
  auto decoder_io = synthesize_decoder_io(config, /*with_encoder=*/false, nullptr);
  if (!decoder_io) return std::unexpected(std::move(decoder_io.error()));
  models.push_back_new("decoder", component_spec_value(or_default(m.decoder.filename, "decoder.onnx"), "decoder",
                                                       std::move(*decoder_io)));
  phases.push_back_new("decoder", phase_value("every_step"));

  JsonValue::Array dataflow;
  if (m.embedding) {
    const GenAiEmbedding& e = *m.embedding;
    if (m.vision) {
      dataflow.emplace_back(dataflow_edge_value(
          component_port("vision_encoder", or_default(m.vision->outputs.image_features, "image_features")),
          component_port("embedding", or_default(e.inputs.image_features, "image_features"))));
    }
    if (m.speech) {
      dataflow.emplace_back(dataflow_edge_value(
          component_port("audio_encoder", or_default(m.speech->outputs.audio_features, "audio_features")),
          component_port("embedding", or_default(e.inputs.audio_features, "audio_features"))));
    }
    dataflow.emplace_back(
        dataflow_edge_value(component_port("embedding", or_default(e.outputs.inputs_embeds, "inputs_embeds")),
                            component_port("decoder", or_default(m.decoder.inputs.inputs_embeds, "inputs_embeds"))));
  }

  // A single encode stage: vision wins over speech, so with both declared the audio encoder has a
  // phase but no strategy stage.
  std::optional<std::string_view> encoder;
  if (m.vision) {
    encoder = "vision_encoder";
  } else if (m.speech) {
    encoder = "audio_encoder";
  }

  JsonObject pipeline;
  pipeline.push_back_new("models", std::move(models));
  pipeline.push_back_new("dataflow", std::move(dataflow));
  pipeline.push_back_new("strategy", composite_strategy_value(encoder));
  pipeline.push_back_new("phases", std::move(phases));
  // A vision block is written only when an image token id is declared.
  if (m.image_token_id) {
    JsonObject vision;
    vision.push_back_new("image_placeholder_token_id", JsonValue(*m.image_token_id));
    pipeline.push_back_new("vision", std::move(vision));
  }
  return pipeline;
}

// Any name not listed here, e.g. "layer_0", is typed as a decoder.
std::string_view stage_component_type(std::string_view stage) {
  if (stage == "lm_head" || stage == "language_model_head") return "lm_head";
  if (stage == "embedding" || stage == "embeddings") return "embedding";
  return "decoder";
}

// StageMap elements are visited in order; a stage without a filename gets name + ".onnx". The
// autoregressive strategy names the last stage visited: embeddings, transformer, lm_head yields
// lm_head. The default "decoder" remains only for an empty pipeline, which
// compatibility_package_kind never sends here. No dataflow is written.
JsonObject decoder_stages_pipeline(const GenAiConfig& config) {
  JsonObject models;
  std::string last_stage = "decoder";
  for (const StageMap& stages : config.model.decoder.pipeline) {
    for (const auto& [name, stage] : stages) {
      std::string filename = stage.filename ? *stage.filename : name + ".onnx";
      // A stage named again in a later element replaces the earlier one in place.
      models.insert_or_assign(name, component_spec_value(filename, stage_component_type(name), std::nullopt));
      last_stage = name;
    }
  }
  JsonObject pipeline;
  pipeline.push_back_new("models", std::move(models));
  pipeline.push_back_new("dataflow", JsonValue::Array{});
  pipeline.push_back_new("strategy", autoregressive_strategy_value(last_stage));
  return pipeline;
}

}  // namespace

// Precedence: an encoder section wins, so a config with both an encoder and vision is
// EncoderDecoder; then any media section; then a non-empty decoder pipeline; otherwise a plain
// decoder.
CompatibilityPackageKind compatibility_package_kind(const GenAiConfig& config) {
  const GenAiModel& m = config.model;
  if (m.encoder) return CompatibilityPackageKind::EncoderDecoder;
  if (m.embedding || m.vision || m.speech) return CompatibilityPackageKind::MediaPipeline;
  if (!m.decoder.pipeline.empty()) return CompatibilityPackageKind::DecoderStages;
  return CompatibilityPackageKind::DecoderOnly;
}

std::expected<std::optional<metadata::InferenceMetadata>, GenAiConfigError> synthesize_decoder_metadata(
    const std::filesystem::path& model_dir, const std::optional<std::string>& kv_dtype,
    const ComponentGraphPorts* decoder_ports) {
  // No genai_config.json means "no metadata", not an error.
  const auto path = find_genai_config(model_dir);
  if (!path) return std::optional<metadata::InferenceMetadata>();
  auto config = GenAiConfig::from_file(*path);
  if (!config) return std::unexpected(std::move(config.error()));
  auto metadata = synthesize_language_model_metadata(*config, kv_dtype, decoder_ports);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  return std::optional<metadata::InferenceMetadata>(std::move(*metadata));
}

std::expected<metadata::InferenceMetadata, GenAiConfigError> synthesize_language_model_metadata(
    const GenAiConfig& config, const std::optional<std::string>& kv_dtype, const ComponentGraphPorts* decoder_ports) {
  const CompatibilityPackageKind kind = compatibility_package_kind(config);
  const GenAiModel& m = config.model;

  JsonObject model;
  JsonObject attention = synthesize_attention_config(config);
  // Kept separately because the attention object is moved into the model block, and the kv_cache
  // test below needs the same decision.
  const bool gqa = grouped_query_attention(m.decoder);
  model.push_back_new("attention", std::move(attention));
  const std::optional<uint64_t> max_sequence_length = m.context_length ? m.context_length : config.search.max_length;
  insert_optional(model, "max_sequence_length", max_sequence_length);
  insert_optional(model, "vocab_size", m.vocab_size);
  // Only the plain decoder carries io in the model block; the other kinds describe io inside their
  // pipeline components.
  if (kind == CompatibilityPackageKind::DecoderOnly) {
    auto io = synthesize_decoder_io(config, /*with_encoder=*/false, decoder_ports);
    if (!io) return std::unexpected(std::move(io.error()));
    model.push_back_new("io", std::move(*io));
  }

  JsonObject root;
  root.push_back_new("schema_version", "v1");
  root.push_back_new("model", std::move(model));
  // Starts as an empty success so DecoderOnly, which builds no pipeline, passes the error check
  // below.
  std::expected<JsonObject, GenAiConfigError> pipeline = JsonObject{};
  switch (kind) {
    case CompatibilityPackageKind::DecoderOnly: break;
    case CompatibilityPackageKind::EncoderDecoder: pipeline = encoder_decoder_pipeline(config); break;
    case CompatibilityPackageKind::MediaPipeline: pipeline = media_pipeline(config); break;
    case CompatibilityPackageKind::DecoderStages: pipeline = decoder_stages_pipeline(config); break;
  }
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  if (kind != CompatibilityPackageKind::DecoderOnly) root.push_back_new("pipeline", std::move(*pipeline));
  if (auto generation = synthesize_generation_defaults(config)) root.push_back_new("generation", std::move(*generation));
  if (auto tokens = synthesize_special_tokens(config)) root.push_back_new("tokens", std::move(*tokens));
  // All must hold: the shared buffer is set true, a maximum sequence length is known, attention is
  // grouped-query, and kv_dtype is a float name. Sharing with "fp16", 32/8 heads and
  // context_length 4096 adds the entry; "int8" or multi-head attention does not.
  if (config.search.past_present_share_buffer.value_or(false) && max_sequence_length && gqa && kv_dtype &&
      is_float_kv_dtype_name(*kv_dtype)) {
    JsonObject kv_cache;
    kv_cache.push_back_new("native_dtype", *kv_dtype);
    root.push_back_new("kv_cache", std::move(kv_cache));
  }

  auto metadata = deserialize_inference_metadata_from_value(std::move(root));
  if (!metadata) return std::unexpected(GenAiConfigError::parse(metadata.error().to_string()));
  return std::move(*metadata);
}

// The type follows grouped_query_attention; key_sequence_lengths is added only for grouped-query
// attention, and head counts only when declared.
JsonObject synthesize_attention_config(const GenAiConfig& config) {
  const GenAiDecoder& d = config.model.decoder;
  const bool gqa = grouped_query_attention(d);
  JsonObject attention;
  attention.push_back_new("type", gqa ? "group_query_attention" : "multi_head_attention");
  insert_optional(attention, "num_kv_heads", d.num_key_value_heads);
  insert_optional(attention, "num_attention_heads", d.num_attention_heads);
  insert_optional(attention, "head_dim", d.head_size);
  if (gqa) {
    JsonObject lengths;
    lengths.push_back_new("scalar_broadcast", "unit_batch");
    attention.push_back_new("key_sequence_lengths", std::move(lengths));
  }
  return attention;
}

// End-of-sequence ids are always written as an array, even for one id; with no token declared the
// result is empty, so the root has no "tokens" key.
std::optional<JsonObject> synthesize_special_tokens(const GenAiConfig& config) {
  const GenAiModel& m = config.model;
  JsonObject tokens;
  insert_optional(tokens, "pad_token_id", m.pad_token_id);
  insert_optional(tokens, "bos_token_id", m.bos_token_id);
  if (m.eos_token_id) {
    JsonValue::Array ids;
    for (int64_t id : m.eos_token_id->ids()) ids.emplace_back(id);
    tokens.push_back_new("eos_token_id", std::move(ids));
  }
  insert_optional(tokens, "sep_token_id", m.sep_token_id);
  insert_optional(tokens, "decoder_start_token_id", m.decoder_start_token_id);
  insert_optional(tokens, "image_token_id", m.image_token_id);
  insert_optional(tokens, "video_token_id", m.video_token_id);
  insert_optional(tokens, "vision_start_token_id", m.vision_start_token_id);
  if (tokens.empty()) return std::nullopt;
  return tokens;
}

// Float settings go through insert_optional_float; with nothing declared the root has no
// "generation" key.
std::optional<JsonObject> synthesize_generation_defaults(const GenAiConfig& config) {
  const GenAiSearch& s = config.search;
  JsonObject generation;
  insert_optional(generation, "do_sample", s.do_sample);
  insert_optional_float(generation, "temperature", s.temperature);
  insert_optional(generation, "top_k", s.top_k);
  insert_optional_float(generation, "top_p", s.top_p);
  insert_optional_float(generation, "repetition_penalty", s.repetition_penalty);
  insert_optional(generation, "num_beams", s.num_beams);
  insert_optional(generation, "num_return_sequences", s.num_return_sequences);
  insert_optional(generation, "min_length", s.min_length);
  insert_optional(generation, "max_length", s.max_length);
  insert_optional_float(generation, "length_penalty", s.length_penalty);
  insert_optional(generation, "no_repeat_ngram_size", s.no_repeat_ngram_size);
  insert_optional_float(generation, "diversity_penalty", s.diversity_penalty);
  insert_optional(generation, "early_stopping", s.early_stopping);
  if (generation.empty()) return std::nullopt;
  return generation;
}

// Widening float to double is exact; NaN and infinity, which JSON numbers cannot hold, become a
// default JsonValue instead.
JsonValue float_json_value(float value) {
  const double wide = static_cast<double>(value);
  return std::isfinite(wide) ? JsonValue(wide) : JsonValue();
}

void insert_optional_float(JsonObject& object, std::string_view key, std::optional<float> value) {
  // insert_or_assign replaces an existing key rather than adding a second one.
  if (value) object.insert_or_assign(std::string(key), float_json_value(*value));
}

// The io block is written only when one is given.
JsonObject component_spec_value(std::string_view filename, std::string_view type, std::optional<JsonObject> io) {
  JsonObject spec;
  spec.reserve(3);
  spec.push_back_new("filename", filename);
  spec.push_back_new("type", type);
  if (io) spec.push_back_new("io", std::move(*io));
  return spec;
}

JsonObject phase_value(std::string_view run_on) {
  JsonObject phase;
  phase.push_back_new("run_on", run_on);
  return phase;
}

// ("embedding", "inputs_embeds") gives "embedding.inputs_embeds".
std::string component_port(std::string_view component, std::string_view port) {
  std::string out(component);
  out += '.';
  out += port;
  return out;
}

// dtype is left out when absent; the language-model pipelines never pass one, while the multimodal
// pipeline does.
JsonObject dataflow_edge_value(std::string_view from, std::string_view to, std::optional<std::string_view> dtype) {
  JsonObject edge;
  edge.reserve(3);
  edge.push_back_new("from", from);
  edge.push_back_new("to", to);
  if (dtype) edge.push_back_new("dtype", *dtype);
  return edge;
}

JsonObject single_pass_strategy_value(std::string_view model) {
  JsonObject strategy;
  strategy.push_back_new("kind", "single_pass");
  strategy.push_back_new("model", model);
  return strategy;
}

JsonObject autoregressive_strategy_value(std::string_view decoder) {
  JsonObject strategy;
  strategy.push_back_new("kind", "autoregressive");
  strategy.push_back_new("decoder", decoder);
  return strategy;
}

// Returns a JsonValue so the result can go straight into a stages array.
JsonValue stage_value(std::string_view name, std::string_view run_on, JsonObject strategy) {
  JsonObject out;
  out.reserve(3);
  out.push_back_new("name", name);
  out.push_back_new("run_on", run_on);
  out.push_back_new("strategy", std::move(strategy));
  return out;
}

JsonObject composite_stages_value(JsonValue::Array stages) {
  JsonObject strategy;
  strategy.push_back_new("kind", "composite");
  strategy.push_back_new("stages", std::move(stages));
  return strategy;
}

// The decode stage always names the component "decoder", the key both encoder_decoder_pipeline and
// media_pipeline register it under.
JsonObject composite_strategy_value(std::optional<std::string_view> encoder) {
  JsonValue::Array stages;
  if (encoder) stages.push_back(stage_value("encode", "prompt_only", single_pass_strategy_value(*encoder)));
  stages.push_back(stage_value("decode", "every_step", autoregressive_strategy_value("decoder")));
  return composite_stages_value(std::move(stages));
}

// Lowercases ASCII, then matches exactly against eight names: "FP16" and "BFloat16" match, while
// "fp8" and "int8" do not.
bool is_float_kv_dtype_name(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kNames = {"fp16",    "half",    "bf16",    "fp32",
                                                             "float",   "float16", "float32", "bfloat16"};
  const std::string lower = ort::ascii_lower(name);
  for (std::string_view n : kNames)
    if (lower == n) return true;
  return false;
}

}  // namespace sabrel::genai
