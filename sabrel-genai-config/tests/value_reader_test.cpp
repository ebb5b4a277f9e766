// The in-memory value reader over the record tables: the golden document in
// both forms, the array-length and missing-field rules of every record,
// enumerations, the readers of their own (text selectors, proposal methods,
// presence keys, tensor dimensions, image sizes), number conversions, and the
// exact messages, which carry no position.
#include "sabrel-genai-config/value_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "inference-metadata/tests/golden_document.h"
#include "lib/json/reader.h"
#include "lib/json/writer.h"

namespace sabrel::genai {
namespace {

using namespace sabrel::metadata;
using json::JsonValue;
using json::schema::Kind;
using json::schema::TypeDesc;

// Parses with the JSON text reader so each test can state its input as text. A parse failure is
// recorded as a non-fatal expectation and yields a default JsonValue, so the value reader then
// reports on that value instead of the test stopping.
JsonValue value_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text << ": " << v.error().to_string();
  return v ? std::move(*v) : JsonValue();
}

// The message of reading `text` (as a value) as a T, or "" when it reads.
template <class T>
std::string error_of(std::string_view text) {
  // The text has already become a tree before the value reader runs, so any message here comes
  // from the value reader rather than the text parser.
  auto v = deserialize_from_value<T>(value_of(text));
  if (v) return "";
  // A value tree has no lines, so a non-zero line would mean the error came from the text parse in
  // value_of rather than from the reader.
  EXPECT_EQ(v.error().line, 0u) << "value errors carry no position";
  return v.error().to_string();
}

// Reads text that must succeed; on failure it returns a default-constructed T, so the comparisons
// that follow fail readably instead of touching an empty result. T must therefore be
// default-constructible.
template <class T>
T read(std::string_view text) {
  auto v = deserialize_from_value<T>(value_of(text));
  EXPECT_TRUE(v) << text << ": " << v.error().to_string();
  return v ? std::move(*v) : T{};
}

// The actual message is computed when the case array is built, so every case is read even if an
// earlier one mismatches; an empty expected text means the read must succeed.
struct ErrorCase {
  std::string error;
  std::string expected;
};

// The golden text is read twice, once as the tree parsed from text and once after conversion to
// the positional array form, and both reads must give the same expected document.
TEST(ValueReader, GoldenDocumentReadsInObjectAndArrayForm) {
  const JsonValue tree = value_of(golden::golden_text());
  auto from_object = deserialize_inference_metadata_from_value(tree);
  ASSERT_TRUE(from_object) << from_object.error().to_string();
  const InferenceMetadata expected = golden::expected_document();
  // The sections are compared one by one before the whole document, so a mismatch points to the
  // section that differs.
  EXPECT_EQ(from_object->model, expected.model);
  EXPECT_EQ(from_object->pipeline, expected.pipeline);
  EXPECT_EQ(from_object->speculator_config, expected.speculator_config);
  EXPECT_EQ(from_object->preprocessing, expected.preprocessing);
  EXPECT_EQ(*from_object, expected);

  // to_array_form walks the tree using the type description, so each record object becomes an
  // array of its field values in declaration order; the top-level record must therefore come out
  // as an array.
  const JsonValue arrays = golden::to_array_form(tree, json::schema::type_of<InferenceMetadata>());
  ASSERT_TRUE(arrays.is_array());
  auto from_arrays = deserialize_inference_metadata_from_value(arrays);
  // On failure the converted array form is written out, since it exists only in memory.
  ASSERT_TRUE(from_arrays) << from_arrays.error().to_string() << "\n" << json::write(arrays);
  EXPECT_EQ(*from_arrays, expected);
}

// A value every reader of the type accepts, in its shortest array form.
JsonValue sample_value(const TypeDesc& t) {
  // Optional gives null, Boxed takes its element's sample, and a Record gives an array with one
  // sample per field, so its length always equals the field count. For fields of string, optional
  // and list kinds the result is ["x", null, []]. Every other kind, including numeric ones, falls
  // to the integer 1. An enumeration uses its first name, so it must have at least one.
  switch (t.kind) {
    case Kind::Optional: return JsonValue();
    case Kind::Boxed: return sample_value(*t.element);
    case Kind::String:
    case Kind::Text: return JsonValue("x");
    case Kind::Bool: return JsonValue(true);
    case Kind::List: return JsonValue::Array{};
    case Kind::Map: return json::JsonObject{};
    case Kind::Enum: return JsonValue(t.enumeration->names[0]);
    case Kind::Record: {
      JsonValue::Array fields;
      for (const auto& f : t.record->fields) fields.push_back(sample_value(*f.type));
      return fields;
    }
    default: return JsonValue(1);
  }
}

// One row per record type; the function pointer lets a single loop read every type without
// templates.
struct RecordCase {
  std::string_view name;
  const TypeDesc* type;
  std::string (*read)(std::string_view);
  size_t min_array;                   // shorter arrays fail; `fields` is the longest accepted
  std::string_view first_required;    // reported for an empty object, "" when it reads
};

// Binds error_of<T> and the type description of T, so a row can never pair one type's reader with
// another type's description.
template <class T>
RecordCase record_case(std::string_view name, size_t min_array, std::string_view first_required) {
  return RecordCase{name, &json::schema::type_of<T>(), &error_of<T>, min_array, first_required};
}

// min_array and first_required are independent. StructuredOutputSpec needs at least 3 array
// elements yet reads from an empty object, while MixtureOfExpertsSpec fails both ways. Each name
// must equal the descriptor's own record name, which the test checks first.
const RecordCase kRecords[] = {
    record_case<InferenceMetadata>("InferenceMetadata", 0, ""),
    record_case<GenerationDefaults>("GenerationDefaults", 0, ""),
    record_case<SpecialTokens>("SpecialTokens", 0, ""),
    record_case<StructuredOutputSpec>("StructuredOutputSpec", 3, ""),
    record_case<HardwareRequirements>("HardwareRequirements", 6, ""),
    record_case<MixtureOfExpertsSpec>("MixtureOfExpertsSpec", 8, "representation"),
    record_case<MoERouterSpec>("MoERouterSpec", 4, "score_function"),
    record_case<ModelCapabilities>("ModelCapabilities", 5, ""),
    record_case<AttentionConfig>("AttentionConfig", 8, "type"),
    record_case<KeySequenceLengthsSpec>("KeySequenceLengthsSpec", 0, ""),
    record_case<SpeculativeModelInfo>("SpeculativeModelInfo", 2, ""),
    record_case<RuntimeConfigurable>("RuntimeConfigurable", 4, ""),
    record_case<RuntimeKvConfig>("RuntimeKvConfig", 1, "dtype"),
    record_case<ChunkedPrefillConfig>("ChunkedPrefillConfig", 1, ""),
    record_case<ModelIoSpec>("ModelIoSpec", 0, ""),
    record_case<LoopStatePair>("LoopStatePair", 2, "input"),
    record_case<OptionalInputSpec>("OptionalInputSpec", 2, "presence"),
    record_case<AbsentInputSpec>("AbsentInputSpec", 2, "kind"),
    record_case<KvCacheSpec>("KvCacheSpec", 4, ""),
    record_case<KvQuantTolerance>("KvQuantTolerance", 2, ""),
    record_case<KvComponentTolerance>("KvComponentTolerance", 3, ""),
    record_case<LayerPrecisionOverride>("LayerPrecisionOverride", 2, "layers"),
    record_case<KvCacheOperations>("KvCacheOperations", 3, ""),
    record_case<QuantizationIntent>("QuantizationIntent", 2, ""),
    record_case<QuantizationOverride>("QuantizationOverride", 3, "precision"),
    record_case<PreprocessingSpec>("PreprocessingSpec", 0, ""),
    record_case<ImagePreprocessingProgram>("ImagePreprocessingProgram", 2, "outputs"),
    record_case<ImageTransform>("ImageTransform", 1, "op"),
    record_case<ImageOutputBinding>("ImageOutputBinding", 4, "name"),
    record_case<PositionProgram>("PositionProgram", 2, "input"),
    record_case<PipelineVisionConfig>("PipelineVisionConfig", 0, ""),
    record_case<StrategySpec>("StrategySpec", 7, "kind"),
    record_case<DraftConfig>("DraftConfig", 5, "producer"),
    record_case<VerifyConfig>("VerifyConfig", 2, ""),
    record_case<PerformanceHints>("PerformanceHints", 2, ""),
    record_case<SpeculatorConfig>("SpeculatorConfig", 1, "proposal_type"),
    record_case<SpeculatorVerifier>("SpeculatorVerifier", 1, ""),
    record_case<SharedKvGroup>("SharedKvGroup", 1, "name"),
    record_case<MtpTargetInitializer>("MtpTargetInitializer", 2, "source"),
    record_case<PipelineSpec>("PipelineSpec", 3, "models"),
    record_case<PipelineComponentSpec>("PipelineComponentSpec", 4, "filename"),
    record_case<DataflowEdge>("DataflowEdge", 4, "from"),
    record_case<PhaseConfig>("PhaseConfig", 1, "run_on"),
    record_case<PipelineStrategy>("PipelineStrategy", 18, "kind"),
    record_case<PipelineStrategyStage>("PipelineStrategyStage", 3, "name"),
    record_case<SchedulerSpec>("SchedulerSpec", 12, "kind"),
    record_case<PreEmbedderSpec>("PreEmbedderSpec", 2, "component"),
    record_case<PrefillEmbedderSpec>("PrefillEmbedderSpec", 4, "component"),
};

// For each record, every array prefix from empty to full is read, plus one array with an extra
// element. After that come the object form with no keys, and three non-record values.
TEST(ValueReader, EveryRecordAcceptsItsArrayLengthsAndRefusesOthers) {
  for (const auto& rc : kRecords) {
    const auto& rd = *rc.type->record;
    // A mismatch here means the row's name and its type disagree, which would make every expected
    // message below wrong.
    ASSERT_EQ(rd.name, rc.name);
    const size_t fields = rd.fields.size();
    const JsonValue full = sample_value(*rc.type);
    for (size_t n = 0; n <= fields + 1; ++n) {
      // std::min keeps the copy inside the full sample when n is one past the field count. With 4
      // fields, n = 5 copies 4 elements and then appends a fifth.
      JsonValue::Array items(full.as_array().begin(), full.as_array().begin() + std::min(n, fields));
      if (n > fields) items.push_back(JsonValue(1));
      const std::string error = rc.read(json::write(JsonValue(items)));
      if (n > fields) {
        // An overlong array reports its own length n.
        EXPECT_EQ(error, "invalid length " + std::to_string(n) + ", expected fewer elements in array") << rc.name;
      } else if (n < rc.min_array) {
        // Only the prefix is checked because the length reported for a short array is not n.
        // Defaulted fields after the array's end are skipped, so the number can be larger (see the
        // next test).
        EXPECT_TRUE(error.starts_with("invalid length ")) << rc.name << " " << n << ": " << error;
        // The singular "element" is used when the record has exactly one field, as
        // ChunkedPrefillConfig does.
        EXPECT_TRUE(error.ends_with(", expected struct " + std::string(rc.name) + " with " + std::to_string(fields) +
                                    (fields == 1 ? " element" : " elements")))
            << error;
      } else {
        EXPECT_EQ(error, "") << rc.name << " " << n;
      }
    }
    // With no keys, the first field that has no default is named in the message. An empty
    // first_required means every field can be absent in object form.
    const std::string expected_empty =
        rc.first_required.empty() ? "" : "missing field `" + std::string(rc.first_required) + "`";
    EXPECT_EQ(rc.read("{}"), expected_empty) << rc.name;
    // A non-record value is refused by its JSON kind, and the message names the record expected.
    EXPECT_EQ(rc.read("null"), "invalid type: null, expected struct " + std::string(rc.name));
    EXPECT_EQ(rc.read("5"), "invalid type: integer `5`, expected struct " + std::string(rc.name));
    EXPECT_EQ(rc.read(R"("x")"), "invalid type: string \"x\", expected struct " + std::string(rc.name));
  }
}

TEST(ValueReader, ShortArraysNameTheFirstFieldWithoutDefault) {
  // The reported length is the position of the first field past the array's end that has no
  // default. ModelCapabilities [null, null] reports 3 because position 2 has a default.
  // ImageOutputBinding [] reports 1 because position 0 has one.
  const ErrorCase cases[] = {
      {error_of<DataflowEdge>("[]"), "invalid length 0, expected struct DataflowEdge with 4 elements"},
      {error_of<DataflowEdge>(R"(["a.x", "b.y"])"), "invalid length 2, expected struct DataflowEdge with 4 elements"},
      {error_of<ModelCapabilities>("[null, null]"), "invalid length 3, expected struct ModelCapabilities with 7 elements"},
      {error_of<ModelCapabilities>("[null, null, null, null]"),
       "invalid length 4, expected struct ModelCapabilities with 7 elements"},
      {error_of<AttentionConfig>(R"(["t", null, null, null, null, null])"),
       "invalid length 7, expected struct AttentionConfig with 8 elements"},
      {error_of<ImageOutputBinding>("[]"), "invalid length 1, expected struct ImageOutputBinding with 6 elements"},
      {error_of<PipelineSpec>("[{}]"), "invalid length 2, expected struct PipelineSpec with 6 elements"},
      {error_of<ImagePreprocessingProgram>("[[]]"),
       "invalid length 1, expected struct ImagePreprocessingProgram with 2 elements"},
      {error_of<ChunkedPrefillConfig>("[]"), "invalid length 0, expected struct ChunkedPrefillConfig with 1 element"},
      {error_of<MoERouterSpec>(R"(["s", "m", true])"), "invalid length 3, expected struct MoERouterSpec with 7 elements"},
      // A faulty element is reported before the array is found too long.
      {error_of<KvCacheOperations>(R"([true, 5, true, "extra"])"), "invalid type: integer `5`, expected a string"},
  };
  // Each case compares its message with the one expected.
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);

