// The golden inference metadata document (golden/inference_metadata.json) and
// the values it must read into, shared by the tests of every reader of the
// records (JSON text, in-memory values). Test-only helpers.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "inference-metadata/inference_metadata.h"
#include "lib/json/value.h"

namespace sabrel::metadata::golden {

using json::JsonValue;
using json::schema::Kind;
using json::schema::TypeDesc;

// The path is fixed when the test is compiled, from `SABREL_SOURCE_DIR`. If the file cannot be
// opened, nothing is copied, the result is an empty string, and the golden tests then fail at
// parsing rather than here.
inline std::string golden_text() {
  std::ifstream in(SABREL_SOURCE_DIR "/inference-metadata/tests/golden/inference_metadata.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Rewrites every record object of a document into its array form: the field
// values in declaration order, null for an absent optional field, trailing
// absent fields left out where the array form lets them be.
inline JsonValue to_array_form(const JsonValue& v, const TypeDesc& t) {
  // Wrappers are looked through, containers are rebuilt element by element, and records become
  // arrays. Any other kind is returned exactly as given.
  switch (t.kind) {
    case Kind::Optional:
      // A null stays null, because an absent optional is written as null in both forms. Any other
      // value is converted as the optional's element type.
      return v.is_null() ? v : to_array_form(v, *t.element);
    case Kind::Boxed:
      // A box adds no level in JSON, so the value is converted as the boxed type.
      return to_array_form(v, *t.element);
    case Kind::List: {
      JsonValue::Array out;
      for (const auto& e : v.as_array()) out.push_back(to_array_form(e, *t.element));
      return out;
    }
    // Keys are kept as they are, and only the values change form.
    case Kind::Map: {
      json::JsonObject out;
      for (const auto& [k, e] : v.as_object()) out.insert_or_assign(k, to_array_form(e, *t.element));
      return out;
    }
    case Kind::Record: {
      const auto& rd = *t.record;
      // Holds one slot per declared field, so the output can follow declaration order whatever
      // order the object's keys come in. Keys that name no field (`field_from_str` below zero) are
      // dropped.
      std::vector<const JsonValue*> given(rd.fields.size(), nullptr);
      for (const auto& [k, e] : v.as_object()) {
        const int i = rd.field_from_str(k);
        if (i >= 0) given[static_cast<size_t>(i)] = &e;
      }
      size_t n = given.size();
      while (n > 0 && !given[n - 1] && rd.array_default(n - 1)) --n;
      JsonValue::Array out;
      for (size_t i = 0; i < n; ++i) {
        const auto& f = rd.fields[i];
        if (given[i]) {
          out.push_back(to_array_form(*given[i], *f.type));
        } else {
          // A required field missing from the document is reported as a test failure naming
          // `record.field`. Null is still pushed so the rest of the document is converted.
          EXPECT_EQ(f.type->kind, Kind::Optional) << "the document must give " << rd.name << "." << f.name;
          out.push_back(JsonValue());
        }
      }
      return out;
    }
    default:
      return v;
  }
}

// The value `model.io` must read into. Each name differs from every other, so a value read into
// the wrong member would not compare equal.
inline ModelIoSpec expected_decoder_io() {
  ModelIoSpec io;
  io.sequence_source = SequenceInputKind::InputsEmbeds;
  io.kv_ownership = KvOwnership::Shared;
  io.token_input = "input_ids";
  io.inputs_embeds_input = "inputs_embeds";
  io.attention_mask_input = "attention_mask";
  io.position_ids_input = "position_ids";
  io.logits_output = "logits";
  io.hidden_output = "hidden_states";
  io.kv_inputs = std::vector<std::string>{"past.0.key", "past.0.value"};
  io.kv_outputs = std::vector<std::string>{"present.0.key", "present.0.value"};
  io.encoder_hidden_states_input = "encoder_hidden_states";
  io.cross_kv_inputs = std::vector<std::string>{"cross.0.key"};
  io.cross_kv_outputs = std::vector<std::string>{"cross_out.0.key"};
  io.kv_update = "append";
  io.state_pairs = std::vector<LoopStatePair>{{"state_in", "state_out", "zeros", "replace"}};
  // The absent-input shape mixes fixed dimensions (1 and 0) with a symbolic one (`patches`).
  // `audio` below gives an empty shape, so both the filled and the empty list are read.
  io.optional_inputs["pixel_values"] = OptionalInputSpec{
      "image", AbsentInputSpec{AbsentInputKind::Zeros,
                               {{Representation::Fixed{1}}, {Representation::Symbol{"patches"}},
                                {Representation::Fixed{0}}}}};
  io.optional_inputs["audio"] = OptionalInputSpec{"audio", AbsentInputSpec{AbsentInputKind::Zeros, {}}};
  return io;
}

// The `model` section. Its `io` is the decoder binding above, so a difference there shows up in
// both comparisons.
inline ModelCapabilities expected_model() {
  ModelCapabilities m;
  m.attention = AttentionConfig{"group_query_attention", 2, 14, 64, 4096, 4,
                                KeySequenceLengthsSpec{SequenceLengthScalarBroadcast::UnitBatch}, "full"};
  m.max_sequence_length = 32768;
  m.vocab_size = 151936;
  m.speculative = SpeculativeModelInfo{true, 3};
  m.runtime_configurable = RuntimeConfigurable{RuntimeKvConfig{{"float16", "int8"}}, true, false,
                                               ChunkedPrefillConfig{512}};
  m.io = expected_decoder_io();
  m.mixture_of_experts = MixtureOfExpertsSpec{
      "fused", 64, 2, 6, 1408, 2816, "silu", MoERouterSpec{"softmax", "topk", true, 2.5f, 8, 3, "max"}};
  return m;
}

inline PipelineSpec expected_pipeline() {
  PipelineSpec p;
  p.models["vision"] = PipelineComponentSpec{"vision.onnx", "vision_encoder", "gpu", std::nullopt, std::nullopt};
  // The pipeline's decoder binding sets only two names and leaves the rest at their defaults. This
  // differs from `expected_decoder_io`, where the names are filled in.
  ModelIoSpec decoder_io;
  decoder_io.token_input = "input_ids";
  decoder_io.logits_output = "logits";
  p.models["decoder"] = PipelineComponentSpec{"decoder.onnx", "decoder", std::nullopt, "tokenizer.json", decoder_io};
  p.dataflow = {DataflowEdge{"vision.image_features", "decoder.image_features", "float32", false}};

  PipelineStrategy& s = p.strategy;
  // A composite strategy whose stages each hold a whole nested `PipelineStrategy` in a box. The
  // top level also sets the fields of the other kinds, and the golden document carries them all at
  // once.
  s.kind = StrategyKind{StrategyKind::Kind::Composite, {}};
  s.decoder = "decoder";
  s.max_tokens = 256;
  // Stop conditions are raw JSON values. A null, a string and a number each read through
  // unchanged.
  s.stop_conditions = std::vector<JsonValue>{JsonValue(), JsonValue("eos"), JsonValue(7)};
  s.kv_cache = json::JsonObject{{"paged", true}};
  s.speculative = JsonValue(false);
  s.model = "vision";
  s.batching = JsonValue("none");
  s.denoiser = "unet";
  s.scheduler = "ddim";
  s.num_steps = 2;
  s.timestep_input = "timestep";
  s.timesteps = std::vector<float>{999.0f, 500.5f};
  s.start_step = 0;
  s.scheduler_config = SchedulerSpec{"ddim", 1000, 0.00085f, 0.012f, "scaled_linear", "epsilon", -1, 1.0f, 32,
                                     "low_confidence", false, true};
  s.cfg_conditioning_input = "encoder_hidden_states";
  s.guidance_scale = 7.5f;
  s.state = json::JsonObject{{"seed", 42}};
  PipelineStrategy encode;
  encode.kind = StrategyKind{StrategyKind::Kind::SinglePass, {}};
  encode.model = "vision";
  PipelineStrategy decode;
  decode.kind = StrategyKind{StrategyKind::Kind::Autoregressive, {}};
  decode.decoder = "decoder";
  // Stage order is kept: `encode` runs on the prompt only, and `decode` runs on every step.
  s.stages = {PipelineStrategyStage{"encode", base::Box<PipelineStrategy>(encode), RunOn{RunOn::Kind::PromptOnly, {}}},
              PipelineStrategyStage{"decode", base::Box<PipelineStrategy>(decode), RunOn{RunOn::Kind::EveryStep, {}}}};
  s.outer = "talker";
  s.inner = "code_predictor";
  s.num_code_groups = 16;
  s.pre_embedder = PreEmbedderSpec{"embedder", "codes", "text"};
  s.prefill_embedder = PrefillEmbedderSpec{"prefill", "prompt", "prefill_embeds", "trailing"};

  p.phases["vision"] = PhaseConfig{RunOn{RunOn::Kind::PromptOnly, {}}, "image"};
  p.phases["decoder"] = PhaseConfig{RunOn{RunOn::Kind::EveryStep, {}}, std::nullopt};
  p.vision = PipelineVisionConfig{151655,           256,  151656,       "from_grid",      "image_grid_thw", 1, true,
                                  "sequential",     "image_grid_thw", -5,   12,           "append"};
  p.positions = PositionProgram{"position_ids",
                                3,
                                3,
                                "mrope",
                                std::vector<std::string>{"t", "h", "w"},
                                std::vector<uint64_t>{16, 24, 24},
                                "int64",
                                "carry_max",
                                std::vector<std::string>{"image_grid_thw"}};
  return p;
}

// Sets the Eagle3 fields and the MTP fields together in one description. `ReadsInObjectForm` shows
// the reader takes them together, whatever `proposal_type` says.
inline SpeculatorConfig expected_speculator() {
  SpeculatorConfig c;
  c.proposal_type = ProposalMethod{ProposalMethod::Kind::Eagle3, {}};
  c.num_speculative_tokens = 6;
  c.verifier = SpeculatorVerifier{"Qwen/Qwen2.5-7B", {"Qwen2ForCausalLM"}};
  c.model = "eagle3.onnx";
  ModelIoSpec io;
  io.sequence_source = SequenceInputKind::TokenIds;
  io.kv_ownership = KvOwnership::Owned;
  c.io = io;
  c.backbone_hidden_size = 3584;
  c.vocab_size = 152064;
  c.projected_state_output = "projected";
  c.logits_output = "draft_logits";
  c.input_embedding = "model.embed_tokens.weight";
  // One shared-KV group whose layer list `{0, 1, 1}` repeats a layer. The list is read as given.
  c.shared_kv = {SharedKvGroup{"g0", {0, 1, 1}, "k0", "v0", "past.0.key", "past.0.value"}};
  c.target_hidden_output = "hidden_states";
  c.target_hidden_layout = MtpHiddenLayout::BSHC;
  c.target_hidden_size = 3584;
  c.hc_mult = 4;
  c.mtp_hidden_output = "mtp_hidden";
  c.mtp_state_output = "mtp_state";
  c.kv_mode = MtpKvMode::AcceptedPrefix;
  c.embedding = MtpTargetInitializer{MtpWeightSource::TargetInitializer, "embed_tokens"};
  c.lm_head = MtpTargetInitializer{MtpWeightSource::TargetInitializer, "lm_head.weight"};
  return c;
}

// Six transforms in the order the program runs them. Each `ImageTransform` sets only the fields
// its `op` uses, and the rest stay absent.
inline PreprocessingSpec expected_preprocessing() {
  ImagePreprocessingProgram program;
  ImageTransform decode;
  decode.op = "decode_rgb";
  decode.outputs = std::vector<std::string>{"rgb"};
  ImageTransform resize;
  resize.op = "resize";
  resize.inputs = std::vector<std::string>{"rgb"};
  resize.outputs = std::vector<std::string>{"resized"};
  resize.size = ImageSizeSpec{ImageSizeSpec::Dimensions{448, 448}};
  resize.mode = "fit";
  resize.interpolation = "bicubic";
  resize.min_pixels = 3136;
  resize.max_pixels = 12845056;
  resize.size_multiple = 28;
  resize.max_patches = 1024;
  resize.pooling_kernel_size = 2;
  ImageTransform tile;
  tile.op = "tile";
  tile.size = ImageSizeSpec{448u};
  tile.tile_size = 448;
  tile.max_tiles = 12;
  tile.include_thumbnail = true;
  tile.thumbnail_order = "append";
  tile.thumbnail_interpolation = "bilinear";
  tile.canvas_pad_value = 0.5;
  ImageTransform rescale;
  rescale.op = "rescale";
  rescale.scale = 0.00392156862745098;
  ImageTransform normalize;
  normalize.op = "normalize";
  normalize.mean = std::vector<float>{0.48145466f, 0.4578275f, 0.40821073f};
  normalize.std_ = std::vector<float>{0.26862954f, 0.26130258f, 1.0f};
  ImageTransform patchify;
  patchify.op = "patchify";
  patchify.mask_patch_size = 32;
  patchify.patch_size = 14;
  patchify.temporal_patch_size = 2;
  patchify.merge_size = 2;
  patchify.channel_order = "rgb";
  patchify.coordinate_order = "thw";
  patchify.flatten = true;
  patchify.pad_value = -1.5;
  patchify.target_length = 576;
  program.transforms = {decode, resize, tile, rescale, normalize, patchify};
  // The second output leaves its last two optionals empty, which the array form writes as nulls.
  program.outputs = {ImageOutputBinding{"patches", "pixel_values", "pixels", "float32", 0.0, false},
                     ImageOutputBinding{std::nullopt, "image_grid_thw", "grid_dimensions", "int64", std::nullopt,
                                        std::nullopt}};
  return PreprocessingSpec{program};
}

inline InferenceMetadata expected_document() {
  InferenceMetadata m;
  m.schema_version = "1.0";
  m.required_capabilities = {"kv_cache", "image_input"};
  m.model = expected_model();
  // The key component overrides precision for layers 0 and 1. The value component has no
  // overrides, so that optional list stays empty.
  KvComponentTolerance key{"int8", std::vector<LayerPrecisionOverride>{{{0, 1}, "float16"}}, "channel"};
  KvComponentTolerance value{"fp8_e4m3", std::nullopt, "token"};
  // The layer list includes a negative entry and a repeated 23. Both are read as given.
  m.kv_cache = KvCacheSpec{"float16", KvQuantTolerance{key, value}, std::vector<int32_t>{0, -1, 23, 23},
                           KvCacheOperations{true, "inherit", false}};
  m.quantization = QuantizationIntent{
      "int4", std::vector<QuantizationOverride>{{std::vector<int32_t>{0, 23}, "attention", "int8"},
                                                {std::nullopt, std::nullopt, "float16"}}};
  m.pipeline = expected_pipeline();
  m.strategy = StrategySpec{"draft_verify",
                            DraftConfig{"draft_model", "draft", 4, "3",
                                        json::JsonObject{{"n", 3}, {"min", JsonValue::Array{1, 2}}}},
                            VerifyConfig{"tree", "target"},
                            "typical",
                            5,
                            "chain",
                            PerformanceHints{1.0f, 4}};
  m.speculator_config = expected_speculator();
  m.structured_output = StructuredOutputSpec{std::vector<std::string>{"json", "regex"}, "json",
                                             std::vector<std::string>{"</json>"}};
  m.hardware_requirements = HardwareRequirements{16.0f, std::vector<std::string>{"float16"},
                                                 std::vector<std::string>{"bfloat16", "fp8"}, 12.5f, true, 1};
  m.generation = GenerationDefaults{true, 0.7f, 20, 0.8f, 1.05f, 1, 1, 0, 2048, 1.0f, 0, 0.5f, false};
  m.tokens = SpecialTokens{151643, 151643, std::vector<int64_t>{151645, 151643}, -1, 0, 151655, 151656, 151652};
  m.preprocessing = expected_preprocessing();
  return m;
}

}  // namespace sabrel::metadata::golden
