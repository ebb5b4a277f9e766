// The inference metadata read from YAML: the golden document, and what each
// record does with YAML's own forms.
#include "inference-metadata/inference_metadata.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace sabrel::metadata {
namespace {

// Builds the path from the SABREL_SOURCE_DIR macro and slurps the whole file; a missing file
// yields an empty string rather than an error, so the parse assertions in the caller are what
// report it.
std::string golden(const char* name) {
  std::ifstream in(std::string(SABREL_SOURCE_DIR "/inference-metadata/tests/golden/") + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads the same golden metadata from its JSON and YAML files and requires the two trees to
// compare equal, so any field the YAML reader maps differently from JSON fails here before the
// spot checks below.
TEST(YamlMetadata, GoldenDocumentReadsLikeItsJsonTwin) {
  auto from_json = InferenceMetadata::deserialize_from_json(golden("inference_metadata.json"));
  ASSERT_TRUE(from_json.has_value()) << from_json.error().to_string();
  auto from_yaml = InferenceMetadata::from_yaml_str(golden("inference_metadata.yaml"));
  ASSERT_TRUE(from_yaml.has_value()) << from_yaml.error().to_string();
  // Whole-tree equality through operator==, so every section and field is compared, not only the
  // few values checked after it.
  EXPECT_TRUE(*from_yaml == *from_json);
  // A few values that YAML spells its own way.
  const InferenceMetadata& m = *from_yaml;
  EXPECT_EQ(m.schema_version, "1.0");
  // Guards the dereferences that follow; an absent section stops this test instead of crashing it.
  ASSERT_TRUE(m.model && m.model->io && m.model->attention);
  EXPECT_EQ(m.model->attention->num_attention_heads, 14u);
  EXPECT_EQ(m.model->io->kv_ownership, KvOwnership::Shared);
  ASSERT_TRUE(m.speculator_config.has_value());
  EXPECT_EQ(m.speculator_config->num_speculative_tokens, 6u);
  ASSERT_TRUE(m.tokens && m.tokens->eos_token_id);
  // eos_token_id is a list of int64 ids, so both ids must come through in document order.
  EXPECT_EQ(*m.tokens->eos_token_id, (std::vector<int64_t>{151645, 151643}));
}

}  // namespace
}  // namespace sabrel::metadata

namespace sabrel::metadata {
namespace {

// Collapses a parse result into one string, either "ok" or the full error text, so error cases and
// success cases compare the same way.
std::string error_of(std::string_view text) {
  auto r = InferenceMetadata::from_yaml_str(text);
  return r ? std::string("ok") : r.error().to_string();
}

// Records a non-fatal failure carrying the input and its error, then returns a default-built
// InferenceMetadata so the caller's checks still run and fail against defaults.
InferenceMetadata read(std::string_view text) {
  auto r = InferenceMetadata::from_yaml_str(text);
  EXPECT_TRUE(r.has_value()) << text << "\n" << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : InferenceMetadata{};
}

// One error case: the YAML input and the exact message expected, including the path and the
// 1-based "at line L column C" position where the reader gives one.
struct Case {
  std::string text;
  std::string error;
};

// Streams each case's text alongside the comparison so a failure names the input that produced it.
void expect_errors(std::span<const Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// Pins the root and top-level messages: the root must be a mapping, only one document is read, and
// duplicate keys are refused even when the first value is empty.
TEST(YamlMetadataErrors, DocumentAndTopLevel) {
  // A duplicate is positioned at the start of the mapping that holds it; at the root with nothing
  // before it, the message carries no position. "yes" and quoted "40" stay strings, and
  // speculative and speculator_config are two keys for one field, so the duplicate is reported
  // even when the second value is unterminated.
  const Case cases[] = {
      {"~", "invalid type: unit value, expected struct InferenceMetadata"},
      {"- generation", "invalid type: sequence, expected struct InferenceMetadata"},
      {"'x'", "invalid type: string \"x\", expected struct InferenceMetadata"},
      {"model: {}\n---\n", "deserializing from YAML containing more than one document is not supported"},
      {"model: {}\nmodel: {}", "duplicate field `model`"},
      {"model:\nmodel: {}", "duplicate field `model`"},
      {"# a comment\nmodel: {}\nmodel: {}", "duplicate field `model` at line 2 column 1"},
      {"generation: [1]", "generation: invalid type: sequence, expected struct GenerationDefaults at line 1 column 13"},
      {"generation: ''", "generation: invalid type: string \"\", expected struct GenerationDefaults at line 1 column 13"},
      {"generation: 1", "generation: invalid type: integer `1`, expected struct GenerationDefaults at line 1 column 13"},
      {"generation:\n  top_k: 40\n  temperature: hot\n",
       "generation.temperature: invalid type: string \"hot\", expected f32 at line 3 column 16"},
      {"generation:\n  top_k: 40\n  top_k: 50\n", "generation: duplicate field `top_k` at line 2 column 3"},
      {"generation:\n  temperature: ~\n  temperature: 1\n", "generation: duplicate field `temperature` at line 2 column 3"},
      {"generation: {do_sample: yes}", "generation.do_sample: invalid type: string \"yes\", expected a boolean at line 1 column 25"},
      {"generation: {top_k: \"40\"}", "generation.top_k: invalid type: string \"40\", expected usize at line 1 column 21"},
      {"generation: {top_k: 2.5}", "generation.top_k: invalid type: floating point `2.5`, expected usize at line 1 column 21"},
      {"speculative: {proposal_type: mtp}\nspeculator_config: {proposal_type: mtp}", "duplicate field `speculative`"},
      {"speculator_config: {proposal_type: mtp}\nspeculative: {proposal_type: [", "duplicate field `speculative`"},
      {"required_capabilities: ~",
       "required_capabilities: invalid type: unit value, expected a sequence at line 1 column 24"},
      {"required_capabilities: kv_cache",
       "required_capabilities: invalid type: string \"kv_cache\", expected a sequence at line 1 column 24"},
      {"required_capabilities: [[a]]",
       "required_capabilities[0]: invalid type: sequence, expected a string at line 1 column 25"},
      {"? [model]\n: {}", "invalid type: sequence, expected field identifier at line 1 column 3"},
      {"x: &d {top_k: bad}\ngeneration: *d", "generation.top_k: invalid type: string \"bad\", expected usize at line 1 column 15"},
      {"x: *d\ngeneration: &d {}", "unknown anchor at line 1 column 4"},
      {"model: {vocab_size: 1\n", "did not find expected ',' or '}' at line 2 column 1, while parsing a flow mapping at line 1 column 8"},
  };
  expect_errors(cases);
}

// Checks which inputs leave the metadata at its defaults and how scalars, tags, anchors and
// numeric forms are read into sections.
TEST(YamlMetadataValues, TopLevelFormsAndSections) {
  InferenceMetadata empty;
  // Empty text, comments, a bare document marker and null or empty section values all give the
  // default object; unknown keys, a differently cased "Model" and a "<<" merge key are ignored, so
  // model stays unset.
  for (const char* text : {"", "# only comments\n", "---\n", "generation:", "generation: ~", "generation: null",
                           "name: x\nversion: [1, {a: b}]\nModel: {vocab_size: 1}\n<<: {model: {}}"}) {
    EXPECT_TRUE(read(text) == empty) << text;
  }
  // A tag with no value makes the section present with its defaults, unlike the null forms above,
  // which leave it absent.
  auto tagged = read("generation: !x");
  ASSERT_TRUE(tagged.generation.has_value());
  EXPECT_TRUE(*tagged.generation == GenerationDefaults{});

  // A plain integer scalar is accepted as the string "2", a quoted "~" stays text, and only the
  // bare ~ means null.
  EXPECT_EQ(read("schema_version: 2").schema_version, "2");
  EXPECT_EQ(read("schema_version: \"~\"").schema_version, "~");
  EXPECT_EQ(read("schema_version: ~").schema_version, std::nullopt);
  // Repeated capabilities are kept in order; the list is not deduplicated.
  EXPECT_EQ(read("required_capabilities: [kv_cache, prefix_cache, kv_cache]").required_capabilities,
            (std::vector<std::string>{"kv_cache", "prefix_cache", "kv_cache"}));
  // An empty value gives an empty list here, while an explicit ~ for the same key is refused with
  // a type error.
  EXPECT_TRUE(read("required_capabilities:").required_capabilities.empty());
  EXPECT_TRUE(read("speculator_config: {proposal_type: mtp}").speculator_config.has_value());

  // An anchor defined under an unknown key can still be aliased into generation; "True" reads as a
  // boolean and 0x10 as 16.
  auto aliased = read("defaults: &d {top_k: 5, do_sample: True}\ngeneration: *d\ntokens: {eos_token_id: [0x10]}");
  ASSERT_TRUE(aliased.generation.has_value());
  EXPECT_EQ(aliased.generation->top_k, 5u);
  EXPECT_EQ(aliased.generation->do_sample, true);
  EXPECT_EQ(aliased.tokens->eos_token_id, (std::vector<int64_t>{16}));

  // 1e39 is beyond float range and reads as infinity rather than an error; top_k may be 0 and
  // pad_token_id may be negative.
  auto gen = read("generation: {temperature: 0.7, top_p: 1e39, top_k: 0}\ntokens: {pad_token_id: -1}");
  EXPECT_EQ(gen.generation->temperature, 0.7f);
  EXPECT_EQ(gen.generation->top_p, std::numeric_limits<float>::infinity());
  EXPECT_EQ(gen.generation->top_k, 0u);
  EXPECT_EQ(gen.tokens->pad_token_id, -1);
}

}  // namespace
}  // namespace sabrel::metadata

namespace sabrel::metadata {
namespace {

const char kMoe[] =
    "model:\n"
    "  mixture_of_experts:\n"
    "    representation: fused\n"
    "    routed_expert_count: 64\n"
    "    shared_expert_count: 2\n"
    "    experts_per_token: 6\n"
    "    expert_intermediate_size: 1408\n"
    "    shared_expert_intermediate_size: 2816\n"
    "    activation: ~\n";

// Errors inside the model section: a quoted "null" is a string, -1 is refused for a usize as a
// type error, a duplicate counts even when its second value is null, and enum names are matched
// case-sensitively.
TEST(YamlMetadataErrors, ModelCapabilitiesAndIoRoles) {
  // An empty "router:" reads as an empty mapping and reports its missing field, while "router: ~"
  // is a null and reports a type error one column later; an empty flow value for a boolean is a
  // null.
  const Case cases[] = {
      {"model: [a]", "model: invalid type: sequence, expected struct ModelCapabilities at line 1 column 8"},
      {"model: \"null\"", "model: invalid type: string \"null\", expected struct ModelCapabilities at line 1 column 8"},
      {"model: {attention: {num_kv_heads: 2}}", "model.attention: missing field `type` at line 1 column 20"},
      {"model: {max_sequence_length: -1}",
       "model.max_sequence_length: invalid type: integer `-1`, expected usize at line 1 column 30"},
      {"model: {vocab_size: 1, vocab_size: ~}", "model: duplicate field `vocab_size` at line 1 column 8"},
      {"model:\n  runtime_configurable:\n    kv_cache: {}\n",
       "model.runtime_configurable.kv_cache: missing field `dtype` at line 3 column 15"},
      {"model: {runtime_configurable: {kv_cache: {dtype: ~}}}",
       "model.runtime_configurable.kv_cache.dtype: invalid type: unit value, expected a sequence at line 1 column 50"},
      {"model: {attention: {type: gqa, key_sequence_lengths: {scalar_broadcast: Unit_Batch}}}",
       "model.attention.key_sequence_lengths.scalar_broadcast: unknown variant `Unit_Batch`, expected `unit_batch` at "
       "line 1 column 73"},
      {std::string(kMoe), "model.mixture_of_experts: missing field `router` at line 3 column 5"},
      {std::string(kMoe) + "    router:\n", "model.mixture_of_experts.router: missing field `score_function` at line 10 column 12"},
      {std::string(kMoe) + "    router: ~\n",
       "model.mixture_of_experts.router: invalid type: unit value, expected struct MoERouterSpec at line 10 column 13"},
      {std::string(kMoe) + "    router: {score_function: a, selection_method: b, normalize_weights: , scaling_factor: 1}\n",
       "model.mixture_of_experts.router.normalize_weights: invalid type: unit value, expected a boolean at line 10 "
       "column 73"},
      {"model: {mixture_of_experts: {representation: a, shared_expert_count: ~}}",
       "model.mixture_of_experts.shared_expert_count: invalid type: unit value, expected usize at line 1 column 70"},
      {"model: {io: []}", "model.io: invalid type: sequence, expected struct ModelIoSpec at line 1 column 13"},
      {"model: {io: {kv_ownership: owned, kv_ownership: shared}}", "model.io: duplicate field `kv_ownership` at line 1 column 13"},
      {"model: {io: {optional_inputs: ~}}",
       "model.io.optional_inputs: invalid type: unit value, expected a map at line 1 column 31"},
      {"model: {io: {state_pairs: [{input: a}]}}", "model.io.state_pairs[0]: missing field `output` at line 1 column 28"},
      {"model:\n  io:\n    state_pairs:\n      -\n", "model.io.state_pairs[0]: missing field `input` at line 4 column 8"},
  };
  expect_errors(cases);
}

// An optional input named x, with the given text after "x: ".
std::string optional_input(std::string_view spec) {
  return "model:\n  io:\n    optional_inputs:\n      x: " + std::string(spec) + "\n";
}

// Presence keys, absent-input specs and tensor shape entries; an empty presence is reported ahead
// of a missing absent field.
TEST(YamlMetadataErrors, OptionalInputsAndTensorDimensions) {
  // An empty or ~ kind reaches the variant check as the text "" or "~", so both fail as unknown
  // variants rather than as missing or null.
  const Case cases[] = {
      {optional_input(""), "model.io.optional_inputs.x: missing field `presence` at line 4 column 9"},
      {optional_input("{absent: {kind: zeros, shape: []}, presence: ''}"),
       "model.io.optional_inputs.x: presence keys must not be empty at line 4 column 10"},
      {optional_input("{presence: ''}"), "model.io.optional_inputs.x: presence keys must not be empty at line 4 column 10"},
      {optional_input("{presence: p}"), "model.io.optional_inputs.x: missing field `absent` at line 4 column 10"},
      {optional_input("{presence: p, absent: }"),
       "model.io.optional_inputs.x.absent: missing field `kind` at line 4 column 32"},
      {optional_input("{presence: p, absent: ~}"),
       "model.io.optional_inputs.x.absent: invalid type: unit value, expected struct AbsentInputSpec at line 4 column 32"},
      {optional_input("{presence: p, absent: {kind: , shape: []}}"),
       "model.io.optional_inputs.x.absent.kind: unknown variant ``, expected `zeros` at line 4 column 39"},
      {optional_input("{presence: p, absent: {kind: ~, shape: []}}"),
       "model.io.optional_inputs.x.absent.kind: unknown variant `~`, expected `zeros` at line 4 column 39"},
      {optional_input("{presence: p, absent: {kind: zeros}}"),
       "model.io.optional_inputs.x.absent: missing field `shape` at line 4 column 32"},
      // The dimension's own refusals are positioned at the list that holds it.
      {optional_input("{presence: p, absent: {kind: zeros, shape: [2, -1]}}"),
       "model.io.optional_inputs.x.absent.shape: tensor dimensions must be non-negative at line 4 column 53"},
      {optional_input("{presence: p, absent: {kind: zeros, shape: ['']}}"),
       "model.io.optional_inputs.x.absent.shape: tensor symbols must not be empty at line 4 column 53"},
  };
  expect_errors(cases);
  // Floats, booleans, null, nested lists or mappings and 9223372036854775808 (one past the int64
  // maximum) match no dimension form, and the message points at the shape list rather than the
  // element.
  for (const char* item : {"1.5", "true", "~", "9223372036854775808", "[1]", "{a: 1}"}) {
    EXPECT_EQ(error_of(optional_input(std::string("{presence: p, absent: {kind: zeros, shape: [") + item + "]}}")),
              "model.io.optional_inputs.x.absent.shape: data did not match any variant of untagged enum Representation "
              "at line 4 column 53")
        << item;
  }
}

// Reads io roles written with YAML tags, quotes, empty values, duplicate map keys and hex numbers.
TEST(YamlMetadataValues, IoRolesInYamlForms) {
  // The tag !shared on a null selects the shared variant; kv_inputs: [] is an empty list while an
  // empty kv_outputs leaves it unset; the second entry for "a" replaces the first.
  auto m = read(
      "model:\n"
      "  io:\n"
      "    kv_ownership: !shared null\n"
      "    sequence_source: \"token_ids\"\n"
      "    kv_inputs: []\n"
      "    kv_outputs:\n"
      "    optional_inputs:\n"
      "      b: {presence: ~, absent: {kind: !zeros, shape: [batch, 3, '3', 0x10]}}\n"
      "      a: {presence: first, absent: {kind: zeros, shape: }}\n"
      "      a: {presence: second, absent: {kind: zeros, shape: []}}\n");
  ASSERT_TRUE(m.model && m.model->io);
  const ModelIoSpec& io = *m.model->io;
  EXPECT_EQ(io.kv_ownership, KvOwnership::Shared);
  EXPECT_EQ(io.sequence_source, SequenceInputKind::TokenIds);
  EXPECT_EQ(io.kv_inputs, std::vector<std::string>{});
  EXPECT_EQ(io.kv_outputs, std::nullopt);
  // Two entries because the duplicate "a" collapses, and iteration starts at "a" although "b"
  // comes first in the text.
  ASSERT_EQ(io.optional_inputs.size(), 2u);
  EXPECT_EQ(io.optional_inputs.begin()->first, "a");
  EXPECT_EQ(io.optional_inputs.at("a").presence, "second");
  const auto& b = io.optional_inputs.at("b");
  // A null presence is kept as the string "~".
  EXPECT_EQ(b.presence, "~");
  using R = Representation;
  // An unquoted word becomes a symbol, 3 a fixed size, the quoted '3' stays a symbol and 0x10
  // becomes the fixed size 16.
  EXPECT_EQ(b.absent.shape, (std::vector<R>{R{R::Symbol{"batch"}}, R{R::Fixed{3}}, R{R::Symbol{"3"}}, R{R::Fixed{16}}}));

  // A !!str tag with no value still yields a present, default io spec, whereas io: ~ leaves it
  // unset.
  auto io_tagged = read("model: {io: !!str }");
  ASSERT_TRUE(io_tagged.model && io_tagged.model->io);
  EXPECT_TRUE(*io_tagged.model->io == ModelIoSpec{});
  EXPECT_EQ(read("model: {io: ~}").model->io, std::nullopt);
  auto attention = read("model: {attention: {type: ~}, speculative: {has_draft_heads: true}}");
  // A null attention type is stored as the text "~"; setting only has_draft_heads leaves
  // self_speculative_depth unset.
  EXPECT_EQ(attention.model->attention->type, "~");
  EXPECT_EQ(attention.model->speculative->self_speculative_depth, std::nullopt);
}

// KV cache and quantisation errors: negative layer indices are accepted, but 2147483648 is one
// past the i32 maximum and is refused as an invalid value at that element.
TEST(YamlMetadataErrors, KvCacheAndQuantisation) {
  const Case cases[] = {
      {"kv_cache: 5", "kv_cache: invalid type: integer `5`, expected struct KvCacheSpec at line 1 column 11"},
      {"kv_cache:\n  quantization_tolerance:\n    key:\n      per_layer:\n        -\n",
       "kv_cache.quantization_tolerance.key.per_layer[0]: missing field `layers` at line 5 column 10"},
      {"kv_cache: {quantization_tolerance: {value: {per_layer: [{layers: ~}]}}}",
       "kv_cache.quantization_tolerance.value.per_layer[0].layers: invalid type: unit value, expected a sequence at "
       "line 1 column 66"},
      {"kv_cache: {quantization_tolerance: {value: {per_layer: [{layers: }]}}}",
       "kv_cache.quantization_tolerance.value.per_layer[0]: missing field `min_precision` at line 1 column 57"},
      {"kv_cache: {sensitive_layers: [-5, 2147483648]}",
       "kv_cache.sensitive_layers[1]: invalid value: integer `2147483648`, expected i32 at line 1 column 35"},
      {"kv_cache: {operations: {rewind_safe: ~, rewind_safe: true}}",
       "kv_cache.operations: duplicate field `rewind_safe` at line 1 column 24"},
      {"quantization: {overrides: [~]}",
       "quantization.overrides[0]: invalid type: unit value, expected struct QuantizationOverride at line 1 column 28"},
      {"quantization:\n  overrides:\n    - layers: [1]\n",
       "quantization.overrides[0]: missing field `precision` at line 3 column 7"},
  };
  expect_errors(cases);
  // A tag-only kv_cache is present with defaults, and a null precision reads as the string "~".
  auto kv = read("kv_cache: !x\nquantization: {overrides: [{precision: ~}]}");
  ASSERT_TRUE(kv.kv_cache.has_value());
  EXPECT_TRUE(*kv.kv_cache == KvCacheSpec{});
  EXPECT_EQ(kv.quantization->overrides->at(0).precision, "~");
}

// A pipeline whose strategy nests `levels` strategies through stages.
std::string nested_strategies(int levels) {
  std::string text = "pipeline:\n  models: {}\n  strategy:\n";
  std::string indent = "    ";
  for (int i = 0; i < levels; ++i) {
    text += indent + "kind: composite\n" + indent + "stages:\n" + indent + "  - name: s\n" + indent + "    strategy:\n";
    indent += "      ";
  }
  return text + indent + "kind: autoregressive\n";
}

// Pipeline and strategy errors: a tag-only pipeline reads as an empty mapping, keys are
// case-sensitive, and missing fields are reported in a fixed order, models before strategy and
// filename before type.
TEST(YamlMetadataErrors, PipelinesAndStrategies) {
  // "010" is a string, not an octal or decimal number; a tagged state is refused as an enum and
  // 18446744073709551616 (2^64) is out of range because state and batching are held as JSON
  // values.
  const Case cases[] = {
      {"pipeline: !x", "pipeline: missing field `models` at line 1 column 11"},
      {"pipeline: ''", "pipeline: invalid type: string \"\", expected struct PipelineSpec at line 1 column 11"},
      {"pipeline: {}", "pipeline: missing field `models` at line 1 column 11"},
      {"pipeline: {models: {}}", "pipeline: missing field `strategy` at line 1 column 11"},
      {"pipeline: {Models: {}, strategy: {kind: x}}", "pipeline: missing field `models` at line 1 column 11"},
      {"pipeline: {models: ~}", "pipeline.models: invalid type: unit value, expected a map at line 1 column 20"},
      {"pipeline: {models: {a: }}", "pipeline.models.a: missing field `filename` at line 1 column 24"},
      {"pipeline: {models: {a: {filename: f}}}", "pipeline.models.a: missing field `type` at line 1 column 24"},
      {"pipeline: {models: {a: {filename: f, type: t, type: t}}}",
       "pipeline.models.a: duplicate field `type` at line 1 column 24"},
      {"pipeline: {models: {}, strategy: }", "pipeline.strategy: missing field `kind` at line 1 column 34"},
      {"pipeline: {models: {}, strategy: ~}",
       "pipeline.strategy: invalid type: unit value, expected struct PipelineStrategy at line 1 column 34"},
      {"pipeline: {models: {}, strategy: {kind: c, stages: ~}}",
       "pipeline.strategy.stages: invalid type: unit value, expected a sequence at line 1 column 52"},
      {"pipeline: {models: {}, dataflow: ~}",
       "pipeline.dataflow: invalid type: unit value, expected a sequence at line 1 column 34"},
      {"pipeline: {models: {}, dataflow: [a.b]}",
       "pipeline.dataflow[0]: invalid type: string \"a.b\", expected struct DataflowEdge at line 1 column 35"},
      {"pipeline: {models: {}, phases: {a: }}", "pipeline.phases.a: missing field `run_on` at line 1 column 36"},
      {"pipeline: {models: {}, phases: {a: {run_on: always, when_present: ''}}}",
       "pipeline.phases.a: presence keys must not be empty at line 1 column 36"},
      {"pipeline: {models: {}, positions: {input: x}}", "pipeline.positions: missing field `rank` at line 1 column 35"},
      {"pipeline: {models: {}, positions: {input: x, rank: 010}}",
       "pipeline.positions.rank: invalid type: string \"010\", expected usize at line 1 column 52"},
      {"pipeline:\n"
       "  models: {}\n"
       "  strategy:\n"
       "    kind: composite\n"
       "    stages:\n"
       "      - {name: a, strategy: {kind: autoregressive}}\n"
       "      - strategy: {kind: autoregressive}\n",
       "pipeline.strategy.stages[1]: missing field `name` at line 7 column 9"},
      {"pipeline: {models: {}, strategy: {kind: c, stages: [{name: a}]}}",
       "pipeline.strategy.stages[0]: missing field `strategy` at line 1 column 53"},
      {"pipeline: {models: {}, strategy: {kind: c, stages: [{name: a, strategy: }]}}",
       "pipeline.strategy.stages[0].strategy: missing field `kind` at line 1 column 73"},
      {"pipeline: {models: {}, strategy: {kind: c, scheduler_config: {}}}",
       "pipeline.strategy.scheduler_config: missing field `kind` at line 1 column 62"},
      {"pipeline: {models: {}, strategy: {kind: c, pre_embedder: {component: x}}}",
       "pipeline.strategy.pre_embedder: missing field `frame_codes_input` at line 1 column 58"},
      {"pipeline: {models: {}, strategy: {kind: c, prefill_embedder: {component: a, prompt_input: b}}}",
       "pipeline.strategy.prefill_embedder: missing field `prefill_output` at line 1 column 62"},
      {"pipeline: {models: {}, strategy: {kind: c, state: !x {}}}",
       "pipeline.strategy.state: invalid type: enum, expected any valid JSON value at line 1 column 51"},
      {"pipeline: {models: {}, strategy: {kind: c, batching: 18446744073709551616}}",
       "pipeline.strategy.batching: JSON number out of range at line 1 column 54"},
      {"pipeline: {models: {}, strategy: {kind: [c]}}",
       "pipeline.strategy.kind: invalid type: sequence, expected a string at line 1 column 41"},
  };
  expect_errors(cases);
  // Each nested strategy takes three levels (stages, stage, strategy) of 128.
  EXPECT_EQ(error_of(nested_strategies(41)), "ok");
  EXPECT_EQ(error_of(nested_strategies(42)).substr(0, 24), "recursion limit exceeded");
  // A strategy whose stage aliases the strategy itself expands without end, and the depth limit is
  // what stops it.
  EXPECT_EQ(error_of("x: &s {kind: c, stages: [{name: n, strategy: *s}]}\npipeline: {models: {}, strategy: *s}")
                .substr(0, 24),
            "recursion limit exceeded");
}

// Reads pipeline forms: duplicate model names keep the last entry, unknown strategy kinds keep
// their text, aliases copy whole stages, and two spellings select the same run_on kind.
TEST(YamlMetadataValues, PipelineForms) {
  auto m = read(
      "pipeline:\n"
      "  models:\n"
      "    b: {filename: 1, type: t}\n"
      "    a: {filename: x, type: t, tokenizer: ~}\n"
      "    b: {filename: 2, type: t}\n"
      "  dataflow:\n"
      "    - {from: , to: b.in}\n"
      "  strategy: &outer\n"
      "    kind: Autoregressive\n"
      "    stages:\n"
      "      - &stage {name: s, strategy: {kind: diffusion-steps}, run_on: always}\n"
      "      - *stage\n"
      "    scheduler_config: ~\n"
      "    state:\n"
      "  phases: {a: {run_on: every_step}, b: {run_on: '', when_present: ~}}\n"
      "  vision: {}\n");
  // filename 2 is a YAML integer stored as the string "2", and "a" sorts before "b".
  const PipelineSpec& p = *m.pipeline;
  ASSERT_EQ(p.models.size(), 2u);
  EXPECT_EQ(p.models.begin()->first, "a");
  EXPECT_EQ(p.models.at("b").filename, "2");
  EXPECT_EQ(p.dataflow.at(0).from, "");
  // Kind matching is case-sensitive: "Autoregressive" is not recognised and is kept as Other with
  // its raw text.
  EXPECT_EQ(p.strategy.kind.kind, StrategyKind::Kind::Other);
  EXPECT_EQ(p.strategy.kind.other, "Autoregressive");
  ASSERT_EQ(p.strategy.stages.size(), 2u);
  // The second stage is an alias of the first, so the two compare equal.
  EXPECT_TRUE(p.strategy.stages[0] == p.strategy.stages[1]);
  // "diffusion-steps" selects the Iterative kind.
  EXPECT_EQ(p.strategy.stages[0].strategy->kind.kind, StrategyKind::Kind::Iterative);
  // The stage's "always" and phase a's "every_step" both select EveryStep, while phase b's empty
  // string falls to Other.
  EXPECT_EQ(p.strategy.stages[0].run_on->kind, RunOn::Kind::EveryStep);
  // A null scheduler_config and an empty state both leave their fields unset; an empty vision
  // mapping is present with defaults.
  EXPECT_EQ(p.strategy.scheduler_config, std::nullopt);
  EXPECT_EQ(p.strategy.state, std::nullopt);
  EXPECT_EQ(p.phases.at("a").run_on.kind, RunOn::Kind::EveryStep);
  EXPECT_EQ(p.phases.at("b").run_on.kind, RunOn::Kind::Other);
  EXPECT_EQ(p.phases.at("b").when_present, std::nullopt);
  ASSERT_TRUE(p.vision.has_value());
  EXPECT_TRUE(*p.vision == PipelineVisionConfig{});
}

// Strategy and speculator errors: method and proposal_type are two keys for one field, as are
// tokens_per_step and num_speculative_tokens, so giving both is a duplicate in either order.
TEST(YamlMetadataErrors, StrategyAndSpeculator) {
  // An empty lm_head source reaches the variant check as ""; target_hidden_layout accepts only the
  // upper-case BSH or BSHC.
  const Case cases[] = {
      {"strategy: !x", "strategy: missing field `kind` at line 1 column 11"},
      {"strategy: {}", "strategy: missing field `kind` at line 1 column 11"},
      {"strategy: [a]", "strategy: invalid type: sequence, expected struct StrategySpec at line 1 column 11"},
      {"strategy: {kind: k, draft: {depth: 1}}", "strategy.draft: missing field `producer` at line 1 column 28"},
      {"speculative: {method: mtp, proposal_type: mtp}", "speculative: duplicate field `proposal_type` at line 1 column 14"},
      {"speculative: {proposal_type: mtp, method: mtp}", "speculative: duplicate field `proposal_type` at line 1 column 14"},
      {"speculative: {proposal_type: x, tokens_per_step: 1, num_speculative_tokens: 2}",
       "speculative: duplicate field `num_speculative_tokens` at line 1 column 14"},
      {"speculative: {proposal_type: x, num_speculative_tokens: }",
       "speculative.num_speculative_tokens: invalid type: unit value, expected usize at line 1 column 57"},
      {"speculative: {model: a}", "speculative: missing field `proposal_type` at line 1 column 14"},
      {"speculative: {model: a, model: b}", "speculative: duplicate field `model` at line 1 column 14"},
      {"speculative: {proposal_type: x, shared_kv: null}",
       "speculative.shared_kv: invalid type: unit value, expected a sequence at line 1 column 44"},
      {"speculative:\n  proposal_type: x\n  shared_kv:\n    - name: a\n    -\n",
       "speculative.shared_kv[1]: missing field `name` at line 5 column 6"},
      {"speculative: {proposal_type: x, shared_kv: [{name: a, target_layers: ~}]}",
       "speculative.shared_kv[0].target_layers: invalid type: unit value, expected a sequence at line 1 column 70"},
      {"speculative: {proposal_type: x, verifier: {architectures: ~}}",
       "speculative.verifier.architectures: invalid type: unit value, expected a sequence at line 1 column 59"},
      {"speculative: {proposal_type: x, lm_head: {name: w}}",
       "speculative.lm_head: missing field `source` at line 1 column 42"},
      {"speculative: {proposal_type: x, lm_head: {source: target_initializer}}",
       "speculative.lm_head: missing field `name` at line 1 column 42"},
      {"speculative: {proposal_type: x, lm_head: {source: , name: w}}",
       "speculative.lm_head.source: unknown variant ``, expected `target_initializer` at line 1 column 51"},
      {"speculative: {proposal_type: x, target_hidden_layout: bsh}",
       "speculative.target_hidden_layout: unknown variant `bsh`, expected `BSH` or `BSHC` at line 1 column 55"},
      {"speculative: {proposal_type: [x]}",
       "speculative.proposal_type: invalid type: sequence, expected a string at line 1 column 30"},
  };
  expect_errors(cases);
}

// Speculator defaults and the alternate key names, then the same names inside a strategy, where
// they are separate fields.
TEST(YamlMetadataValues, SpeculatorDefaultsAndSecondKeys) {
  auto only = read("speculative: {proposal_type: mtp}");
  const SpeculatorConfig& s = *only.speculator_config;
  EXPECT_EQ(s.proposal_type.kind, ProposalMethod::Kind::Mtp);
  // With num_speculative_tokens absent it defaults to 4, and shared_kv defaults to empty.
  EXPECT_EQ(s.num_speculative_tokens, 4u);
  EXPECT_TRUE(s.shared_kv.empty());
  // "EAGLE-3" selects Eagle3, tokens_per_step fills num_speculative_tokens, and a tag with an
  // empty value selects the accepted-prefix kv mode.
  auto second = read("speculator_config: {method: EAGLE-3, tokens_per_step: 2, kv_mode: !accepted_prefix }");
  EXPECT_EQ(second.speculator_config->proposal_type.kind, ProposalMethod::Kind::Eagle3);
  EXPECT_EQ(second.speculator_config->num_speculative_tokens, 2u);
  EXPECT_EQ(second.speculator_config->kv_mode, MtpKvMode::AcceptedPrefix);
  // A null proposal type is kept as Other with the text "~".
  EXPECT_EQ(read("speculative: {proposal_type: ~}").speculator_config->proposal_type.other, "~");
  // Within a strategy the same two keys are fields of their own records.
  auto strategy = read("strategy: {kind: k, tokens_per_step: 3, verify: {method: tree}, draft: {producer: p, ngram: 3}}");
  EXPECT_EQ(strategy.strategy->tokens_per_step, 3u);
  EXPECT_EQ(strategy.strategy->verify->method, "tree");
  // ngram is held as a JSON value, so 3 comes through as an unsigned integer JSON number.
  EXPECT_EQ(strategy.strategy->draft->ngram, json::JsonValue(uint64_t{3}));
  // A tag-only verify is present, but an empty verify stays unset.
  auto verify = read("strategy: {kind: k, verify: !x }");
  EXPECT_TRUE(verify.strategy->verify.has_value());
  EXPECT_EQ(read("strategy: {kind: k, verify: }").strategy->verify, std::nullopt);
  EXPECT_TRUE(read("speculative: {proposal_type: x, verifier: {}}").speculator_config->verifier->architectures.empty());
}

// One transform with the given `size` value.
std::string sized(std::string_view size) {
  return "preprocessing:\n  image:\n    outputs: []\n    transforms:\n      - op: resize\n        size: " +
         std::string(size) + "\n";
}

// Preprocessing errors: outputs is required, transforms entries need op and name-keyed records
// need dtype, scale refuses a quoted number, and a tagged size cannot enter the untagged size
// enum.
TEST(YamlMetadataErrors, Preprocessing) {
  const Case cases[] = {
      {"preprocessing: []", "preprocessing: invalid type: sequence, expected struct PreprocessingSpec at line 1 column 16"},
      {"preprocessing: {image: {}}", "preprocessing.image: missing field `outputs` at line 1 column 24"},
      {"preprocessing: {image: {outputs: [], transforms: ~}}",
       "preprocessing.image.transforms: invalid type: unit value, expected a sequence at line 1 column 50"},
      {"preprocessing:\n  image:\n    outputs: []\n    transforms:\n      -\n",
       "preprocessing.image.transforms[0]: missing field `op` at line 5 column 8"},
      {"preprocessing: {image: {outputs: [{Op: a}]}}",
       "preprocessing.image.outputs[0]: missing field `name` at line 1 column 35"},
      {"preprocessing: {image: {outputs: [{name: a, content: b}]}}",
       "preprocessing.image.outputs[0]: missing field `dtype` at line 1 column 35"},
      {"preprocessing: {image: {outputs: [], transforms: [{Op: a}]}}",
       "preprocessing.image.transforms[0]: missing field `op` at line 1 column 51"},
      {"preprocessing: {image: {outputs: [], transforms: [{op: a, mean: 0.5}]}}",
       "preprocessing.image.transforms[0].mean: invalid type: floating point `0.5`, expected a sequence at line 1 "
       "column 65"},
      {"preprocessing: {image: {outputs: [], transforms: [{op: a, op: a}]}}",
       "preprocessing.image.transforms[0]: duplicate field `op` at line 1 column 51"},
      {"preprocessing: {image: {outputs: [], transforms: [{op: a, scale: '2'}]}}",
       "preprocessing.image.transforms[0].scale: invalid type: string \"2\", expected f64 at line 1 column 66"},
      {sized("!x 5"),
       "preprocessing.image.transforms[0].size: untagged and internally tagged enums do not support enum input at "
       "line 6 column 15"},
      {sized("!!int x"),
       "preprocessing.image.transforms[0].size: invalid value: string \"x\", expected an integer at line 6 column 15"},
  };
  expect_errors(cases);
  // A quoted number, negatives, fractions, 4294967296 (2^32), lists, incomplete or duplicated
  // dimensions, a non-string extra key and 2^64 all fail, positioned at the transform mapping, not
  // at size.
  for (const char* size : {"'224'", "-1", "1.5", "4294967296", "[1, 2]", "{width: 1}", "{width: 1, width: 2, height: 3}",
                           "{width: 1, height: 2, true: 3}", "{width: -1, height: 2}", "18446744073709551616"}) {
    EXPECT_EQ(error_of(sized(size)),
              "preprocessing.image.transforms[0]: data did not match any variant of untagged enum ImageSizeSpec at line "
              "5 column 9")
        << size;
  }
  // Accepted sizes: a plain or hex integer up to 4294967295 gives one square size, and a mapping
  // gives width and height, ignoring the extra keep key; keys 0 and 1 give width 5 and height 6.
  struct SizeCase {
    const char* text;
    ImageSizeSpec size;
  } sizes[] = {
      {"224", {224u}},
      {"0x10", {16u}},
      {"4294967295", {4294967295u}},
      {"{width: 448, height: 336, keep: 1}", {ImageSizeSpec::Dimensions{448, 336}}},
      {"{0: 5, 1: 6}", {ImageSizeSpec::Dimensions{5, 6}}},
  };
  for (const auto& c : sizes) {
    auto m = read(sized(c.text));
    ASSERT_TRUE(m.preprocessing && m.preprocessing->image) << c.text;
    EXPECT_TRUE(m.preprocessing->image->transforms.at(0).size == c.size) << c.text;
  }
  // A null size is unset, an empty preprocessing mapping leaves image unset, and a null op reads
  // as "~".
  EXPECT_EQ(read(sized("~")).preprocessing->image->transforms.at(0).size, std::nullopt);
  EXPECT_EQ(read("preprocessing: {}").preprocessing->image, std::nullopt);
  EXPECT_EQ(read("preprocessing: {image: {outputs: [], transforms: [{op: ~}]}}").preprocessing->image->transforms[0].op,
            "~");
}

// Errors in tokens, hardware and structured output: eos_token_id must be a list even for one id,
// and 9223372036854775808 (2^63) is past the int64 range.
TEST(YamlMetadataErrors, GenerationTokensHardwareAndStructuredOutput) {
  // 1e400 is beyond double range and reaches the reader as the string "1e400", unlike 1e39, which
  // read as infinity.
  const Case cases[] = {
      {"tokens: {eos_token_id: 2}", "tokens.eos_token_id: invalid type: integer `2`, expected a sequence at line 1 column 24"},
      {"tokens: {eos_token_id: [1, ~]}", "tokens.eos_token_id[1]: invalid type: unit value, expected i64 at line 1 column 28"},
      {"tokens: {pad_token_id: 9223372036854775808}",
       "tokens.pad_token_id: invalid type: integer `9223372036854775808`, expected i64 at line 1 column 24"},
      {"hardware_requirements: {required_dtypes: float16}",
       "hardware_requirements.required_dtypes: invalid type: string \"float16\", expected a sequence at line 1 column 42"},
      {"hardware_requirements: {min_memory_gb: 1e400}",
       "hardware_requirements.min_memory_gb: invalid type: string \"1e400\", expected f32 at line 1 column 40"},
      {"structured_output: {training_format: [json]}",
       "structured_output.training_format: invalid type: sequence, expected a string at line 1 column 38"},
  };
  expect_errors(cases);
  // Empty values leave pad_token_id and required_dtypes unset; the differently cased memory key
  // and the singular stop_sequence are unknown and ignored, so those fields stay unset, and a
  // quoted '~' stays text.
  auto m = read(
      "tokens: {eos_token_id: [2, 2], pad_token_id: }\n"
      "hardware_requirements: {required_dtypes: , Kv_Cache_Memory_Per_1k_Tokens_Mb: 5}\n"
      "structured_output: {training_format: '~', stop_sequence: [x]}");
  EXPECT_EQ(m.tokens->eos_token_id, (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(m.tokens->pad_token_id, std::nullopt);
  EXPECT_EQ(m.hardware_requirements->required_dtypes, std::nullopt);
  EXPECT_EQ(m.hardware_requirements->kv_cache_memory_per_1k_tokens_mb, std::nullopt);
  EXPECT_EQ(m.structured_output->training_format, "~");
  EXPECT_EQ(m.structured_output->stop_sequences, std::nullopt);
}

}  // namespace
}  // namespace sabrel::metadata