  // PipelineStrategy: places 11 to 15 and 18 to 23 have defaults, 16 and 17 not.
  const JsonValue full = sample_value(json::schema::type_of<PipelineStrategy>());
  // These lengths fall just before, inside and after the stretch of defaulted positions 11 to 15.
  for (size_t n : {0u, 10u, 11u, 12u, 16u, 17u, 18u}) {
    JsonValue::Array items(full.as_array().begin(), full.as_array().begin() + n);
    // A prefix of n elements fails at the first defaultless position at or after n. For n = 12,
    // positions 12 to 15 are skipped and 16 is reported; n = 17 reports 17; n = 18 reads, because
    // the remaining positions 18 to 23 all have defaults.
    const size_t reported = n <= 10 ? n : (n <= 16 ? 16 : 17);
    const std::string expected =
        n == 18 ? "" : "invalid length " + std::to_string(reported) + ", expected struct PipelineStrategy with 24 elements";
    EXPECT_EQ(error_of<PipelineStrategy>(json::write(JsonValue(items))), expected) << n;
  }

  // Fields left at their defaults by a short array.
  EXPECT_EQ(read<InferenceMetadata>(R"(["1", ["kv_cache"], {}])").required_capabilities,
            std::vector<std::string>{"kv_cache"});
  // Every field of these records has a default (min_array 0), so an empty array gives the
  // default-constructed record.
  EXPECT_EQ(read<InferenceMetadata>("[]"), InferenceMetadata{});
  EXPECT_EQ(read<ModelIoSpec>("[]"), ModelIoSpec{});
  // A single element fills only the first field, here the sequence source.
  EXPECT_EQ(read<ModelIoSpec>(R"(["token_ids"])").sequence_source, SequenceInputKind::TokenIds);
  // Five elements are given. The integer 2 is accepted for the float scaling_factor, and the
  // remaining fields take their defaults, which leaves groups_per_token absent.
  const auto router = read<MoERouterSpec>(R"(["s", "m", true, 2, 8])");
  EXPECT_EQ(router.scaling_factor, 2.0f);
  EXPECT_EQ(router.group_count, 8u);
  EXPECT_FALSE(router.groups_per_token);
  // When the array stops after the method, num_speculative_tokens takes its default of 4.
  const auto speculator = read<SpeculatorConfig>(R"(["dflash"])");
  EXPECT_EQ(speculator.proposal_type.kind, ProposalMethod::Kind::DFlash);
  EXPECT_EQ(speculator.num_speculative_tokens, 4u);
  EXPECT_EQ(read<SpeculatorConfig>(R"(["dflash", 2])").num_speculative_tokens, 2u);
  // Fields after the name are left at their defaults.
  EXPECT_EQ(read<SharedKvGroup>(R"(["g0"])"), (SharedKvGroup{"g0", {}, {}, {}, {}, {}}));
  EXPECT_EQ(read<PhaseConfig>(R"(["prompt_only"])"), (PhaseConfig{RunOn{RunOn::Kind::PromptOnly, {}}, std::nullopt}));
}

