// Pairing a decoder's KV ports by layer, on port lists shaped like real
// exports, and the failure texts of every check.
#include "sabrel-genai-config/kv_pairing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sabrel::genai {
namespace {

using Dims = std::vector<std::optional<uint64_t>>;
// Two unknown sizes and two fixed ones, shared by every KV port unless a test gives others.
const Dims kKvDims = {std::nullopt, 2, std::nullopt, 16};

// With the defaults, a port is float16 with kKvDims, so ports built from a name alone agree in
// dtype and shape.
GraphPort port(std::string name, std::string dtype = "float16", Dims dims = kKvDims) {
  return GraphPort{std::move(name), std::move(dtype), std::move(dims)};
}

// Each pattern is optional, so a test can leave one absent or blank to reach the missing-pattern
// refusal.
GenAiDecoder decoder_with(std::optional<std::string> past_key, std::optional<std::string> past_value,
                          std::optional<std::string> present_key, std::optional<std::string> present_value) {
  GenAiDecoder d;
  d.inputs.past_key_names = std::move(past_key);
  d.inputs.past_value_names = std::move(past_value);
  d.outputs.present_key_names = std::move(present_key);
  d.outputs.present_value_names = std::move(present_value);
  return d;
}

// %d marks where the layer index stands in each tensor name.
const GenAiDecoder kExport =
    decoder_with("past_key_values.%d.key", "past_key_values.%d.value", "present.%d.key", "present.%d.value");

// The usual export: ids, mask, positions and two layers, plus what a test adds.
struct Ports {
  // Tests below index into this list: inputs[2] to [5] are layer 0 key and value, then layer 1 key
  // and value.
  std::vector<GraphPort> inputs = {port("input_ids", "int64", {std::nullopt, std::nullopt}),
                                   port("attention_mask", "int64", {std::nullopt, std::nullopt}),
                                   port("past_key_values.0.key"),
                                   port("past_key_values.0.value"),
                                   port("past_key_values.1.key"),
                                   port("past_key_values.1.value")};
  // outputs[1] to [4] are present.0.key, present.0.value, present.1.key and present.1.value.
  std::vector<GraphPort> outputs = {port("logits", "float32", {std::nullopt, std::nullopt, 64}),
                                    port("present.0.key"),
                                    port("present.0.value"),
                                    port("present.1.key"),
                                    port("present.1.value")};
};

// Returns "" on success. On failure it checks that the error kind is MissingSemantics and returns
// only the detail, so cases compare detail text.
std::string failure(const GenAiDecoder& d, const Ports& p) {
  auto r = pair_kv_cache_ports(d, p.inputs, p.outputs);
  if (r) return "";
  EXPECT_EQ(r.error().kind, GenAiConfigError::Kind::MissingSemantics);
  return r.error().detail;
}

TEST(KvPairing, PairsARealExportLayerByLayer) {
  Ports p;
  // Inputs given out of layer order still pair in ascending layer order.
  std::swap(p.inputs[2], p.inputs[4]);
  auto r = pair_kv_cache_ports(kExport, p.inputs, p.outputs);
  ASSERT_TRUE(r) << r.error().to_string();
  // Each layer adds its key and then its value, with layers ascending.
  EXPECT_EQ(r->kv_inputs, (std::vector<std::string>{"past_key_values.0.key", "past_key_values.0.value",
                                                    "past_key_values.1.key", "past_key_values.1.value"}));
  EXPECT_EQ(r->kv_outputs,
            (std::vector<std::string>{"present.0.key", "present.0.value", "present.1.key", "present.1.value"}));
  // The plain export has no ports left over after the KV patterns, so it has no fixed-state pairs.
  EXPECT_TRUE(r->state_pairs.empty());
  // cache_dtype is the dtype shared by every KV port, which is float16 here.
  EXPECT_EQ(r->cache_dtype, "float16");
}

TEST(KvPairing, FixedStatePortsPairByTheirSuffix) {
  Ports p;
  const Dims conv = {std::nullopt, 8, 4};
  // Inputs are added as conv.1 then conv.0, and outputs the other way round, to show that pairs
  // are sorted by suffix.
  p.inputs.push_back(port("past_key_values.conv.1", "float32", conv));
  p.inputs.push_back(port("past_key_values.conv.0", "float32", conv));
  p.outputs.push_back(port("present.conv.0", "float32", conv));
  p.outputs.push_back(port("present.conv.1", "float32", conv));
  auto r = pair_kv_cache_ports(kExport, p.inputs, p.outputs);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->state_pairs.size(), 2u);
  // A port under the pattern prefix that matches no %d pattern pairs by the text after
  // "past_key_values." or "present.". Each pair gets init zeros and update replace.
  const json::JsonObject expected{
      {"input", "past_key_values.conv.0"}, {"output", "present.conv.0"}, {"init", "zeros"}, {"update", "replace"}};
  EXPECT_EQ(r->state_pairs[0], expected);
  // Entry order is checked as well, with "input" first.
  EXPECT_EQ(r->state_pairs[0].entries()[0].first, "input");
  EXPECT_EQ(*r->state_pairs[1].find("input"), json::JsonValue("past_key_values.conv.1"));

