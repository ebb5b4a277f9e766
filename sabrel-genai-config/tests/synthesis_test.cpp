// Inference metadata synthesized from genai_config.json: the decoder's IO
// roles, the builders of the tree, and each package shape compared with the
// metadata it must read back as.
#include "sabrel-genai-config/synthesis.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/json/reader.h"
#include "lib/json/writer.h"
#include "sabrel-genai-config/decoder_io.h"

namespace sabrel::genai {
namespace {

using namespace sabrel::metadata;
using json::JsonObject;
using json::JsonValue;

// A config that fails to parse is reported as a non-fatal failure naming the text, and an empty
// GenAiConfig comes back so the test can continue.
GenAiConfig config(std::string_view text) {
  auto v = GenAiConfig::from_json(text);
  EXPECT_TRUE(v) << text << ": " << v.error().to_string();
  return v ? std::move(*v) : GenAiConfig{};
}

// Any text that is not a JSON object yields an empty JsonObject after the failure is recorded.
JsonObject object(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? std::move(v->as_object()) : JsonObject{};
}

// The IO object written for a decoder section, as compact JSON (member order shows).
std::string io_text(std::string_view model, bool with_encoder = false, const ComponentGraphPorts* ports = nullptr) {
  // Each caller passes only the model section, which is wrapped here as {"model": ...}. An error
  // yields "", so the comparison that follows fails and shows the difference.
  auto io = synthesize_decoder_io(config(R"({"model": )" + std::string(model) + "}"), with_encoder, ports);
  EXPECT_TRUE(io) << io.error().to_string();
  return io ? json::write(JsonValue(std::move(*io))) : "";
}

using Dims = std::vector<std::optional<uint64_t>>;

// A decoder export with two layers of float16 KV and one conv state.
ComponentGraphPorts export_ports() {
  // The KV tensors share one shape in which the first and third dimensions are unknown.
  const Dims kv = {std::nullopt, 2, std::nullopt, 16};
  const Dims ids = {std::nullopt, std::nullopt};
  ComponentGraphPorts p;
  // The conv state pair does not match the layer-name patterns, so it can only appear as a state
  // pair when ports are given.
  p.inputs = {{"input_ids", "int64", ids},
              {"attention_mask", "int64", ids},
              {"past_key_values.0.key", "float16", kv},
              {"past_key_values.0.value", "float16", kv},
              {"past_key_values.1.key", "float16", kv},
              {"past_key_values.1.value", "float16", kv},
              {"past_key_values.conv.0", "float16", {1, 8}}};
  // Logits are float32 while every KV and state tensor is float16.
  p.outputs = {{"logits", "float32", {std::nullopt, std::nullopt, 64}},
               {"present.0.key", "float16", kv},
               {"present.0.value", "float16", kv},
               {"present.1.key", "float16", kv},
               {"present.1.value", "float16", kv},
               {"present.conv.0", "float16", {1, 8}}};
  return p;
}

// All four per-layer patterns are declared, and %d is replaced by the layer index.
constexpr std::string_view kDeclaredPatterns = R"({"decoder": {"num_hidden_layers": 2, "inputs": {
    "past_key_names": "past_key_values.%d.key", "past_value_names": "past_key_values.%d.value"},
    "outputs": {"present_key_names": "present.%d.key", "present_value_names": "present.%d.value"}}})";