// In object form the entries are read in document order, and absent fields are only checked after
// the last entry. A faulty value is therefore reported ahead of a missing key, and a nested fault
// in one map entry is reported before later entries are read.
TEST(ValueReader, MapFormSettlesFieldsAfterTheLastEntry) {
  const ErrorCase cases[] = {
      {error_of<MixtureOfExpertsSpec>(R"({"routed_expert_count": 1, "activation": "silu"})"),
       "missing field `representation`"},
      {error_of<MixtureOfExpertsSpec>(
           R"({"representation": "r", "routed_expert_count": 1, "shared_expert_count": 0, "experts_per_token": 2,
               "expert_intermediate_size": 3, "shared_expert_intermediate_size": 4, "activation": "silu",
               "router": null})"),
       "invalid type: null, expected struct MoERouterSpec"},
      {error_of<MtpTargetInitializer>(R"({"source": "target_initializer"})"), "missing field `name`"},
      {error_of<PipelineStrategyStage>(R"({"name": "s"})"), "missing field `strategy`"},
      {error_of<PositionProgram>(R"({"input": "position_ids"})"), "missing field `rank`"},
      // A faulty value is met before the absent key is looked for.
      {error_of<PipelineStrategy>(R"({"stages": null})"), "invalid type: null, expected a sequence"},
      {error_of<PipelineSpec>(R"({"models": {"b": {"type": "x"}, "a": null}})"), "missing field `filename`"},
      // Keys are exact: a key that differs in case is ignored with its value.
      {error_of<PhaseConfig>(R"({"Run_On": 5})"), "missing field `run_on`"},
      {error_of<SpeculatorConfig>(R"({"Proposal_Type": "mtp"})"), "missing field `proposal_type`"},
      // Null only means absent for an optional field.
      {error_of<AttentionConfig>(R"({"type": null})"), "invalid type: null, expected a string"},
      {error_of<ModelIoSpec>(R"({"optional_inputs": null})"), "invalid type: null, expected a map"},
      {error_of<InferenceMetadata>(R"({"required_capabilities": null})"), "invalid type: null, expected a sequence"},
      {error_of<SpeculatorConfig>(R"({"method": "mtp", "num_speculative_tokens": null})"),
       "invalid type: null, expected usize"},
      {error_of<SpeculatorVerifier>(R"({"architectures": null})"), "invalid type: null, expected a sequence"},
      {error_of<PipelineSpec>(R"({"models": [], "strategy": {"kind": "x"}})"), "invalid type: sequence, expected a map"},
  };
  // Each case compares its message with the one expected.
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);

  // Unknown keys are skipped together with their values. "Tokens" and "x" hold values no field
  // would accept, yet the document still reads as the default.
  EXPECT_EQ(read<InferenceMetadata>(R"({"Tokens": {"pad_token_id": "bad"}, "x": [1, {"y": null}]})"),
            InferenceMetadata{});
  // For an optional field, null means absent. An empty object, by contrast, creates the section
  // with its own defaults, so the two documents differ.
  EXPECT_NE(read<InferenceMetadata>(R"({"generation": {}})"), read<InferenceMetadata>(R"({"generation": null})"));
  EXPECT_EQ(read<InferenceMetadata>(R"({"generation": null})"), InferenceMetadata{});
  // Only outputs lacks a default here; transforms is left empty.
  const auto program = read<ImagePreprocessingProgram>(R"({"outputs": []})");
  EXPECT_TRUE(program.transforms.empty());

  // Keyed maps are ordered by key bytes, a shorter key before a longer one it begins.
  const auto spec = read<PipelineSpec>(
      R"({"models": {"vision": ["v.onnx", "enc", null, null], "decoder": ["d.onnx", "dec", null, null],
                     "Decoder": ["D.onnx", "dec", null, null], "decoder_2": ["d2.onnx", "dec", null, null]},
          "strategy": ["single_pass", null, null, null, null, null, null, null, null, null, null, null, null,
                       null, null, null, null, null]})");
  // Iterating the keyed map shows its order, not the order the entries were written in.
  std::vector<std::string> keys;
  for (const auto& entry : spec.models) keys.push_back(entry.first);
  // Byte order puts "Decoder" first because 'D' sorts below 'd', and "decoder" comes before
  // "decoder_2" because it is a prefix of it.
  EXPECT_EQ(keys, (std::vector<std::string>{"Decoder", "decoder", "decoder_2", "vision"}));
  // The strategy array has exactly 18 elements, the shortest PipelineStrategy accepts.
  EXPECT_EQ(spec.strategy.kind.kind, StrategyKind::Kind::SinglePass);
}