  // Two different symbolic sizes still agree; a fixed size against a symbolic one does not.
  Ports symbolic;
  symbolic.inputs.push_back(port("past_key_values.s", "float32", {std::nullopt, 4}));
  symbolic.outputs.push_back(port("present.s", "float32", {std::nullopt, 4}));
  EXPECT_EQ(failure(kExport, symbolic), "");
  // The output's first size becomes 8 while the input's stays unknown.
  symbolic.outputs.back().dims = {8, 4};
  EXPECT_EQ(failure(kExport, symbolic), "fixed-state pair 'past_key_values.s'/'present.s' has different ONNX shapes");
}

// Each case starts from the usual Ports, applies its change, and expects the exact detail text.
TEST(KvPairing, EveryMismatchIsAFailureNamingTheTensors) {
  struct Case {
    std::string_view what;
    GenAiDecoder decoder;
    void (*change)(Ports&);
    std::string expected;
  };
  const Case cases[] = {
      {"blank pattern key", decoder_with("past_key_values.%d.key", " \t", "present.%d.key", "present.%d.value"),
       [](Ports&) {}, "model.decoder.inputs.past_value_names"},
      {"absent pattern key", decoder_with("past_key_values.%d.key", "past_key_values.%d.value", "present.%d.key", {}),
       [](Ports&) {}, "model.decoder.outputs.present_value_names"},
      {"pattern without marker", decoder_with("past", "past_key_values.%d.value", "present.%d.key", "present.%d.value"),
       [](Ports&) {}, "indexed tensor pattern 'past' must contain %d"},
      {"pattern with two markers",
       decoder_with("past.%d.%d", "past_key_values.%d.value", "present.%d.key", "present.%d.value"), [](Ports&) {},
       "indexed tensor pattern 'past.%d.%d' must contain exactly one %d"},
      {"non-numeric index", kExport, [](Ports& p) { p.inputs.push_back(port("past_key_values.x.key")); },
       "ONNX tensor 'past_key_values.x.key' matches pattern 'past_key_values.%d.key' but has a non-numeric index"},
      {"empty index", kExport, [](Ports& p) { p.inputs.push_back(port("past_key_values..key")); },
       "ONNX tensor 'past_key_values..key' matches pattern 'past_key_values.%d.key' but has a non-numeric index"},
      {"negative index", kExport, [](Ports& p) { p.inputs.push_back(port("past_key_values.-1.key")); },
       "ONNX tensor 'past_key_values.-1.key' matches pattern 'past_key_values.%d.key' but has a non-numeric index"},
      {"index beyond 64 bits", kExport,
       [](Ports& p) { p.inputs.push_back(port("past_key_values.18446744073709551616.key")); },
       "ONNX tensor 'past_key_values.18446744073709551616.key' matches pattern 'past_key_values.%d.key' but has a "
       "non-numeric index"},
      {"duplicate index", kExport, [](Ports& p) { p.inputs.push_back(port("past_key_values.01.key")); },
       "ONNX graph has duplicate tensors for pattern 'past_key_values.%d.key' index 1"},
      {"value missing at a layer", kExport, [](Ports& p) { p.inputs.erase(p.inputs.begin() + 5); },
       "actual sparse key/value graph ports do not have identical layer indices"},
      {"unpaired present", kExport, [](Ports& p) { p.outputs.push_back(port("present.2.key")); },
       "actual sparse key/value graph ports do not have identical layer indices"},
      {"no KV ports", kExport,
       [](Ports& p) {
         // Only ids, mask and logits remain.
         p.inputs.resize(2);
         p.outputs.resize(1);
       },
       "at least one actual decoder key/value graph-port pair"},
      {"key input and output differ", kExport, [](Ports& p) { p.outputs[1].dtype = "float32"; },
       "key cache input/output dtype agreement: 'past_key_values.0.key' is float16, but 'present.0.key' is float32"},
      {"value input and output differ", kExport, [](Ports& p) { p.inputs[3].dtype = "bfloat16"; },
       "value cache input/output dtype agreement: 'past_key_values.0.value' is bfloat16, but 'present.0.value' is "
       "float16"},
      {"key and value differ", kExport,
       [](Ports& p) {
         // inputs[3] and outputs[2] are layer 0's value pair. Both become float32, so the value
         // pair agrees internally while key and value differ.
         p.inputs[3].dtype = "float32";
         p.outputs[2].dtype = "float32";
       },
       "key/value cache dtype agreement: 'past_key_values.0.key' is float16, but 'past_key_values.0.value' is float32"},
      {"layers differ", kExport,
       [](Ports& p) {
         // Layer 1's four ports become float32 together, so each layer agrees internally and only
         // the check across layers fails. That check names the first key that differs from the
         // float16 dtype of layer 0.
         for (size_t i : {4, 5}) p.inputs[i].dtype = "float32";
         for (size_t i : {3, 4}) p.outputs[i].dtype = "float32";
       },
       "all decoder key/value cache tensors must use one dtype: canonical dtype is float16, but "
       "'past_key_values.1.key' is float32"},
      {"prefixes differ", decoder_with("past.%d.key", "past_key_values.%d.value", "present.%d.key", "present.%d.value"),
       [](Ports& p) {
         // Renaming the keys lets the patterns match, so the refusal comes from the text before %d
         // differing between the key and value patterns.
         p.inputs[2].name = "past.0.key";
         p.inputs[4].name = "past.1.key";
       },
       "key/value patterns 'past.%d.key' and 'past_key_values.%d.value' must share the same state prefix"},
      {"state input named like the prefix", kExport, [](Ports& p) { p.inputs.push_back(port("past_key_values.")); },
       "fixed-state inputs contains an empty suffix for 'past_key_values.'"},
      {"state input without output", kExport,
       [](Ports& p) {
         // Only conv has an output, and the message lists the suffixes of each side in sorted
         // order.
         p.inputs.push_back(port("past_key_values.conv", "float32", {1}));
         p.inputs.push_back(port("past_key_values.ssm", "float32", {1}));
         p.outputs.push_back(port("present.conv", "float32", {1}));
       },
       "fixed-state input/output suffixes do not pair exactly (inputs: [\"conv\", \"ssm\"], outputs: [\"conv\"])"},
      {"state types differ", kExport,
       [](Ports& p) {
         p.inputs.push_back(port("past_key_values.conv", "float32", {1}));
         p.outputs.push_back(port("present.conv", "float16", {1}));
       },
       "fixed-state input/output dtype agreement: 'past_key_values.conv' is float32, but 'present.conv' is float16"},
      {"state ranks differ", kExport,
       [](Ports& p) {
         // Rank 2 against rank 3 gives the same shape text as differing sizes do.
         p.inputs.push_back(port("past_key_values.conv", "float32", {1, 4}));
         p.outputs.push_back(port("present.conv", "float32", {1, 4, 1}));
       },
       "fixed-state pair 'past_key_values.conv'/'present.conv' has different ONNX shapes"},
      {"empty state prefix", decoder_with("%d.key", "%d.value", "present.%d.key", "present.%d.value"),
       [](Ports& p) {
         // substr(16) strips "past_key_values." so the "%d.key" patterns match. With an empty
         // prefix, ids and mask become fixed-state suffixes, while logits lacks the "present."
         // prefix and adds none.
         for (auto& in : p.inputs) {
           if (in.name.starts_with("past_key_values.")) in.name = in.name.substr(16);
         }
       },
       "fixed-state input/output suffixes do not pair exactly (inputs: [\"attention_mask\", \"input_ids\"], "
       "outputs: [])"},
  };
  for (const auto& c : cases) {
    Ports p;
    c.change(p);
    // c.what only labels which case failed.
    EXPECT_EQ(failure(c.decoder, p), c.expected) << c.what;
  }
  // Layer indices need not start at 0 nor be contiguous; "+3" is index 3.
  Ports sparse;
  // "+3" parses as 3, and "003" among the outputs does too, so the layers are 0 and 3.
  sparse.inputs = {port("past_key_values.+3.key"), port("past_key_values.3.value"), port("past_key_values.0.key"),
                   port("past_key_values.0.value")};
  sparse.outputs = {port("present.3.key"), port("present.003.value"), port("present.0.key"), port("present.0.value")};
  auto r = pair_kv_cache_ports(kExport, sparse.inputs, sparse.outputs);
  ASSERT_TRUE(r) << r.error().to_string();
  // Layer 0 comes first though it is given last, and each name keeps its spelling from the graph.
  EXPECT_EQ(r->kv_inputs, (std::vector<std::string>{"past_key_values.0.key", "past_key_values.0.value",
                                                    "past_key_values.+3.key", "past_key_values.3.value"}));
  EXPECT_EQ(r->kv_outputs[3], "present.003.value");
}