TEST(DecoderIo, RolesFromDeclarationsPatternsAndPorts) {
  struct Case {
    std::string_view what;
    std::string text;
    std::string_view expected;
  };
  // Ports for the pairing cases, one copy as exported and one whose inputs all carry a prefix.
  const ComponentGraphPorts ports = export_ports();
  // Only the inputs are renamed, so no input keeps a name matching an output; the outputs are
  // unchanged.
  ComponentGraphPorts unmatched = ports;
  for (auto& p : unmatched.inputs) p.name = "renamed." + p.name;
  // The cases show several rules. token_input and logits_output fall back to input_ids and logits,
  // but declaring only inputs_embeds drops the token input. KV lists need a nonzero layer count.
  // Each missing pattern falls back on its own, and past_names gives one input per layer. State
  // pairs appear only with ports and all four patterns, and unmatched ports drop them without
  // error. Cross names need the encoder flag and both decoder patterns, and are interleaved key
  // then value per layer.
  const Case cases[] = {
      {"nothing declared", io_text(R"({"decoder": {}})"), R"({"token_input":"input_ids","logits_output":"logits"})"},
      {"ids and embeddings", io_text(R"({"decoder": {"inputs": {"inputs_embeds": "emb", "input_ids": "ids",
                                                     "position_ids": "pos", "attention_mask": "mask"},
                                          "outputs": {"logits": "out"}}})"),
       R"({"token_input":"ids","inputs_embeds_input":"emb","attention_mask_input":"mask","position_ids_input":"pos","logits_output":"out"})"},
      {"embeddings only", io_text(R"({"decoder": {"inputs": {"inputs_embeds": "emb"}}})"),
       R"({"inputs_embeds_input":"emb","logits_output":"logits"})"},
      {"default patterns", io_text(R"({"decoder": {"num_hidden_layers": 2}})"),
       R"({"token_input":"input_ids","logits_output":"logits","kv_inputs":["past_key_values.0.key","past_key_values.0.value","past_key_values.1.key","past_key_values.1.value"],"kv_outputs":["present.0.key","present.0.value","present.1.key","present.1.value"]})"},
      {"no layers", io_text(R"({"decoder": {"num_hidden_layers": 0, "inputs": {"past_key_names": "k.%d"}}})"),
       R"({"token_input":"input_ids","logits_output":"logits"})"},
      {"combined past pattern", io_text(R"({"decoder": {"num_hidden_layers": 2, "inputs": {"past_names": "past_%d"}}})"),
       R"({"token_input":"input_ids","logits_output":"logits","kv_inputs":["past_0","past_1"],"kv_outputs":["present.0.key","present.0.value","present.1.key","present.1.value"]})"},
      {"one key pattern", io_text(R"({"decoder": {"num_hidden_layers": 1, "inputs": {"past_key_names": "k.%d"}}})"),
       R"({"token_input":"input_ids","logits_output":"logits","kv_inputs":["k.0","past_key_values.0.value"],"kv_outputs":["present.0.key","present.0.value"]})"},
      {"paired with ports", io_text(kDeclaredPatterns, false, &ports),
       R"({"token_input":"input_ids","logits_output":"logits","kv_inputs":["past_key_values.0.key","past_key_values.0.value","past_key_values.1.key","past_key_values.1.value"],"kv_outputs":["present.0.key","present.0.value","present.1.key","present.1.value"],"state_pairs":[{"input":"past_key_values.conv.0","output":"present.conv.0","init":"zeros","update":"replace"}]})"},
      {"same package without ports", io_text(kDeclaredPatterns),
       R"({"token_input":"input_ids","logits_output":"logits","kv_inputs":["past_key_values.0.key","past_key_values.0.value","past_key_values.1.key","past_key_values.1.value"],"kv_outputs":["present.0.key","present.0.value","present.1.key","present.1.value"]})"},
      {"pairing fails silently", io_text(kDeclaredPatterns, false, &unmatched),
       R"({"token_input":"input_ids","logits_output":"logits","kv_inputs":["past_key_values.0.key","past_key_values.0.value","past_key_values.1.key","past_key_values.1.value"],"kv_outputs":["present.0.key","present.0.value","present.1.key","present.1.value"]})"},
      {"pairing not tried without all patterns",
       io_text(R"({"decoder": {"num_hidden_layers": 1, "inputs": {"past_key_names": "past_key_values.%d.key",
                   "past_value_names": "past_key_values.%d.value"}, "outputs": {"present_key_names": "p.%d.k"}}})",
               false, &ports),
       R"({"token_input":"input_ids","logits_output":"logits","kv_inputs":["past_key_values.0.key","past_key_values.0.value"],"kv_outputs":["p.0.k","present.0.value"]})"},
      {"decoder-side cross patterns",
       io_text(R"({"decoder": {"num_hidden_layers": 2, "inputs": {"cross_past_key_names": "ck.%d",
                   "cross_past_value_names": "cv.%d"}}, "encoder": {}})",
               true),
       R"({"token_input":"input_ids","logits_output":"logits","kv_inputs":["past_key_values.0.key","past_key_values.0.value","past_key_values.1.key","past_key_values.1.value"],"kv_outputs":["present.0.key","present.0.value","present.1.key","present.1.value"],"encoder_hidden_states_input":"encoder_hidden_states","cross_kv_inputs":["ck.0","cv.0","ck.1","cv.1"]})"},
      {"both sides of cross attention",
       io_text(R"({"decoder": {"num_hidden_layers": 1, "inputs": {"cross_past_key_names": "ck.%d",
                   "cross_past_value_names": "cv.%d", "encoder_hidden_states": "enc"}},
                   "encoder": {"outputs": {"cross_present_key_names": "ek.%d", "cross_present_value_names": "ev.%d"}}})",
               true),
       R"({"token_input":"input_ids","logits_output":"logits","kv_inputs":["past_key_values.0.key","past_key_values.0.value"],"kv_outputs":["present.0.key","present.0.value"],"encoder_hidden_states_input":"enc","cross_kv_inputs":["ck.0","cv.0"],"cross_kv_outputs":["ek.0","ev.0"]})"},
      {"one cross pattern per side",
       io_text(R"({"decoder": {"inputs": {"cross_past_key_names": "ck.%d"}},
                   "encoder": {"outputs": {"cross_present_value_names": "ev.%d"}}})",
               true),
       R"({"token_input":"input_ids","logits_output":"logits"})"},
      {"cross patterns without encoder flag",
       io_text(R"({"decoder": {"num_hidden_layers": 1, "inputs": {"cross_past_key_names": "ck.%d",
                   "cross_past_value_names": "cv.%d"}}})"),
       R"({"token_input":"input_ids","logits_output":"logits","kv_inputs":["past_key_values.0.key","past_key_values.0.value"],"kv_outputs":["present.0.key","present.0.value"]})"},
  };
  // The compact JSON is compared as text, so both member order and values are checked, and `what`
  // names the failing case.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.what;

  // Twelve cross names for six layers.
  const std::string six = io_text(R"({"decoder": {"num_hidden_layers": 6, "inputs": {"cross_past_key_names": "k%d",
                                     "cross_past_value_names": "v%d"}}, "encoder": {}})",
                                  true);
  // Six layers yield twelve cross inputs in the order k0, v0, k1, v1, and so on.
  EXPECT_NE(six.find(R"("cross_kv_inputs":["k0","v0","k1","v1","k2","v2","k3","v3","k4","v4","k5","v5"])"),
            std::string::npos);
}