// Each alias pair fills one field, and a second key of the pair fails even when the first held
// null. The message names the same key whichever order they come in: `speculative` for both orders
// in InferenceMetadata.
TEST(ValueReader, AliasesShareOneFieldAndRefuseASecondKey) {
  const ErrorCase cases[] = {
      {error_of<InferenceMetadata>(R"({"speculative": null, "speculator_config": {"method": "mtp"}})"),
       "duplicate field `speculative`"},
      {error_of<InferenceMetadata>(R"({"speculator_config": {"method": "mtp"}, "speculative": 5})"),
       "duplicate field `speculative`"},
      {error_of<SpeculatorConfig>(R"({"method": "mtp", "proposal_type": 7})"), "duplicate field `proposal_type`"},
      {error_of<SpeculatorConfig>(R"({"method": "mtp", "tokens_per_step": 2, "num_speculative_tokens": 3})"),
       "duplicate field `num_speculative_tokens`"},
      // A faulty first value is reported instead.
      {error_of<InferenceMetadata>(R"({"speculative": 5, "speculator_config": null})"),
       "invalid type: integer `5`, expected struct SpeculatorConfig"},
  };
  // Each case compares its message with the one expected.
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);
  // The two aliases give equal documents, and the proposal methods "mtp" and "MTP" are read as the
  // same method.
  EXPECT_EQ(read<InferenceMetadata>(R"({"speculator_config": {"method": "mtp"}})"),
            read<InferenceMetadata>(R"({"speculative": {"proposal_type": "MTP"}})"));
  // tokens_per_step is the other name of num_speculative_tokens.
  EXPECT_EQ(read<SpeculatorConfig>(R"({"proposal_type": "mtp", "tokens_per_step": 2})").num_speculative_tokens, 2u);
}

