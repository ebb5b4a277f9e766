/*
 * Builds inference metadata for a vision-language package whose vision encoder, embedding model
 * and decoder are declared in genai_config.json. synthesize_multimodal_metadata runs its checks in
 * a fixed order. It reads config.json and the processor configuration through read_json_file,
 * looks every declared tensor up in the graph ports, and gathers the found ports, position split,
 * KV pairing and image program into a Found record. metadata_tree turns that record into a JSON
 * tree in the metadata schema, which is read back and then proven by compiling its image program.
 * Check failures are wrapped as MissingSemantics through missing(); KV-pairing, pixel-shape and
 * genai_config errors pass through as they come, and a failed read-back becomes Parse.
 */
#include "sabrel-genai-config/multimodal.h"

#include <fmt/format.h>

#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "inference-metadata/model_path.h"
#include "lib/base/error.h"
#include "lib/base/mmap_file.h"
#include "lib/base/utf8.h"
#include "sabrel-genai-config/image_program.h"
#include "sabrel-genai-config/kv_pairing.h"
#include "sabrel-genai-config/layer_names.h"
#include "sabrel-genai-config/synthesis.h"
#include "sabrel-genai-config/value_reader.h"
#include "sabrel-preprocess/image.h"

namespace sabrel::genai {

namespace {

namespace fs = std::filesystem;
using json::JsonObject;
using json::JsonValue;

// The component names of the synthesized pipeline.
constexpr std::string_view kVision = "vision_encoder";
constexpr std::string_view kEmbedding = "embedding";
constexpr std::string_view kDecoder = "decoder";

// Label placed at the head of the processor configuration's read errors, so the message names the
// setting that pointed at the file rather than a bare file name.
constexpr std::string_view kProcessorLabel = "processor config declared by model.vision.config_filename";
// How many position axes the decoder's position input carries.
constexpr uint64_t kPositionAxes = 3;

// Wraps a detail text as the MissingSemantics error that every failed check in
// synthesize_multimodal_metadata returns; the detail names the fact that was absent or wrong.
std::unexpected<GenAiConfigError> missing(std::string detail) {
  return std::unexpected(GenAiConfigError::missing_semantics(std::move(detail)));
}

// Paths in messages go through a lossy UTF-8 conversion of the native form, so a name with
// non-UTF-8 bytes still yields a printable message instead of a second failure.
std::string path_text(const fs::path& path) { return base::from_utf8_lossy(path.native()); }

// Reads a whole file and deserializes it as T; every failure message starts with "{label} at
// {path}" so callers can pass it on unchanged. The file-type check runs before opening and the
// UTF-8 check runs before deserializing, so T::deserialize only ever sees valid UTF-8 text.
template <class T>
std::expected<T, std::string> read_json_file(const fs::path& path, std::string_view label) {
  // A pipe or device under the name would block the load or stream without
  // end; a missing file and a directory keep the system's own error below.
  std::error_code ec;
  // The error_code overload keeps a failed status query from throwing; on any error exists()
  // reports false, the check is skipped, and the read below supplies the system's own message.
  const fs::file_status status = fs::status(path, ec);
  if (fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status)) {
    return std::unexpected(fmt::format("{} at {} could not be read: not a regular file", label, path_text(path)));
  }
  auto text = base::read_file(path.string());
  if (!text) return std::unexpected(fmt::format("{} at {} could not be read: {}", label, path_text(path),
                                                base::os_error_text(text.error())));
  // Text that is not valid UTF-8 is refused here, before parsing, with its own message instead of
  // a parser error.
  if (!base::is_valid_utf8(*text)) {
    return std::unexpected(
        fmt::format("{} at {} could not be read: stream did not contain valid UTF-8", label, path_text(path)));
  }
  // The deserializer's error text, via to_string(), becomes the tail of the "not valid for
  // compatibility conversion" message; the processor configuration uses the same wording.
  auto record = T::deserialize(*text);
  if (!record) {
    return std::unexpected(fmt::format("{} at {} is not valid for compatibility conversion: {}", label,
                                       path_text(path), record.error().to_string()));
  }
  return std::move(*record);
}

// Linear scan returning the first port whose name matches exactly; the pointer points into
// `ports`, so it is valid only while the caller's span lives. The error is only the missing fact:
// label "vision", kind "input", name "pixel_values" gives "vision ONNX input 'pixel_values'",
// which missing() then wraps.
std::expected<const GraphPort*, std::string> find_port(std::span<const GraphPort> ports, std::string_view name,
                                                       std::string_view label, std::string_view kind) {
  for (const GraphPort& port : ports) {
    if (port.name == name) return &port;
  }
  return std::unexpected(fmt::format("{} ONNX {} '{}'", label, kind, name));
}

// Copies each string into a JSON string array, keeping the input order.
JsonValue::Array text_array(std::span<const std::string> texts) {
  JsonValue::Array out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

// What the checks found, for building the tree.
struct Found {
  // Each pointer points into the MultimodalGraphPorts spans given to
  // synthesize_multimodal_metadata and stays null until find_ports fills it; pipeline_value
  // dereferences them, so it must run only after find_ports has succeeded.
  const GraphPort* pixel = nullptr;
  const GraphPort* grid = nullptr;
  const GraphPort* vision_features = nullptr;
  const GraphPort* embedding_features = nullptr;
  const GraphPort* embedding_embeds = nullptr;
  const GraphPort* decoder_embeds = nullptr;
  const GraphPort* positions = nullptr;
  // Filled by position_sections: one positive entry per position axis.
  std::vector<uint64_t> sections;
  KvPortPairing kv;
  // metadata_tree moves this program into the tree, leaving the field moved-from after that call.
  JsonObject preprocessing;
};

// Step 14: each declared name looked up in its component's ports.
std::expected<void, std::string> find_ports(const GenAiModel& m, const MultimodalGraphPorts& ports, Found& f) {
  // Dereferences m.vision, m.embedding and every declared name without checks;
  // synthesize_multimodal_metadata has already refused the call when any of them is absent.
  // Lookups run in table order, vision then embedding then decoder, and the first port not found
  // ends the search with its message.
  const GenAiVision& v = *m.vision;
  const GenAiEmbedding& e = *m.embedding;
  const GenAiDecoder& d = m.decoder;
  struct Lookup {
    std::span<const GraphPort> ports;
    const std::string& name;
    std::string_view label;
    bool output;
    const GraphPort** found;
  };
  // Sink for ports that must exist but are not read later (embedding input_ids, decoder attention
  // mask, logits); each such lookup overwrites it.
  const GraphPort* unused = nullptr;
  const Lookup lookups[] = {
      {ports.vision.inputs, *v.inputs.pixel_values, "vision", false, &f.pixel},
      {ports.vision.inputs, *v.inputs.image_grid_thw, "vision", false, &f.grid},
      {ports.vision.outputs, *v.outputs.image_features, "vision", true, &f.vision_features},
      {ports.embedding.inputs, *e.inputs.input_ids, "embedding", false, &unused},
      {ports.embedding.inputs, *e.inputs.image_features, "embedding", false, &f.embedding_features},
      {ports.embedding.outputs, *e.outputs.inputs_embeds, "embedding", true, &f.embedding_embeds},
      {ports.decoder.inputs, *d.inputs.inputs_embeds, "decoder", false, &f.decoder_embeds},
      {ports.decoder.inputs, *d.inputs.attention_mask, "decoder", false, &unused},
      {ports.decoder.inputs, *d.inputs.position_ids, "decoder", false, &f.positions},
      {ports.decoder.outputs, *d.outputs.logits, "decoder", true, &unused},
  };
  for (const Lookup& l : lookups) {
    // The output flag chooses both the finder and the word in the message; an output name is
    // searched only among outputs, so an input with that name does not count.
    auto port = l.output ? find_graph_output(l.ports, l.name, l.label) : find_graph_input(l.ports, l.name, l.label);
    if (!port) return std::unexpected(std::move(port.error()));
    *l.found = *port;
  }
  return {};
}

// Steps 17 to 20: a three-axis position input and its split.
std::expected<std::vector<uint64_t>, std::string> position_sections(const GraphPort& positions,
                                                                   const CompatibilityConfig& compat) {
  // Example: position_ids with dims of size 3 passes; a rank-2 input yields "... (got rank 2)".
  if (positions.dims.size() != kPositionAxes) {
    return std::unexpected(fmt::format(
        "decoder position input rank 3 required by the declared image_grid_thw processor summary (got rank {})",
        positions.dims.size()));
  }
  // Null when config.json declares no mrope_section; that absence is reported as the missing
  // setting.
  const std::vector<uint64_t>* sections = compat.mrope_section();
  if (!sections) {
    return std::unexpected(
        std::string("config.json text_config.rope_parameters.mrope_section for the multi-axis position input"));
  }
  // The rank is already known to be 3 here, so kPositionAxes in the message equals the ONNX rank.
  // Example: mrope_section [16, 24, 24] passes this count and the zero check below and is returned
  // as the split; [16, 24] fails here and [16, 0, 48] fails below.
  if (sections->size() != kPositionAxes) {
    return std::unexpected(fmt::format("position section count ({}) does not match the ONNX position rank ({})",
                                       sections->size(), kPositionAxes));
  }
  for (uint64_t s : *sections) {
    if (s == 0) {
      return std::unexpected(
          std::string("config.json text_config.rope_parameters.mrope_section entries must be greater than zero"));
    }
  }
  return *sections;
}

// Key order is fixed: token_input (only when the decoder declares input_ids), embeddings, mask,
// positions, logits, the paired KV names, then the update mode. share_buffer true writes
// "shared_buffer", false writes "append". state_pairs is written only when the pairing found any,
// the same condition that adds "loop_carried_state" in required_capabilities.
JsonObject decoder_io_value(const GenAiDecoder& d, const KvPortPairing& kv, bool share_buffer) {
  JsonObject io;
  io.reserve(9);
  if (d.inputs.input_ids) io.push_back_new("token_input", *d.inputs.input_ids);
  io.push_back_new("inputs_embeds_input", *d.inputs.inputs_embeds);
  io.push_back_new("attention_mask_input", *d.inputs.attention_mask);
  io.push_back_new("position_ids_input", *d.inputs.position_ids);
  io.push_back_new("logits_output", *d.outputs.logits);
  io.push_back_new("kv_inputs", text_array(kv.kv_inputs));
  io.push_back_new("kv_outputs", text_array(kv.kv_outputs));
  io.push_back_new("kv_update", share_buffer ? "shared_buffer" : "append");
  if (!kv.state_pairs.empty()) {
    JsonValue::Array pairs;
    pairs.reserve(kv.state_pairs.size());
    for (const JsonObject& pair : kv.state_pairs) pairs.emplace_back(pair);
    io.push_back_new("state_pairs", std::move(pairs));
  }
  return io;
}

// The component keys come from kVision, kEmbedding and kDecoder, and the dataflow ports are built
// from the same constants as "component.port", so both stay in step. Each edge takes its dtype
// from the sending port only; check_dtype_agreement has already required both ends to match. Only
// the embedding (token_input) and the decoder carry an io block.
JsonObject pipeline_value(const GenAiModel& m, const Found& f, bool share_buffer) {
  const GenAiVision& v = *m.vision;
  const GenAiEmbedding& e = *m.embedding;
  const GenAiDecoder& d = m.decoder;

  JsonObject embedding_io;
  embedding_io.push_back_new("token_input", *e.inputs.input_ids);
  JsonObject models;
  models.push_back_new(std::string(kVision), component_spec_value(*v.filename, "vision_encoder", std::nullopt));
  models.push_back_new(std::string(kEmbedding), component_spec_value(*e.filename, "embedding", std::move(embedding_io)));
  models.push_back_new(std::string(kDecoder),
                       component_spec_value(*d.filename, "decoder", decoder_io_value(d, f.kv, share_buffer)));

  JsonValue::Array dataflow;
  dataflow.reserve(2);
  dataflow.emplace_back(dataflow_edge_value(component_port(kVision, *v.outputs.image_features),
                                            component_port(kEmbedding, *e.inputs.image_features),
                                            f.vision_features->dtype));
  dataflow.emplace_back(dataflow_edge_value(component_port(kEmbedding, *e.outputs.inputs_embeds),
                                            component_port(kDecoder, *d.inputs.inputs_embeds),
                                            f.embedding_embeds->dtype));

  JsonValue::Array stages;
  stages.reserve(3);
  // The vision stage runs on the prompt only; embedding and decoding run at every step, matching
  // the phases block below.
  stages.push_back(stage_value("encode_vision", "prompt_only", single_pass_strategy_value(kVision)));
  stages.push_back(stage_value("embed_tokens", "every_step", single_pass_strategy_value(kEmbedding)));
  stages.push_back(stage_value("decode", "every_step", autoregressive_strategy_value(kDecoder)));

  JsonObject phases;
  phases.push_back_new(std::string(kVision), phase_value("prompt_only"));
  phases.push_back_new(std::string(kEmbedding), phase_value("every_step"));
  phases.push_back_new(std::string(kDecoder), phase_value("every_step"));

  JsonObject vision;
  vision.reserve(4);
  // The placeholder and image token ids both take the same model.image_token_id.
  vision.push_back_new("image_placeholder_token_id", *m.image_token_id);
  vision.push_back_new("image_token_id", *m.image_token_id);
  vision.push_back_new("token_count_source", "from_grid");
  vision.push_back_new("placeholder_per_image", true);

  JsonValue::Array sections;
  sections.reserve(f.sections.size());
  for (uint64_t s : f.sections) sections.emplace_back(s);
  JsonObject positions;
  positions.reserve(7);
  positions.push_back_new("input", *d.inputs.position_ids);
  // The rank is written as kPositionAxes because position_sections refused every other rank.
  positions.push_back_new("rank", kPositionAxes);
  positions.push_back_new("axes", JsonValue::Array{"temporal", "height", "width"});
  positions.push_back_new("sections", std::move(sections));
  positions.push_back_new("dtype", f.positions->dtype);
  positions.push_back_new("continuation", "from_grid");
  positions.push_back_new("processor_summaries", JsonValue::Array{*v.inputs.image_grid_thw});

  JsonObject pipeline;
  pipeline.reserve(6);
  pipeline.push_back_new("models", std::move(models));
  pipeline.push_back_new("dataflow", std::move(dataflow));
  pipeline.push_back_new("strategy", composite_stages_value(std::move(stages)));
  pipeline.push_back_new("phases", std::move(phases));
  pipeline.push_back_new("vision", std::move(vision));
  pipeline.push_back_new("positions", std::move(positions));
  return pipeline;
}

// Two image outputs (pixels and grid) are what "packed_image_outputs" names.
bool packs_image_outputs(const JsonObject& preprocessing) {
  // Looks at image.outputs in the synthesized program: outputs ["pixel_values", "image_grid_thw"]
  // counts 2 and returns true; a missing image object, a non-array outputs, or a single entry
  // returns false.
  const JsonValue* image = preprocessing.find("image");
  if (!image || !image->is_object()) return false;
  const JsonValue* outputs = image->as_object().find("outputs");
  return outputs && outputs->is_array() && outputs->as_array().size() >= 2;
}

// The two program capabilities come first, then packed outputs when present, then multi-axis
// positions, and loop-carried state only when the KV pairing produced state pairs.
JsonValue::Array required_capabilities(const Found& f) {
  JsonValue::Array out{"image_preprocessing_program", "position_program"};
  if (packs_image_outputs(f.preprocessing)) out.emplace_back("packed_image_outputs");
  out.emplace_back("multi_axis_positions");
  if (!f.kv.state_pairs.empty()) out.emplace_back("loop_carried_state");
  return out;
}

// Takes Found by non-const reference because it moves f.preprocessing into the tree, so a second
// call would write a moved-from program. It dereferences search.past_present_share_buffer, which
// synthesize_multimodal_metadata has already required.
JsonObject metadata_tree(const GenAiConfig& config, Found& f) {
  const GenAiModel& m = config.model;
  const bool share_buffer = *config.search.past_present_share_buffer;

  JsonObject model;
  model.push_back_new("attention", synthesize_attention_config(config));
  // context_length wins over search.max_length; with neither, the key is left out.
  if (const auto length = m.context_length ? m.context_length : config.search.max_length) {
    model.push_back_new("max_sequence_length", *length);
  }
  if (m.vocab_size) model.push_back_new("vocab_size", *m.vocab_size);

  JsonObject root;
  root.push_back_new("schema_version", "v1");
  root.push_back_new("required_capabilities", required_capabilities(f));
  root.push_back_new("model", std::move(model));
  root.push_back_new("preprocessing", std::move(f.preprocessing));
  root.push_back_new("pipeline", pipeline_value(m, f, share_buffer));
  if (auto generation = synthesize_generation_defaults(config)) root.push_back_new("generation", std::move(*generation));
  if (auto tokens = synthesize_special_tokens(config)) root.push_back_new("tokens", std::move(*tokens));
  // The native KV dtype is written only for a shared buffer whose paired cache dtype is a float
  // name: "float16" with a shared buffer adds it, and "append" mode never does.
  if (share_buffer && is_float_kv_dtype_name(f.kv.cache_dtype)) {
    JsonObject kv_cache;
    kv_cache.push_back_new("native_dtype", f.kv.cache_dtype);
    root.push_back_new("kv_cache", std::move(kv_cache));
  }
  return root;
}

}  // namespace

std::expected<CompatibilityConfig, std::string> read_compatibility_config(const fs::path& path) {
  // The label stays "config.json" whatever the path is.
  return read_json_file<CompatibilityConfig>(path, "config.json");
}

std::expected<ProcessorConfig, std::string> read_processor_config(const fs::path& path) {
  return read_json_file<ProcessorConfig>(path, kProcessorLabel);
}

std::expected<const GraphPort*, std::string> find_graph_input(std::span<const GraphPort> ports, std::string_view name,
                                                              std::string_view label) {
  return find_port(ports, name, label, "input");
}

std::expected<const GraphPort*, std::string> find_graph_output(std::span<const GraphPort> ports,
                                                               std::string_view name, std::string_view label) {
  return find_port(ports, name, label, "output");
}

std::expected<std::optional<metadata::InferenceMetadata>, GenAiConfigError> synthesize_multimodal_metadata_from_dir(
    const fs::path& model_dir, const MultimodalGraphPorts& ports) {
  using Outcome = std::optional<metadata::InferenceMetadata>;
  // Finding no genai_config.json is not an error but "no metadata"; a config that exists and fails
  // to load is an error.
  const auto path = find_genai_config(model_dir);
  if (!path) return Outcome();
  auto config = GenAiConfig::from_file(*path);
  if (!config) return std::unexpected(std::move(config.error()));
  const GenAiModel& m = config->model;
  // An encoder section, or no embedding, vision or speech section, means this is not a multimodal
  // package. A speech-only package passes this gate and then fails below with the missing
  // model.vision.
  if (m.encoder || (!m.embedding && !m.vision && !m.speech)) return Outcome();
  auto metadata = synthesize_multimodal_metadata(*config, model_dir, ports);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  return Outcome(std::move(*metadata));
}

std::expected<metadata::InferenceMetadata, GenAiConfigError> synthesize_multimodal_metadata(
    const GenAiConfig& config, const fs::path& model_dir, const MultimodalGraphPorts& ports) {
  // Checks run in this order and the first failure is returned: sections, filenames, config.json,
  // processor configuration, tensor names, token id and search flag, vision sizes, graph ports,
  // dtypes, positions, KV pairing, image program, optional decoder input_ids, read-back, compile.
  const GenAiModel& m = config.model;
  if (!m.vision) return missing("model.vision");
  if (!m.embedding) return missing("model.embedding");
  const GenAiVision& v = *m.vision;
  const GenAiEmbedding& e = *m.embedding;
  const GenAiDecoder& d = m.decoder;
  if (!is_declared(v.filename)) return missing("model.vision.filename");
  if (!is_declared(e.filename)) return missing("model.embedding.filename");
  if (!is_declared(d.filename)) return missing("model.decoder.filename");
  if (!is_declared(v.config_filename)) return missing("model.vision.config_filename");

  // config.json is always read from the directory root; read_json_file's message becomes the
  // MissingSemantics detail.
  auto compat = read_compatibility_config(model_dir / "config.json");
  if (!compat) return missing(std::move(compat.error()));
  // The processor configuration is read only from inside the package, as
  // every other file a package names.
  const std::string& processor_name = *v.config_filename;
  // A name that leaves the directory and a name holding a NUL byte both get the escaping-path
  // message naming model.vision.config_filename, before any file is opened.
  if (!metadata::stays_in_model_directory(processor_name) || processor_name.find('\0') != std::string::npos) {
    return missing(metadata::escaping_path_message("model.vision.config_filename", processor_name));
  }
  auto processor = read_processor_config(model_dir / processor_name);
  if (!processor) return missing(std::move(processor.error()));

  // Every tensor role must be declared; the table order decides which missing key is reported
  // first. find_ports relies on this loop when it dereferences each name.
  const std::pair<const std::optional<std::string>*, std::string_view> names[] = {
      {&v.inputs.pixel_values, "model.vision.inputs.pixel_values"},
      {&v.inputs.image_grid_thw, "model.vision.inputs.image_grid_thw"},
      {&v.outputs.image_features, "model.vision.outputs.image_features"},
      {&e.inputs.input_ids, "model.embedding.inputs.input_ids"},
      {&e.inputs.image_features, "model.embedding.inputs.image_features"},
      {&e.outputs.inputs_embeds, "model.embedding.outputs.inputs_embeds"},
      {&d.inputs.inputs_embeds, "model.decoder.inputs.inputs_embeds"},
      {&d.inputs.attention_mask, "model.decoder.inputs.attention_mask"},
      {&d.inputs.position_ids, "model.decoder.inputs.position_ids"},
      {&d.outputs.logits, "model.decoder.outputs.logits"},
  };
  for (const auto& [name, key] : names) {
    if (!is_declared(*name)) return missing(std::string(key));
  }
  if (!m.image_token_id) return missing("model.image_token_id");
  if (!config.search.past_present_share_buffer) return missing("search.past_present_share_buffer");
  // value_or(0) makes an absent size and an explicit zero fail the same way.
  if (v.spatial_merge_size.value_or(0) == 0) return missing("model.vision.spatial_merge_size must be greater than zero");
  if (v.patch_size.value_or(0) == 0) return missing("model.vision.patch_size must be greater than zero");

  // Found is filled step by step (ports, sections, KV pairing, preprocessing), and metadata_tree
  // reads all of it, so none of these steps may be skipped.
  Found f;
  if (auto ok = find_ports(m, ports, f); !ok) return missing(std::move(ok.error()));
  // These are the two dataflow edges pipeline_value writes: vision output into embedding input,
  // then embedding output into decoder input.
  if (auto ok = check_dtype_agreement(*f.vision_features, *f.embedding_features, "vision image-features dataflow");
      !ok) {
    return missing(std::move(ok.error()));
  }
  if (auto ok = check_dtype_agreement(*f.embedding_embeds, *f.decoder_embeds, "embedding-to-decoder dataflow"); !ok) {
    return missing(std::move(ok.error()));
  }
  auto sections = position_sections(*f.positions, *compat);
  if (!sections) return missing(std::move(sections.error()));
  f.sections = std::move(*sections);
  auto kv = pair_kv_cache_ports(d, ports.decoder.inputs, ports.decoder.outputs);
  // The pairing error is already a GenAiConfigError and passes through unwrapped.
  if (!kv) return std::unexpected(std::move(kv.error()));
  f.kv = std::move(*kv);
  auto program = synthesize_image_program(processor->processor.transforms, v, *f.pixel, *f.grid);
  if (!program) return missing(std::move(program.error()));
  f.preprocessing = std::move(*program);
  // Decoder input_ids is optional for this package; only when it is declared must the decoder
  // graph have it.
  if (d.inputs.input_ids) {
    if (auto ok = find_graph_input(ports.decoder.inputs, *d.inputs.input_ids, "decoder"); !ok) {
      return missing(std::move(ok.error()));
    }
  }
  // The built tree is read back through the same readers as a metadata file, and a reader failure
  // is reported as Parse.
  auto metadata = deserialize_inference_metadata_from_value(metadata_tree(config, f));
  if (!metadata) return std::unexpected(GenAiConfigError::parse(metadata.error().to_string()));
  if (!metadata->preprocessing || !metadata->preprocessing->image) {
    return missing("synthesized typed image preprocessing program");
  }
  // Shape errors from the pixel port's name and dims pass through unchanged.
  auto shape = vision_input_shape(f.pixel->name, f.pixel->dims);
  if (!shape) return std::unexpected(std::move(shape.error()));
  // Compiled only to prove the program runs against the pixel input.
  if (auto compiled = preprocess::ImagePreprocessor::create(*shape, *metadata->preprocessing->image); !compiled) {
    return missing(fmt::format("synthesized image preprocessing program is not executable by ImagePreprocessor: {}",
                               compiled.error().to_string()));
  }
  return std::move(*metadata);
}

}  // namespace sabrel::genai