TEST(DecoderIo, AnAbsurdLayerCountIsRefusedNotExpanded) {
  // Above 65536 layers the count is an error rather than a list of generated names.
  auto huge = synthesize_decoder_io(config(R"({"model": {"decoder": {"num_hidden_layers": 1000000000000}}})"), false,
                                    nullptr);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().to_string(),
            "failed to parse genai_config.json: model.decoder.num_hidden_layers 1000000000000 exceeds the 65536 layers "
            "whose tensor names can be generated");
  // Pairing with the graph's ports does not need the count.
  const ComponentGraphPorts ports = export_ports();
  std::string text(kDeclaredPatterns);
  // The count 22 is the length of "num_hidden_layers": 2, quotes included: 19 for the quoted key
  // plus 3 for ": 2". Only the layer count changes from kDeclaredPatterns.
  text.replace(text.find("\"num_hidden_layers\": 2"), 22, "\"num_hidden_layers\": 1000000000000");
  EXPECT_TRUE(synthesize_decoder_io(config(R"({"model": )" + text + "}"), false, &ports));
  // Exactly 65536 is still accepted, so the limit is inclusive.
  EXPECT_TRUE(synthesize_decoder_io(config(R"({"model": {"decoder": {"num_hidden_layers": 65536}}})"), false, nullptr));
}