// A plain enumeration takes an exact, case-sensitive name, or an object with one key whose value
// is null. The number of keys is checked before any name, so two keys fail the same way whether or
// not they are known names. A value other than null under the key fails as "expected unit".
TEST(ValueReader, PlainEnumerationsAreANameOrASingleEntryObject) {
  const ErrorCase cases[] = {
      {error_of<ModelIoSpec>(R"({"kv_ownership": {"shared": null}})"), ""},
      {error_of<ModelIoSpec>(R"({"kv_ownership": "Owned"})"), "unknown variant `Owned`, expected `owned` or `shared`"},
      {error_of<ModelIoSpec>(R"({"sequence_source": "token-ids"})"),
       "unknown variant `token-ids`, expected `token_ids` or `inputs_embeds`"},
      {error_of<ModelIoSpec>(R"({"kv_ownership": 5})"), "invalid type: integer `5`, expected string or map"},
      {error_of<ModelIoSpec>(R"({"kv_ownership": []})"), "invalid type: sequence, expected string or map"},
      {error_of<ModelIoSpec>(R"({"kv_ownership": {}})"), "invalid value: map, expected map with a single key"},
      {error_of<ModelIoSpec>(R"({"kv_ownership": {"owned": null, "shared": null}})"),
       "invalid value: map, expected map with a single key"},
      {error_of<ModelIoSpec>(R"({"kv_ownership": {"nope": null, "shared": null}})"),
       "invalid value: map, expected map with a single key"},
      {error_of<AbsentInputSpec>(R"({"kind": {"zeros": 1}, "shape": []})"), "invalid type: integer `1`, expected unit"},
      {error_of<AbsentInputSpec>(R"({"kind": "", "shape": []})"), "unknown variant ``, expected `zeros`"},
      {error_of<AbsentInputSpec>(R"({"kind": null, "shape": []})"), "invalid type: null, expected string or map"},
      {error_of<KeySequenceLengthsSpec>(R"({"scalar_broadcast": {"unit_batch": {}}})"),
       "invalid type: map, expected unit"},
      {error_of<MtpTargetInitializer>(R"({"source": {"nope": [1]}, "name": "x"})"),
       "unknown variant `nope`, expected `target_initializer`"},
      {error_of<SpeculatorConfig>(R"({"method": "mtp", "target_hidden_layout": "bsh"})"),
       "unknown variant `bsh`, expected `BSH` or `BSHC`"},
      {error_of<SpeculatorConfig>(R"({"method": "mtp", "kv_mode": "Proposal_Local"})"),
       "unknown variant `Proposal_Local`, expected `proposal_local` or `accepted_prefix`"},
  };
  // Each case compares its message with the one expected.
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);

  // The single-entry object form yields the same variant as the bare name.
  EXPECT_EQ(read<ModelIoSpec>(R"({"kv_ownership": {"shared": null}})").kv_ownership, KvOwnership::Shared);
  EXPECT_EQ(read<KeySequenceLengthsSpec>(R"({"scalar_broadcast": {"unit_batch": null}})").scalar_broadcast,
            SequenceLengthScalarBroadcast::UnitBatch);
  const auto mtp = read<SpeculatorConfig>(R"({"method": "mtp", "target_hidden_layout": "BSHC",
                                              "kv_mode": {"accepted_prefix": null}})");
  EXPECT_EQ(mtp.target_hidden_layout, MtpHiddenLayout::BSHC);
  EXPECT_EQ(mtp.kv_mode, MtpKvMode::AcceptedPrefix);
}