TEST(KvPairing, PatternHelpers) {
  // The pattern splits at %d into a prefix and a suffix, so "%d" alone gives two empty parts.
  EXPECT_EQ(parse_indexed_tensor_pattern("%d"), (IndexedTensorPattern{"", ""}));
  EXPECT_EQ(parse_indexed_tensor_pattern("a.%d.b"), (IndexedTensorPattern{"a.", ".b"}));
  // A name shorter than prefix and suffix together does not match; one just as long has an empty index.
  const std::vector<GraphPort> ports = {port("a"), port("a7b"), port("xa8b")};
  auto m = match_indexed_tensor_pattern(ports, "a%db");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 1u);
  // The result maps each layer index to its matched port.
  EXPECT_EQ(m->at(7)->name, "a7b");
  const std::vector<GraphPort> empty_index = {port("ab")};
  EXPECT_EQ(match_indexed_tensor_pattern(empty_index, "a%db").error(),
            "ONNX tensor 'ab' matches pattern 'a%db' but has a non-numeric index");
  // %d is replaced by 0 through count minus one, so a count of 0 yields no names.
  EXPECT_EQ(expand_layer_name_pattern("layer.%d.k", 3), (std::vector<std::string>{"layer.0.k", "layer.1.k", "layer.2.k"}));
  EXPECT_TRUE(expand_layer_name_pattern("layer.%d.k", 0).empty());
}

}  // namespace
}  // namespace sabrel::genai