TEST(SynthesisBuilders, AttentionTokensGenerationAndFloats) {
  struct Attention {
    std::string_view decoder;
    std::string_view expected;
  };
  // With 32 heads and 8 KV heads the type is grouped-query, and with 32 and 32 it still is. Once
  // KV heads exceed heads, are 0, or the head count is missing, the type falls back to multi-head
  // with no key_sequence_lengths. head_dim is written only when head_size is declared.
  const Attention attention[] = {
      {R"({"num_attention_heads": 32, "num_key_value_heads": 8, "head_size": 128})",
       R"({"type":"group_query_attention","num_kv_heads":8,"num_attention_heads":32,"head_dim":128,"key_sequence_lengths":{"scalar_broadcast":"unit_batch"}})"},
      {R"({"num_attention_heads": 32, "num_key_value_heads": 32})",
       R"({"type":"group_query_attention","num_kv_heads":32,"num_attention_heads":32,"key_sequence_lengths":{"scalar_broadcast":"unit_batch"}})"},
      {R"({"num_attention_heads": 8, "num_key_value_heads": 32})",
       R"({"type":"multi_head_attention","num_kv_heads":32,"num_attention_heads":8})"},
      {R"({"num_attention_heads": 32, "num_key_value_heads": 0})",
       R"({"type":"multi_head_attention","num_kv_heads":0,"num_attention_heads":32})"},
      {R"({"num_key_value_heads": 8})", R"({"type":"multi_head_attention","num_kv_heads":8})"},
      {"{}", R"({"type":"multi_head_attention"})"},
  };
  for (const auto& a : attention) {
    // Each decoder section is wrapped in a full config before synthesis.
    const auto c = config(R"({"model": {"decoder": )" + std::string(a.decoder) + "}}");
    EXPECT_EQ(json::write(JsonValue(synthesize_attention_config(c))), a.expected) << a.decoder;
  }

  // A config with no token ids yields no tokens object, but an empty eos list still yields one
  // with that empty list.
  EXPECT_FALSE(synthesize_special_tokens(config(R"({"model": {"decoder": {}}})")));
  EXPECT_EQ(synthesize_special_tokens(config(R"({"model": {"decoder": {}, "eos_token_id": []}})")),
            object(R"({"eos_token_id": []})"));
  // A scalar eos is wrapped in a one-element list, and a pad id of -1 is kept as declared.
  EXPECT_EQ(synthesize_special_tokens(config(R"({"model": {"decoder": {}, "vision_start_token_id": 9,
      "eos_token_id": 2, "pad_token_id": -1, "bos_token_id": 1, "sep_token_id": 3, "decoder_start_token_id": 4,
      "image_token_id": 5, "video_token_id": 6}})")),
            object(R"({"pad_token_id": -1, "bos_token_id": 1, "eos_token_id": [2], "sep_token_id": 3,
                       "decoder_start_token_id": 4, "image_token_id": 5, "video_token_id": 6,
                       "vision_start_token_id": 9})"));

  // Search settings other than generation fields, such as past_present_share_buffer, do not create
  // generation defaults.
  EXPECT_FALSE(synthesize_generation_defaults(config(R"({"model": {"decoder": {}}, "search": {"past_present_share_buffer": true}})")));
  const auto generation = synthesize_generation_defaults(config(R"({"model": {"decoder": {}}, "search": {
      "early_stopping": true, "temperature": 0.7, "max_length": 2048, "top_k": 5, "do_sample": true}})"));
  ASSERT_TRUE(generation);
  // The temperature 0.7 is stored as a float and widened when written, hence 0.699999988079071.
  EXPECT_EQ(json::write(JsonValue(*generation)),
            R"({"do_sample":true,"temperature":0.699999988079071,"top_k":5,"max_length":2048,"early_stopping":true})");

  JsonObject floats;
  // An absent value is skipped, infinity is written as null, and a second insert under the same
  // key replaces the first, so c ends as 0.25.
  insert_optional_float(floats, "a", std::nullopt);
  insert_optional_float(floats, "b", std::numeric_limits<float>::infinity());
  insert_optional_float(floats, "c", 0.5f);
  insert_optional_float(floats, "c", 0.25f);
  EXPECT_EQ(json::write(JsonValue(floats)), R"({"b":null,"c":0.25})");

  // With no encoder, the composite holds only the every-step decode stage over the component named
  // decoder.
  EXPECT_EQ(json::write(JsonValue(composite_strategy_value(std::nullopt))),
            R"({"kind":"composite","stages":[{"name":"decode","run_on":"every_step","strategy":{"kind":"autoregressive","decoder":"decoder"}}]})");
  EXPECT_EQ(json::write(JsonValue(component_spec_value("a.onnx", "encoder", object(R"({"token_input": "ids"})")))),
            R"({"filename":"a.onnx","type":"encoder","io":{"token_input":"ids"}})");

  // Accepted spellings vary in case and include half- and bfloat-precision aliases.
  for (std::string_view yes : {"FP16", "Half", "BFloat16", "fp32", "float", "float32", "bf16", "float16"}) {
    EXPECT_TRUE(is_float_kv_dtype_name(yes)) << yes;
  }
  // float64, fp8 and integer types are refused, as are the empty name and a name with a trailing
  // space.
  for (std::string_view no : {"int8", "float64", "", "fp8", "float16 "}) EXPECT_FALSE(is_float_kv_dtype_name(no)) << no;
}