// Strategy kinds accept underscore or hyphen spellings but are case-sensitive. Any text that
// matches no kind, including the empty text, becomes Other and keeps its text.
TEST(ValueReader, TextSelectorsKeepUnknownTexts) {
  struct Case {
    std::string_view text;
    StrategyKind::Kind kind;
  };
  const Case kinds[] = {{"autoregressive", StrategyKind::Kind::Autoregressive},
                        {"diffusion_steps", StrategyKind::Kind::Iterative},
                        {"diffusion-steps", StrategyKind::Kind::Iterative},
                        {"nested-autoregressive", StrategyKind::Kind::NestedAutoregressive},
                        {"single-pass", StrategyKind::Kind::SinglePass},
                        {"Iterative", StrategyKind::Kind::Other},
                        {"", StrategyKind::Kind::Other}};
  for (const auto& c : kinds) {
    // The JSON is built by concatenation; none of these texts contains a quote or backslash, so no
    // escaping is needed.
    const auto s = read<PipelineStrategy>("{\"kind\": \"" + std::string(c.text) + "\"}");
    EXPECT_EQ(s.kind.kind, c.kind) << c.text;
    // The text is only kept for Other; known kinds are compared by kind alone.
    if (c.kind == StrategyKind::Kind::Other) {
      EXPECT_EQ(s.kind.other, c.text);
    }
  }
  const auto stage = read<PipelineStrategyStage>(R"({"name": "s", "strategy": {"kind": "x"}, "run_on": "always"})");
  // "always" selects EveryStep, while the spelling "every-step" is not recognized and is kept as
  // Other.
  EXPECT_EQ(stage.run_on, (RunOn{RunOn::Kind::EveryStep, {}}));
  EXPECT_EQ(read<PhaseConfig>(R"({"run_on": "every-step"})").run_on, (RunOn{RunOn::Kind::Other, "every-step"}));
  // A selector must be a string; unlike plain enumerations, the single-entry object form is
  // refused.
  EXPECT_EQ(error_of<PipelineStrategy>(R"({"kind": {"autoregressive": null}})"),
            "invalid type: map, expected a string");
  EXPECT_EQ(error_of<PhaseConfig>(R"({"run_on": 3})"), "invalid type: integer `3`, expected a string");

  struct Method {
    std::string_view text;
    ProposalMethod expected;
  };
  using PK = ProposalMethod::Kind;
  // Proposal methods ignore case, but punctuation and spacing must match a known spelling.
  // "eagle_3", "SharedKv" and "mtp " with its trailing space all fall to Other with their text
  // kept, while "EAGLE-3", "SHARED-KV" and bare "Eagle" are recognized.
  const Method methods[] = {{"Eagle", {PK::Eagle3, {}}},         {"EAGLE-3", {PK::Eagle3, {}}},
                            {"P-EAGLE", {PK::PEagle, {}}},       {"MTP", {PK::Mtp, {}}},
                            {"D-Flash", {PK::DFlash, {}}},       {"SHARED-KV", {PK::SharedKv, {}}},
                            {"SharedKv", {PK::Other, "SharedKv"}}, {"eagle_3", {PK::Other, "eagle_3"}},
                            {"mtp ", {PK::Other, "mtp "}},       {"", {PK::Other, ""}}};
  for (const auto& m : methods) {
    // The array form puts the method in the first element.
    EXPECT_EQ(read<SpeculatorConfig>("[\"" + std::string(m.text) + "\"]").proposal_type, m.expected) << m.text;
  }
  EXPECT_EQ(error_of<SpeculatorConfig>(R"({"method": null})"), "invalid type: null, expected a string");
  EXPECT_EQ(error_of<SpeculatorConfig>(R"({"method": 3})"), "invalid type: integer `3`, expected a string");
}

// Some fields use readers of their own with narrower rules. An untagged representation reports one
// general message when no variant fits, rather than the fault of each variant.
TEST(ValueReader, FieldReadersOfTheirOwn) {
  const ErrorCase cases[] = {
      // Presence keys: any text but the empty one.
      {error_of<OptionalInputSpec>(R"({"presence": "", "absent": {"kind": "zeros", "shape": []}})"),
       "presence keys must not be empty"},
      {error_of<OptionalInputSpec>(R"({"presence": 7})"), "invalid type: integer `7`, expected a string"},
      {error_of<OptionalInputSpec>(R"(["image"])"), "invalid length 1, expected struct OptionalInputSpec with 2 elements"},
      {error_of<PhaseConfig>(R"({"run_on": "x", "when_present": ""})"), "presence keys must not be empty"},
      {error_of<PhaseConfig>(R"({"run_on": "x", "when_present": 1})"), "invalid type: integer `1`, expected a string"},
      // Tensor dimensions: a non-negative integer or a non-empty text.
      {error_of<AbsentInputSpec>(R"({"kind": "zeros", "shape": [-1]})"), "tensor dimensions must be non-negative"},
      {error_of<AbsentInputSpec>(R"({"kind": "zeros", "shape": [""]})"), "tensor symbols must not be empty"},
      {error_of<AbsentInputSpec>(R"({"kind": "zeros", "shape": [2.0]})"),
       "data did not match any variant of untagged enum Representation"},
      {error_of<AbsentInputSpec>(R"({"kind": "zeros", "shape": [9223372036854775808]})"),
       "data did not match any variant of untagged enum Representation"},
      {error_of<AbsentInputSpec>(R"({"kind": "zeros", "shape": [null]})"),
       "data did not match any variant of untagged enum Representation"},
      {error_of<AbsentInputSpec>(R"({"kind": "zeros", "shape": null})"), "invalid type: null, expected a sequence"},
      // Image sizes: one u32, or an object with width and height.
      {error_of<ImageTransform>(R"({"op": "resize", "size": [448, 336]})"),
       "data did not match any variant of untagged enum ImageSizeSpec"},
      {error_of<ImageTransform>(R"({"op": "resize", "size": 448.0})"),
       "data did not match any variant of untagged enum ImageSizeSpec"},
      {error_of<ImageTransform>(R"({"op": "resize", "size": 4294967296})"),
       "data did not match any variant of untagged enum ImageSizeSpec"},
      {error_of<ImageTransform>(R"({"op": "resize", "size": {"width": 448}})"),
       "data did not match any variant of untagged enum ImageSizeSpec"},
      {error_of<ImageTransform>(R"({"op": "resize", "size": {"width": 448, "height": -1}})"),
       "data did not match any variant of untagged enum ImageSizeSpec"},
  };
  // Each case compares its message with the one expected.
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);

  // Only the empty text is refused; a single space is a valid presence key.
  EXPECT_EQ(read<PhaseConfig>(R"({"run_on": "x", "when_present": " "})").when_present, " ");
  // Integers up to INT64_MAX become fixed sizes, and texts become symbols; "3" stays a symbol and
  // is not converted to a number.
  const auto absent = read<AbsentInputSpec>(R"({"kind": "zeros", "shape": [1, "seq", 0, "3", 9223372036854775807]})");
  EXPECT_EQ(absent.shape, (std::vector<Representation>{{Representation::Fixed{1}},
                                                        {Representation::Symbol{"seq"}},
                                                        {Representation::Fixed{0}},
                                                        {Representation::Symbol{"3"}},
                                                        {Representation::Fixed{INT64_MAX}}}));
  // A bare u32 gives one size for both sides.
  EXPECT_EQ(read<ImageTransform>(R"({"op": "resize", "size": 448})").size, ImageSizeSpec{448u});
  // An object needs both width and height in any order; other keys such as "x" are ignored.
  EXPECT_EQ(read<ImageTransform>(R"({"op": "resize", "size": {"height": 336, "x": [], "width": 448}})").size,
            (ImageSizeSpec{ImageSizeSpec::Dimensions{448, 336}}));
  // Each map entry may be in either form independently: pixel_values is an array and
  // attention_mask an object. Entries are stored sorted by key, so attention_mask comes first.
  const auto io = read<ModelIoSpec>(R"({"optional_inputs": {"pixel_values": [" ", ["zeros", []]],
                                                            "attention_mask": {"presence": "m", "absent": {"kind": "zeros", "shape": [1]}}}})");
  ASSERT_EQ(io.optional_inputs.size(), 2u);
  EXPECT_EQ(io.optional_inputs.begin()->first, "attention_mask");
  EXPECT_EQ(io.optional_inputs.at("pixel_values").presence, " ");
}