// float16 is the default KV element type, and no ports are passed unless a test supplies them.
std::expected<InferenceMetadata, GenAiConfigError> synthesize(std::string_view text,
                                                              const std::optional<std::string>& kv_dtype = "float16",
                                                              const ComponentGraphPorts* ports = nullptr) {
  return synthesize_language_model_metadata(config(text), kv_dtype, ports);
}

// The metadata, or an empty InferenceMetadata after a recorded failure.
InferenceMetadata synthesized(std::string_view text, const std::optional<std::string>& kv_dtype = "float16",
                              const ComponentGraphPorts* ports = nullptr) {
  auto m = synthesize(text, kv_dtype, ports);
  EXPECT_TRUE(m) << m.error().to_string();
  return m ? std::move(*m) : InferenceMetadata{};
}

// The decoder IO that synthesis writes when nothing is declared, with an optional logits name.
ModelIoSpec plain_io(std::string logits = "logits") {
  ModelIoSpec io;
  io.token_input = "input_ids";
  io.logits_output = std::move(logits);
  return io;
}

PipelineStrategy strategy_of(StrategyKind::Kind kind, std::optional<std::string> decoder,
                             std::optional<std::string> model = std::nullopt) {
  PipelineStrategy s;
  s.kind = StrategyKind{kind, {}};
  s.decoder = std::move(decoder);
  s.model = std::move(model);
  return s;
}

// An encoder adds a prompt-only, single-pass stage over that model, placed before the
// autoregressive decode stage that runs every step.
PipelineStrategy composite(std::optional<std::string> encoder) {
  PipelineStrategy s = strategy_of(StrategyKind::Kind::Composite, std::nullopt);
  if (encoder) {
    s.stages.push_back(PipelineStrategyStage{
        "encode", base::Box<PipelineStrategy>(strategy_of(StrategyKind::Kind::SinglePass, std::nullopt, *encoder)),
        RunOn{RunOn::Kind::PromptOnly, {}}});
  }
  s.stages.push_back(PipelineStrategyStage{
      "decode", base::Box<PipelineStrategy>(strategy_of(StrategyKind::Kind::Autoregressive, "decoder")),
      RunOn{RunOn::Kind::EveryStep, {}}});
  return s;
}

// Phases set only when the component runs, with the second field left unset.
PhaseConfig phase(RunOn::Kind run_on) { return PhaseConfig{RunOn{run_on, {}}, std::nullopt}; }

TEST(Synthesis, DecoderOnlyPackage) {
  // A bare decoder section gives the schema version, untyped-count multi-head attention and
  // default IO, with no generation, tokens or KV cache.
  const InferenceMetadata minimal = synthesized(R"({"model": {"decoder": {}}})");
  InferenceMetadata expected;
  expected.schema_version = "v1";
  expected.model = ModelCapabilities{};
  expected.model->attention = AttentionConfig{"multi_head_attention", {}, {}, {}, {}, {}, {}, {}};
  expected.model->io = plain_io();
  EXPECT_EQ(minimal, expected);

  const ComponentGraphPorts ports = export_ports();
  const std::string full_text = R"({"model": {"context_length": 4096, "vocab_size": 64, "eos_token_id": 2,
      "bos_token_id": 1, "decoder": {"num_attention_heads": 32, "num_key_value_heads": 8, "head_size": 16,
        "num_hidden_layers": 2, "inputs": {"input_ids": "input_ids", "attention_mask": "attention_mask",
          "past_key_names": "past_key_values.%d.key", "past_value_names": "past_key_values.%d.value"},
        "outputs": {"logits": "logits", "present_key_names": "present.%d.key",
                    "present_value_names": "present.%d.value"}}},
      "search": {"past_present_share_buffer": true, "max_length": 2048, "temperature": 0.7, "do_sample": true}})";
  // With ports given, the conv tensors become a zeros-initialised, replace-updated state pair
  // alongside the two KV layers.
  const InferenceMetadata full = synthesized(full_text, "float16", &ports);
  expected.model->attention = AttentionConfig{
      "group_query_attention", 8, 32, 16, {}, {}, KeySequenceLengthsSpec{SequenceLengthScalarBroadcast::UnitBatch}, {}};
  expected.model->max_sequence_length = 4096;
  expected.model->vocab_size = 64;
  ModelIoSpec& io = *expected.model->io;
  io.attention_mask_input = "attention_mask";
  io.kv_inputs = std::vector<std::string>{"past_key_values.0.key", "past_key_values.0.value", "past_key_values.1.key",
                                          "past_key_values.1.value"};
  io.kv_outputs = std::vector<std::string>{"present.0.key", "present.0.value", "present.1.key", "present.1.value"};
  io.state_pairs = std::vector<LoopStatePair>{{"past_key_values.conv.0", "present.conv.0", "zeros", "replace"}};
  expected.generation = GenerationDefaults{};
  expected.generation->do_sample = true;
  // 0.7f matches the float the synthesis stores, not the double 0.7.
  expected.generation->temperature = 0.7f;
  expected.generation->max_length = 2048;
  expected.tokens = SpecialTokens{};
  expected.tokens->bos_token_id = 1;
  expected.tokens->eos_token_id = std::vector<int64_t>{2};
  // The KV cache spec appears here because four conditions hold together: a shared buffer, a known
  // sequence length, grouped-query attention and a float KV element type.
  expected.kv_cache = KvCacheSpec{"float16", {}, {}, {}};
  EXPECT_EQ(full, expected);

  // The KV cache element type needs every one of its conditions.
  struct Drop {
    std::string_view what;
    std::string from, to;
    std::optional<std::string> kv_dtype;
  };
  // Each entry breaks exactly one condition. 64 KV heads over 32 heads turns the attention into
  // multi-head, while an empty `from` leaves the text alone and only changes the element type.
  const Drop drops[] = {
      {"no shared buffer", "\"past_present_share_buffer\": true", "\"past_present_share_buffer\": false", "float16"},
      {"no sequence length", "\"context_length\": 4096,", "", "float16"},
      {"no grouped-query attention", "\"num_key_value_heads\": 8", "\"num_key_value_heads\": 64", "float16"},
      {"no KV element type", "", "", std::nullopt},
      {"an integer KV element type", "", "", "int8"},
  };
  for (const auto& d : drops) {
    std::string text = full_text;
    if (!d.from.empty()) text.replace(text.find(d.from), d.from.size(), d.to);
    // The search max_length is removed along with the context length, because it would otherwise
    // supply the sequence length. The 20 is the length of "max_length": 2048, with the trailing
    // space: 12 for the quoted key, 2 for ": ", 4 for 2048 and 2 for ", ".
    if (d.from.starts_with("\"context_length\"")) text.replace(text.find("\"max_length\": 2048, "), 20, "");
    EXPECT_FALSE(synthesized(text, d.kv_dtype, &ports).kv_cache) << d.what;
  }
  // The element type name is copied as given rather than normalised.
  EXPECT_EQ(synthesized(full_text, "BFloat16", &ports).kv_cache->native_dtype, "BFloat16");

  // The search length stands in for a missing context length.
  const auto fallback = synthesized(R"({"model": {"decoder": {}}, "search": {"max_length": 2048}})");
  EXPECT_EQ(fallback.model->max_sequence_length, 2048u);
  EXPECT_EQ(fallback.generation->max_length, 2048u);
  // A temperature beyond the float range is read as infinite and left out.
  const auto hot = synthesized(R"({"model": {"decoder": {}}, "search": {"temperature": 1e39}})");
  ASSERT_TRUE(hot.generation);
  EXPECT_EQ(*hot.generation, GenerationDefaults{});
}