// Scalars are never converted between strings, numbers and booleans. A float with an integral
// value such as 2.0 is still refused for usize, and a negative integer fails as an invalid value
// rather than an invalid type.
TEST(ValueReader, ScalarsAndListsFollowTheirKinds) {
  const ErrorCase cases[] = {
      {error_of<GenerationDefaults>(R"({"top_k": 2.0})"), "invalid type: floating point `2.0`, expected usize"},
      {error_of<GenerationDefaults>(R"({"top_k": -1})"), "invalid value: integer `-1`, expected usize"},
      {error_of<GenerationDefaults>(R"({"top_k": "2"})"), "invalid type: string \"2\", expected usize"},
      {error_of<GenerationDefaults>(R"({"do_sample": "true"})"), "invalid type: string \"true\", expected a boolean"},
      {error_of<GenerationDefaults>(R"({"do_sample": 1})"), "invalid type: integer `1`, expected a boolean"},
      {error_of<GenerationDefaults>(R"({"temperature": "hot"})"), "invalid type: string \"hot\", expected f32"},
      {error_of<SpecialTokens>(R"({"pad_token_id": 9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {error_of<SpecialTokens>(R"({"eos_token_id": 2})"), "invalid type: integer `2`, expected a sequence"},
      {error_of<KvCacheSpec>(R"({"sensitive_layers": [2147483648]})"),
       "invalid value: integer `2147483648`, expected i32"},
      {error_of<KvCacheSpec>(R"({"sensitive_layers": [1.5]})"), "invalid type: floating point `1.5`, expected i32"},
      {error_of<KvCacheSpec>(R"({"native_dtype": true})"), "invalid type: boolean `true`, expected a string"},
      {error_of<InferenceMetadata>(R"({"required_capabilities": ["a", 3]})"),
       "invalid type: integer `3`, expected a string"},
      {error_of<DraftConfig>(R"({"producer": "p", "heads": 4})"), "invalid type: integer `4`, expected a string"},
      {error_of<HardwareRequirements>(R"({"required_dtypes": "float16"})"),
       "invalid type: string \"float16\", expected a sequence"},
  };
  // Each case compares its message with the one expected.
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);
  // Texts are described quoted and escaped.
  EXPECT_EQ(error_of<KvCacheSpec>(R"({"operations": "a\"b\n"})"),
            "invalid type: string \"a\\\"b\\n\", expected struct KvCacheOperations");

  // null at max_length leaves it absent, and the last element sets min_length to 0.
  const auto g = read<GenerationDefaults>(R"([true, 0.7, 3, 1, null, null, null, 0])");
  EXPECT_EQ(g.do_sample, true);
  EXPECT_EQ(g.temperature, 0.7f);
  EXPECT_EQ(g.top_p, 1.0f);
  EXPECT_EQ(g.min_length, 0u);
  EXPECT_FALSE(g.max_length);
  // 1e39 is beyond the float range and reads as infinity rather than failing.
  EXPECT_EQ(read<HardwareRequirements>(R"({"min_memory_gb": 1e39})").min_memory_gb,
            std::numeric_limits<float>::infinity());
  EXPECT_EQ(read<SpecialTokens>(R"({"pad_token_id": -1, "eos_token_id": [2, 32000]})"),
            (SpecialTokens{-1, {}, std::vector<int64_t>{2, 32000}, {}, {}, {}, {}, {}}));
  // Both i32 bounds are accepted. The minimum is written as -2147483647 - 1 because 2147483648
  // does not fit an int literal.
  EXPECT_EQ(read<KvCacheSpec>(R"({"sensitive_layers": [2147483647, -2147483648]})").sensitive_layers,
            (std::vector<int32_t>{2147483647, -2147483647 - 1}));
  EXPECT_EQ(read<QuantizationIntent>(R"({"overrides": []})").overrides, std::vector<QuantizationOverride>{});
  // stop_conditions, kv_cache and state hold any JSON value unchanged, including null, while
  // timesteps is read as floats, so the integer 999 becomes 999.0f.
  const auto strategy = read<PipelineStrategy>(R"({"kind": "x", "stop_conditions": [1, "eos", null],
                                                  "timesteps": [999, 500.5], "kv_cache": false, "state": {"b": 1, "a": 2}})");
  EXPECT_EQ(strategy.stop_conditions, (std::vector<JsonValue>{JsonValue(1), JsonValue("eos"), JsonValue()}));
  EXPECT_EQ(strategy.timesteps, (std::vector<float>{999.0f, 500.5f}));
  EXPECT_EQ(strategy.kv_cache, JsonValue(false));
  ASSERT_TRUE(strategy.state && strategy.state->is_object());
  EXPECT_EQ(strategy.state->as_object().begin()->first, "b");  // any value keeps its entry order
  // ngram is kept as a raw value and compared with the same text parsed directly.
  const auto draft = read<DraftConfig>(R"({"producer": "p", "ngram": {"n": 3, "min": [1, 2]}})");
  EXPECT_EQ(draft.ngram, value_of(R"({"n": 3, "min": [1, 2]})"));
}

// A strategy whose one stage runs a strategy of the same shape, `depth` times,
// built in memory (the JSON text reader has a nesting limit of its own).
JsonValue nested_strategy(int depth, JsonValue innermost = json::JsonObject{{"kind", "autoregressive"}}) {
  // The value is built from the innermost strategy outward. Each pass wraps the current strategy
  // as the only stage of a new composite strategy, so depth 0 returns the innermost value itself.
  JsonValue s = std::move(innermost);
  for (int i = 0; i < depth; ++i) {
    json::JsonObject stage{{"name", "s"}};
    stage.push_back_new("strategy", std::move(s));
    json::JsonObject outer{{"kind", "composite"}};
    outer.push_back_new("stages", JsonValue::Array{JsonValue(std::move(stage))});
    s = std::move(outer);
  }
  return s;
}

TEST(ValueReader, NestingStopsAtTheDepthLimit) {
  // The outer strategy takes one level, and each stage three more: the
  // stages list, the stage and its strategy. 1 + 3 * 42 = 127 levels read.
  auto ok = deserialize_from_value<PipelineStrategy>(nested_strategy(42));
  ASSERT_TRUE(ok) << ok.error().to_string();
  const PipelineStrategy* s = &*ok;
  int levels = 0;
  // Following the first stage down to a strategy with no stages counts the wrappers the reader
  // rebuilt.
  while (!s->stages.empty()) {
    s = s->stages.front().strategy.get();
    ++levels;
  }
  EXPECT_EQ(levels, 42);
  EXPECT_EQ(s->kind.kind, StrategyKind::Kind::Autoregressive);
  // One more wrapper adds three levels, reaching 130, which exceeds the limit.
  auto deep = deserialize_from_value<PipelineStrategy>(nested_strategy(43));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded");
  // A hostile depth fails the same way instead of exhausting the stack.
  EXPECT_FALSE(deserialize_inference_metadata_from_value(
      json::JsonObject{{"pipeline", json::JsonObject{{"models", json::JsonObject{}},
                                                     {"strategy", nested_strategy(1000)}}}}));

  // An innermost fault fails the whole read, unchanged.
  auto missing = deserialize_from_value<PipelineStrategy>(
      nested_strategy(3, json::JsonObject{{"stages", JsonValue::Array{}}}));
  ASSERT_FALSE(missing);
  // The message carries no path through the enclosing stages.
  EXPECT_EQ(missing.error().to_string(), "missing field `kind`");
}

}  // namespace
}  // namespace sabrel::genai