TEST(Synthesis, EncoderDecoderPackage) {
  // An encoder section makes this encoder-decoder even though a vision section is present. Zero is
  // declared as the decoder start token.
  const auto m = synthesized(R"({"model": {"decoder": {"filename": "dec.onnx", "num_hidden_layers": 1,
      "inputs": {"encoder_hidden_states": "enc_in", "cross_past_key_names": "ck.%d", "cross_past_value_names": "cv.%d"}},
      "encoder": {"outputs": {"encoder_hidden_states": "enc_out"}}, "vision": {}, "decoder_start_token_id": 0}})");
  PipelineSpec expected;
  // The encoder gets the default filename encoder.onnx and no IO, while the decoder keeps its
  // declared dec.onnx.
  expected.models["encoder"] = PipelineComponentSpec{"encoder.onnx", "encoder", {}, {}, {}};
  ModelIoSpec io = plain_io();
  io.kv_inputs = std::vector<std::string>{"past_key_values.0.key", "past_key_values.0.value"};
  io.kv_outputs = std::vector<std::string>{"present.0.key", "present.0.value"};
  io.encoder_hidden_states_input = "enc_in";
  io.cross_kv_inputs = std::vector<std::string>{"ck.0", "cv.0"};
  expected.models["decoder"] = PipelineComponentSpec{"dec.onnx", "decoder", {}, {}, io};
  // The single edge joins the output name the encoder declares to the input name the decoder
  // declares.
  expected.dataflow = {DataflowEdge{"encoder.enc_out", "decoder.enc_in", {}, {}}};
  expected.strategy = composite("encoder");
  expected.phases["encoder"] = phase(RunOn::Kind::PromptOnly);
  expected.phases["decoder"] = phase(RunOn::Kind::EveryStep);
  EXPECT_EQ(m.pipeline, expected);
  // The decoder's IO lives only in its pipeline component, and the top-level IO is left out.
  EXPECT_FALSE(m.model->io);
  // Zero is kept, not treated as absent.
  EXPECT_EQ(m.tokens->decoder_start_token_id, 0);
}

TEST(Synthesis, MediaPipelinePackages) {
  // Vision, speech and embedding sections make a media pipeline. The speech section becomes
  // audio_encoder with the default filename speech.onnx.
  const auto full = synthesized(R"({"model": {"decoder": {}, "image_token_id": 151655,
      "vision": {"filename": "v.onnx", "outputs": {"image_features": "feat"}}, "speech": {},
      "embedding": {"inputs": {"input_ids": "ids"}, "outputs": {"inputs_embeds": "embeds"}}}})");
  PipelineSpec expected;
  expected.models["vision_encoder"] = PipelineComponentSpec{"v.onnx", "encoder", {}, {}, {}};
  expected.models["audio_encoder"] = PipelineComponentSpec{"speech.onnx", "encoder", {}, {}, {}};
  ModelIoSpec embedding_io;
  embedding_io.token_input = "ids";
  expected.models["embedding"] = PipelineComponentSpec{"embedding.onnx", "embedding", {}, {}, embedding_io};
  expected.models["decoder"] = PipelineComponentSpec{"decoder.onnx", "decoder", {}, {}, plain_io()};
  // The vision edge uses the declared feat output, and the audio edge uses the default
  // audio_features name. The embedding's declared embeds output feeds the decoder's inputs_embeds.
  expected.dataflow = {DataflowEdge{"vision_encoder.feat", "embedding.image_features", {}, {}},
                       DataflowEdge{"audio_encoder.audio_features", "embedding.audio_features", {}, {}},
                       DataflowEdge{"embedding.embeds", "decoder.inputs_embeds", {}, {}}};
  // When both encoders exist, the encode stage names only vision_encoder.
  expected.strategy = composite("vision_encoder");
  expected.phases["vision_encoder"] = phase(RunOn::Kind::PromptOnly);
  expected.phases["audio_encoder"] = phase(RunOn::Kind::PromptOnly);
  expected.phases["embedding"] = phase(RunOn::Kind::EveryStep);
  expected.phases["decoder"] = phase(RunOn::Kind::EveryStep);
  expected.vision = PipelineVisionConfig{};
  // The image placeholder comes from the model's image_token_id.
  expected.vision->image_placeholder_token_id = 151655;
  EXPECT_EQ(full.pipeline, expected);

  // An embedding alone: two components, one edge, only the decode stage.
  const auto embedding = synthesized(R"({"model": {"decoder": {}, "embedding": {}}})");
  ASSERT_TRUE(embedding.pipeline);
  EXPECT_EQ(embedding.pipeline->models.size(), 2u);
  // The embedding gets no IO when none is declared, yet its edge still uses the default
  // inputs_embeds names.
  EXPECT_EQ(embedding.pipeline->models.at("embedding").io, std::nullopt);
  EXPECT_EQ(embedding.pipeline->dataflow,
            (std::vector<DataflowEdge>{{"embedding.inputs_embeds", "decoder.inputs_embeds", {}, {}}}));
  EXPECT_EQ(embedding.pipeline->strategy, composite(std::nullopt));
  EXPECT_FALSE(embedding.pipeline->vision);

  // Encoders without an embedding get no edges.
  const auto encoders = synthesized(R"({"model": {"decoder": {}, "vision": {}, "speech": {}}})");
  // With no embedding, the components still appear but no edges are written. With speech alone,
  // the encode stage names audio_encoder.
  EXPECT_EQ(encoders.pipeline->models.size(), 3u);
  EXPECT_TRUE(encoders.pipeline->dataflow.empty());
  EXPECT_EQ(encoders.pipeline->strategy, composite("vision_encoder"));
  EXPECT_EQ(synthesized(R"({"model": {"decoder": {}, "speech": {}}})").pipeline->strategy, composite("audio_encoder"));
}

TEST(Synthesis, StagedDecoderPackage) {
  // The stages are merged by component name, and the later stage's transformer filename, t2.onnx,
  // replaces the default. An empty stage adds nothing, and transformer, lm_head and embeddings map
  // to the types decoder, lm_head and embedding.
  const auto m = synthesized(R"({"model": {"decoder": {"pipeline": [
      {"transformer": {}, "lm_head": {}, "embeddings": {}}, {}, {"transformer": {"filename": "t2.onnx"}}]}}})");
  PipelineSpec expected;
  expected.models["embeddings"] = PipelineComponentSpec{"embeddings.onnx", "embedding", {}, {}, {}};
  expected.models["lm_head"] = PipelineComponentSpec{"lm_head.onnx", "lm_head", {}, {}, {}};
  expected.models["transformer"] = PipelineComponentSpec{"t2.onnx", "decoder", {}, {}, {}};
  expected.strategy = strategy_of(StrategyKind::Kind::Autoregressive, "transformer");
  EXPECT_EQ(m.pipeline, expected);

  // A single empty stage gives no components, and the decode strategy falls back to the name
  // decoder.
  const auto empty = synthesized(R"({"model": {"decoder": {"pipeline": [{}]}}})");
  ASSERT_TRUE(empty.pipeline);
  EXPECT_TRUE(empty.pipeline->models.empty());
  EXPECT_EQ(empty.pipeline->strategy, strategy_of(StrategyKind::Kind::Autoregressive, "decoder"));
  // With no transformer, the strategy's decoder is language_model_head, while the embedding
  // component keeps the type embedding.
  const auto heads = synthesized(R"({"model": {"decoder": {"pipeline": [{"language_model_head": {}, "embedding": {}}]}}})");
  EXPECT_EQ(heads.pipeline->models.at("language_model_head").type, "lm_head");
  EXPECT_EQ(heads.pipeline->models.at("embedding").type, "embedding");
  EXPECT_EQ(heads.pipeline->strategy.decoder, "language_model_head");
}

TEST(Synthesis, PackageKindsAndTheMetadataFile) {
  struct Kind {
    std::string_view model;
    CompatibilityPackageKind kind;
  };
  // An empty pipeline list is still decoder-only, but one stage, even empty, makes a staged
  // package. A speech section turns staged into media, and an encoder section takes precedence
  // over vision.
  const Kind kinds[] = {
      {R"({"decoder": {}})", CompatibilityPackageKind::DecoderOnly},
      {R"({"decoder": {"pipeline": []}})", CompatibilityPackageKind::DecoderOnly},
      {R"({"decoder": {"pipeline": [{}]}})", CompatibilityPackageKind::DecoderStages},
      {R"({"decoder": {"pipeline": [{}]}, "speech": {}})", CompatibilityPackageKind::MediaPipeline},
      {R"({"decoder": {}, "vision": {}, "encoder": {}})", CompatibilityPackageKind::EncoderDecoder},
  };
  for (const auto& k : kinds) {
    // Each model section is wrapped as a full config before its kind is read.
    EXPECT_EQ(compatibility_package_kind(config(R"({"model": )" + std::string(k.model) + "}")), k.kind) << k.model;
  }
}

}  // namespace
}  // namespace sabrel::genai
