// Reading rules of every record: accepted array lengths, required fields,
// defaults, aliases, enumeration spellings, untagged values and the exact
// error texts with their positions.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "inference-metadata/inference_metadata.h"
#include "lib/json/record_reader.h"
#include "lib/json/writer.h"

namespace sabrel::metadata {
namespace {

using json::JsonValue;
using json::schema::Kind;
using json::schema::TypeDesc;

// The display text of the error reading `text` as a T, or "" when it reads.
template <class T>
std::string error_of(std::string_view text) {
  // Returns the display text, which includes the line and column, so the callers compare positions
  // as well as wording.
  auto v = json::from_text<T>(text);
  return v ? std::string() : v.error().to_string();
}

// An error text as read, and the text expected.
struct ErrorCase {
  // The text error_of produced, or "" when the input read.
  std::string error;
  std::string expected;
};

// Reads `text` as a T. A failure is recorded as a non-fatal failure with the error, and a default
// T is returned so the test can go on.
template <class T>
T read(std::string_view text) {
  auto v = json::from_text<T>(text);
  EXPECT_TRUE(v) << text << ": " << v.error().to_string();
  return v ? *v : T{};
}

// A value every reader of the type accepts, in its shortest array form.
JsonValue sample_value(const TypeDesc& t) {
  // Builds the smallest value of each kind that its reader takes. Optional gives null, Boxed
  // follows its element, every number kind (and Any and Untagged) gives 1, and Enum gives its
  // first spelling. A record gives an array with one sample per field in declaration order, which
  // is the full array form used by the length tests.
  switch (t.kind) {
    // Null is used for an optional field, so a sample array relies on null being read as "absent"
    // at any optional position.
    case Kind::Optional: return JsonValue();
    case Kind::Boxed: return sample_value(*t.element);
    case Kind::String:
    case Kind::Text: return JsonValue("x");
    case Kind::Bool: return JsonValue(true);
    case Kind::Any:
    case Kind::Untagged:
    case Kind::U64:
    case Kind::I64:
    case Kind::I32:
    case Kind::U32:
    case Kind::F32:
    case Kind::F64: return JsonValue(1);
    case Kind::List: return JsonValue::Array{};
    case Kind::Map: return json::JsonObject{};
    // Requires the enumeration to have at least one spelling.
    case Kind::Enum: return JsonValue(t.enumeration->names[0]);
    case Kind::Record: {
      JsonValue::Array fields;
      // The recursion yields nested arrays for nested records, so the whole sample stays in
      // positional form.
      for (const auto& f : t.record->fields) fields.push_back(sample_value(*f.type));
      return fields;
    }
  }
  // Reached only for a kind value outside the enumerators listed above.
  return JsonValue();
}

struct RecordCase {
  std::string_view name;
  const TypeDesc* type;
  // Points at error_of<T> for the record's type, so one table can drive readers of many different
  // types.
  std::string (*read)(std::string_view);
  size_t min_array, max_array;        // accepted array lengths
  std::string_view first_required;    // reported for an empty object, "" when it reads
};

template <class T>
RecordCase record_case(std::string_view name, size_t min_array, size_t max_array, std::string_view first_required) {
  // Stores the address of the descriptor type_of<T>() returns, so that descriptor must outlive the
  // static table.
  return RecordCase{name, &json::schema::type_of<T>(), &error_of<T>, min_array, max_array, first_required};
}

// max_array is the number of fields (checked below). min_array is the shortest array that reads,
// since all fields after it have defaults. first_required is the field named when `{}` is read.
const RecordCase kRecords[] = {
    record_case<InferenceMetadata>("InferenceMetadata", 0, 13, ""),
    record_case<GenerationDefaults>("GenerationDefaults", 0, 13, ""),
    record_case<SpecialTokens>("SpecialTokens", 0, 8, ""),
    record_case<StructuredOutputSpec>("StructuredOutputSpec", 3, 3, ""),
    record_case<HardwareRequirements>("HardwareRequirements", 6, 6, ""),
    record_case<MixtureOfExpertsSpec>("MixtureOfExpertsSpec", 8, 8, "representation"),
    record_case<MoERouterSpec>("MoERouterSpec", 4, 7, "score_function"),
    record_case<ModelCapabilities>("ModelCapabilities", 5, 7, ""),
    record_case<AttentionConfig>("AttentionConfig", 8, 8, "type"),
    record_case<KeySequenceLengthsSpec>("KeySequenceLengthsSpec", 0, 1, ""),
    record_case<SpeculativeModelInfo>("SpeculativeModelInfo", 2, 2, ""),
    record_case<RuntimeConfigurable>("RuntimeConfigurable", 4, 4, ""),
    record_case<RuntimeKvConfig>("RuntimeKvConfig", 1, 1, "dtype"),
    record_case<ChunkedPrefillConfig>("ChunkedPrefillConfig", 1, 1, ""),
    record_case<ModelIoSpec>("ModelIoSpec", 0, 16, ""),
    record_case<LoopStatePair>("LoopStatePair", 2, 4, "input"),
    record_case<OptionalInputSpec>("OptionalInputSpec", 2, 2, "presence"),
    record_case<AbsentInputSpec>("AbsentInputSpec", 2, 2, "kind"),
    record_case<KvCacheSpec>("KvCacheSpec", 4, 4, ""),
    record_case<KvQuantTolerance>("KvQuantTolerance", 2, 2, ""),
    record_case<KvComponentTolerance>("KvComponentTolerance", 3, 3, ""),
    record_case<LayerPrecisionOverride>("LayerPrecisionOverride", 2, 2, "layers"),
    record_case<KvCacheOperations>("KvCacheOperations", 3, 3, ""),
    record_case<QuantizationIntent>("QuantizationIntent", 2, 2, ""),
    record_case<QuantizationOverride>("QuantizationOverride", 3, 3, "precision"),
    record_case<PreprocessingSpec>("PreprocessingSpec", 0, 1, ""),
    record_case<ImagePreprocessingProgram>("ImagePreprocessingProgram", 2, 2, "outputs"),
    record_case<ImageTransform>("ImageTransform", 1, 29, "op"),
    record_case<ImageOutputBinding>("ImageOutputBinding", 4, 6, "name"),
    record_case<PositionProgram>("PositionProgram", 2, 9, "input"),
    record_case<PipelineVisionConfig>("PipelineVisionConfig", 0, 12, ""),
    record_case<StrategySpec>("StrategySpec", 7, 7, "kind"),
    record_case<DraftConfig>("DraftConfig", 5, 5, "producer"),
    record_case<VerifyConfig>("VerifyConfig", 2, 2, ""),
    record_case<PerformanceHints>("PerformanceHints", 2, 2, ""),
    record_case<SpeculatorConfig>("SpeculatorConfig", 1, 20, "proposal_type"),
    record_case<SpeculatorVerifier>("SpeculatorVerifier", 1, 2, ""),
    record_case<SharedKvGroup>("SharedKvGroup", 1, 6, "name"),
    record_case<MtpTargetInitializer>("MtpTargetInitializer", 2, 2, "source"),
    record_case<HuggingFaceModelConfig>("HuggingFaceModelConfig", 0, 1, ""),
    record_case<PipelineSpec>("PipelineSpec", 3, 6, "models"),
    record_case<PipelineComponentSpec>("PipelineComponentSpec", 4, 5, "filename"),
    record_case<DataflowEdge>("DataflowEdge", 4, 4, "from"),
    record_case<PhaseConfig>("PhaseConfig", 1, 2, "run_on"),
    record_case<PipelineStrategy>("PipelineStrategy", 18, 24, "kind"),
    record_case<PipelineStrategyStage>("PipelineStrategyStage", 3, 3, "name"),
    record_case<SchedulerSpec>("SchedulerSpec", 12, 12, "kind"),
    record_case<PreEmbedderSpec>("PreEmbedderSpec", 2, 3, "component"),
    record_case<PrefillEmbedderSpec>("PrefillEmbedderSpec", 4, 4, "component"),
};

TEST(Records, AcceptTheArrayLengthsOfTheirFields) {
  for (const auto& rc : kRecords) {
    const auto& rd = *rc.type->record;
    // Checks the descriptor's record name, which is the name the reader's error texts use.
    EXPECT_EQ(rd.name, rc.name);
    EXPECT_EQ(rd.fields.size(), rc.max_array) << rc.name;
    const JsonValue full = sample_value(*rc.type);
    // Tries every prefix length from 0 to max_array, plus one length past the end. For
    // StructuredOutputSpec (3, 3): lengths 0 to 2 fail with "invalid length", 3 reads, and 4 fails
    // with "trailing characters".
    for (size_t n = 0; n <= rc.max_array + 1; ++n) {
      // Takes the first min(n, max_array) field samples of the full array.
      JsonValue::Array items(full.as_array().begin(), full.as_array().begin() + std::min(n, rc.max_array));
      // Adds one extra value, so the array for n = max_array + 1 is exactly one longer than the
      // record.
      if (n > rc.max_array) items.push_back(JsonValue(1));
      const std::string text = json::write(JsonValue(items));
      const std::string error = rc.read(text);
      if (n >= rc.min_array && n <= rc.max_array) {
        EXPECT_EQ(error, "") << rc.name << " " << text;
      } else if (n > rc.max_array) {
        EXPECT_TRUE(error.starts_with("trailing characters at line 1 column")) << rc.name << ": " << error;
      } else {
        EXPECT_TRUE(error.starts_with("invalid length ")) << rc.name << ": " << error;
        // The message states the full field count, not min_array, and uses the singular when there
        // is one field. For RuntimeKvConfig it reads "with 1 element at".
        EXPECT_NE(error.find(", expected struct " + std::string(rc.name) + " with " + std::to_string(rc.max_array) +
                             (rc.max_array == 1 ? " element at" : " elements at")),
                  std::string::npos)
            << error;
      }
    }
  }
}

TEST(Records, EmptyObjectsReportTheFirstRequiredField) {
  for (const auto& rc : kRecords) {
    // An empty first_required means every field has a default, so `{}` must read without error.
    // Otherwise the error points at column 2, the closing brace.
    const std::string expected =
        rc.first_required.empty() ? "" : "missing field `" + std::string(rc.first_required) + "` at line 1 column 2";
    EXPECT_EQ(rc.read("{}"), expected) << rc.name;
    // Every record rejects a bare integer at column 1 and names its own struct name.
    EXPECT_EQ(rc.read("5"), "invalid type: integer `5`, expected struct " + std::string(rc.name) +
                                " at line 1 column 1");
  }
}

TEST(Records, ShortArraysNameThePositionOfTheFirstFieldWithoutDefault) {
  const ErrorCase cases[] = {
      {error_of<StructuredOutputSpec>(R"([["json"]])"),
       "invalid length 1, expected struct StructuredOutputSpec with 3 elements at line 1 column 10"},
      {error_of<ModelCapabilities>("[null, 4096]"),
       "invalid length 3, expected struct ModelCapabilities with 7 elements at line 1 column 12"},
      {error_of<ModelCapabilities>("[null, 4096, null, null]"),
       "invalid length 4, expected struct ModelCapabilities with 7 elements at line 1 column 24"},
      {error_of<AttentionConfig>(R"(["t", 1, 2, 3, 4, 5, null])"),
       "invalid length 7, expected struct AttentionConfig with 8 elements at line 1 column 26"},
      {error_of<MoERouterSpec>(R"(["x", "y", true])"),
       "invalid length 3, expected struct MoERouterSpec with 7 elements at line 1 column 16"},
      {error_of<LoopStatePair>(R"(["in"])"),
       "invalid length 1, expected struct LoopStatePair with 4 elements at line 1 column 6"},
      {error_of<KvCacheSpec>(R"(["f16", null, [1, 2]])"),
       "invalid length 3, expected struct KvCacheSpec with 4 elements at line 1 column 21"},
      {error_of<ImagePreprocessingProgram>("[]"),
       "invalid length 1, expected struct ImagePreprocessingProgram with 2 elements at line 1 column 2"},
      {error_of<ImageOutputBinding>(R"(["src", "name"])"),
       "invalid length 2, expected struct ImageOutputBinding with 6 elements at line 1 column 15"},
      {error_of<PipelineSpec>("[{}]"),
       "invalid length 2, expected struct PipelineSpec with 6 elements at line 1 column 4"},
      {error_of<PipelineComponentSpec>(R"(["a.onnx", "decoder"])"),
       "invalid length 2, expected struct PipelineComponentSpec with 5 elements at line 1 column 21"},
      {error_of<RuntimeKvConfig>("[]"), "invalid length 0, expected struct RuntimeKvConfig with 1 element at line 1 column 2"},
      {error_of<InferenceMetadata>("[null, [], null, null, null, null, null, null, null, null, null, null, null, null]"),
       "trailing characters at line 1 column 78"},
      {error_of<SchedulerSpec>(R"(["ddim", 1, 2, 3, "s", "p", 1, 1, 1, "r", true])"),
       "invalid length 11, expected struct SchedulerSpec with 12 elements at line 1 column 47"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);

  // PipelineStrategy: positions 11-15 and 18-23 have defaults.
  const JsonValue full = sample_value(json::schema::type_of<PipelineStrategy>());
  // Prefix lengths on both sides of the runs that have defaults.
  for (size_t n : {0u, 1u, 10u, 11u, 12u, 16u, 17u}) {
    JsonValue::Array items(full.as_array().begin(), full.as_array().begin() + n);
    // Missing fields that have defaults are skipped until the first one without a default. For n =
    // 12, positions 12 to 15 have defaults, so 16 is reported. For n = 17, position 17 has none,
    // so 17 is reported.
    const size_t reported = n <= 10 ? n : (n <= 16 ? 16 : 17);
    const std::string error = error_of<PipelineStrategy>(json::write(JsonValue(items)));
    EXPECT_TRUE(error.starts_with("invalid length " + std::to_string(reported) +
                                  ", expected struct PipelineStrategy with 24 elements"))
        << n << ": " << error;
  }
}

TEST(Records, MissingKeysTakeDefaultsOrFailInDeclarationOrder) {
  const ErrorCase cases[] = {
      {error_of<MixtureOfExpertsSpec>(R"({"routed_expert_count": 1, "activation": "silu"})"),
       "missing field `representation` at line 1 column 48"},
      {error_of<MixtureOfExpertsSpec>(
           R"({"representation": "r", "routed_expert_count": 1, "shared_expert_count": 0, "experts_per_token": 2,
               "expert_intermediate_size": 3, "shared_expert_intermediate_size": 4, "activation": "silu"})"),
       "missing field `router` at line 2 column 105"},
      {error_of<MtpTargetInitializer>(R"({"source": "target_initializer"})"), "missing field `name` at line 1 column 32"},
      {error_of<PrefillEmbedderSpec>(R"({"component": "c", "prompt_input": "p", "prefill_output": "o"})"),
       "missing field `trailing_output` at line 1 column 62"},
      {error_of<PipelineStrategyStage>(R"({"name": "s", "run_on": "always"})"),
       "missing field `strategy` at line 1 column 33"},
      {error_of<OptionalInputSpec>(R"({"presence": "", "other": 1})"),
       "presence keys must not be empty at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);

  // An integer is accepted for a float field and widened. A field left absent, such as
  // group_count, stays empty.
  auto router = read<MoERouterSpec>(R"({"score_function": "s", "selection_method": "m", "normalize_weights": false,
                                        "scaling_factor": 1})");
  EXPECT_EQ(router.scaling_factor, 1.0f);
  EXPECT_FALSE(router.group_count);

  // "method" is read as an alias of proposal_type. num_speculative_tokens defaults to 4 and
  // shared_kv to empty.
  auto spec = read<SpeculatorConfig>(R"({"method": "mtp"})");
  EXPECT_EQ(spec.proposal_type.kind, ProposalMethod::Kind::Mtp);
  EXPECT_EQ(spec.num_speculative_tokens, 4u);
  EXPECT_TRUE(spec.shared_kv.empty());
  // The one-item array form fills the same defaults as the object form.
  EXPECT_EQ(read<SpeculatorConfig>(R"(["mtp"])"), spec);
  // An explicit null at a position that has a default is a type error, not "absent".
  EXPECT_EQ(error_of<SpeculatorConfig>(R"(["mtp", null])"),
            "invalid type: null, expected usize at line 1 column 12");
  // An explicit 0 through the alias tokens_per_step is kept, not replaced by the default of 4.
  EXPECT_EQ(read<SpeculatorConfig>(R"({"proposal_type": "mtp", "tokens_per_step": 0})").num_speculative_tokens, 0u);

  auto program = read<ImagePreprocessingProgram>(R"({"outputs": []})");
  EXPECT_TRUE(program.transforms.empty());
  // The absent transforms field defaults to empty, but an explicit null is still rejected.
  EXPECT_EQ(error_of<ImagePreprocessingProgram>(R"({"transforms": null, "outputs": []})"),
            "invalid type: null, expected a sequence at line 1 column 19");

  auto pipeline = read<PipelineSpec>(R"({"models": {}, "strategy": {"kind": "autoregressive"}})");
  EXPECT_TRUE(pipeline.dataflow.empty());
  EXPECT_TRUE(pipeline.phases.empty());
  EXPECT_FALSE(pipeline.vision);
  EXPECT_EQ(pipeline.strategy.kind.kind, StrategyKind::Kind::Autoregressive);
  // Positional form: models, dataflow, then the strategy as "autoregressive" followed by 17 nulls.
  // That gives 18 entries, the shortest PipelineStrategy array that reads.
  EXPECT_EQ(read<PipelineSpec>(R"([{}, [], ["autoregressive", null, null, null, null, null, null, null, null, null,
                                   null, null, null, null, null, null, null, null]])"),
            pipeline);

  // An absent nested record and a present one with every field absent differ.
  EXPECT_NE(read<InferenceMetadata>(R"({"kv_cache": {}})"), read<InferenceMetadata>(R"({"kv_cache": null})"));
  // A null nested record is the same as leaving it out, so the result equals a default
  // InferenceMetadata.
  EXPECT_EQ(read<InferenceMetadata>(R"({"kv_cache": null})"), InferenceMetadata{});
}

TEST(Records, AliasesAndDuplicatesNameTheMainKey) {
  const ErrorCase cases[] = {
      {error_of<InferenceMetadata>(R"({"speculative": {"method": "mtp"}, "speculator_config": {"method": "mtp"}})"),
       "duplicate field `speculative` at line 1 column 54"},
      {error_of<InferenceMetadata>(R"({"speculator_config": null, "speculator_config": null})"),
       "duplicate field `speculative` at line 1 column 47"},
      {error_of<InferenceMetadata>(R"({"tokens": null, "tokens": {}})"), "duplicate field `tokens` at line 1 column 25"},
      {error_of<InferenceMetadata>(R"({"schema_version": "1", "schema_version": "2"})"),
       "duplicate field `schema_version` at line 1 column 40"},
      {error_of<SpeculatorConfig>(R"({"method": "mtp", "proposal_type": "mtp"})"),
       "duplicate field `proposal_type` at line 1 column 33"},
      {error_of<SpeculatorConfig>(R"({"method": "mtp", "tokens_per_step": 2, "num_speculative_tokens": 3})"),
       "duplicate field `num_speculative_tokens` at line 1 column 64"},
      {error_of<ModelIoSpec>(R"({"optional_inputs": {}, "optional_inputs": {}})"),
       "duplicate field `optional_inputs` at line 1 column 41"},
      {error_of<HardwareRequirements>(R"({"min_memory_gb": 16, "min_memory_gb": 24})"),
       "duplicate field `min_memory_gb` at line 1 column 37"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);

  auto a = read<InferenceMetadata>(R"({"speculative": {"method": "mtp"}})");
  auto b = read<InferenceMetadata>(R"({"speculator_config": {"method": "mtp"}})");
  ASSERT_TRUE(a.speculator_config);
  EXPECT_EQ(a, b);
  // Keys are exact: other cases are unknown keys, skipped whatever they hold.
  EXPECT_EQ(read<InferenceMetadata>(R"({"MODEL": [1, {"x": 2}], "Model": "x", "MODEL": null})"), InferenceMetadata{});
}

TEST(Records, PlainEnumerationsListTheirSpellings) {
  const ErrorCase cases[] = {
      {error_of<ModelIoSpec>(R"({"kv_ownership": "Owned"})"),
       "unknown variant `Owned`, expected `owned` or `shared` at line 1 column 24"},
      {error_of<ModelIoSpec>(R"({"sequence_source": "Token_Ids"})"),
       "unknown variant `Token_Ids`, expected `token_ids` or `inputs_embeds` at line 1 column 31"},
      {error_of<ModelIoSpec>(R"({"kv_ownership": 5})"), "expected value at line 1 column 18"},
      {error_of<KeySequenceLengthsSpec>(R"({"scalar_broadcast": "unit-batch"})"),
       "unknown variant `unit-batch`, expected `unit_batch` at line 1 column 33"},
      {error_of<AbsentInputSpec>(R"({"kind": "ones", "shape": []})"),
       "unknown variant `ones`, expected `zeros` at line 1 column 15"},
      {error_of<SpeculatorConfig>(R"({"method": "mtp", "target_hidden_layout": "bsh"})"),
       "unknown variant `bsh`, expected `BSH` or `BSHC` at line 1 column 47"},
      {error_of<SpeculatorConfig>(R"({"method": "mtp", "kv_mode": "ProposalLocal"})"),
       "unknown variant `ProposalLocal`, expected `proposal_local` or `accepted_prefix` at line 1 column 44"},
      {error_of<MtpTargetInitializer>(R"({"source": "Target_Initializer", "name": "n"})"),
       "unknown variant `Target_Initializer`, expected `target_initializer` at line 1 column 31"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);

  // The single-key object form {"owned": null} is accepted as well as the bare string.
  EXPECT_EQ(read<ModelIoSpec>(R"({"kv_ownership": {"owned": null}})").kv_ownership, KvOwnership::Owned);
  EXPECT_EQ(read<ModelIoSpec>(R"({"sequence_source": "inputs_embeds"})").sequence_source,
            SequenceInputKind::InputsEmbeds);
  // method "x" reads because proposal kinds are free text. The layout uses the object form with
  // its exact uppercase spelling.
  EXPECT_EQ(read<SpeculatorConfig>(R"({"method": "x", "target_hidden_layout": {"BSH": null}})").target_hidden_layout,
            MtpHiddenLayout::BSH);
  // In the array form an empty array leaves the optional enumeration unset.
  EXPECT_EQ(read<KeySequenceLengthsSpec>("[]").scalar_broadcast, std::nullopt);
  EXPECT_EQ(read<KeySequenceLengthsSpec>(R"(["unit_batch"])").scalar_broadcast,
            SequenceLengthScalarBroadcast::UnitBatch);
}

TEST(Records, FreeTextKindsMapTheirSpellingsAndKeepOtherTexts) {
  using PK = ProposalMethod::Kind;
  struct ProposalCase {
    std::string text;
    PK kind;
  } proposals[] = {
      {"eagle", PK::Eagle3},     {"EAGLE3", PK::Eagle3},     {"Eagle-3", PK::Eagle3},  {"eaGle-3", PK::Eagle3},
      {"PEagle", PK::PEagle},    {"p-EAGLE", PK::PEagle},    {"MTP", PK::Mtp},         {"DFlash", PK::DFlash},
      {"d-flash", PK::DFlash},   {"Shared_KV", PK::SharedKv}, {"shared-kv", PK::SharedKv},
      {"eagle_3", PK::Other},    {"p_eagle", PK::Other},     {"d_flash", PK::Other},   {"sharedkv", PK::Other},
      {" mtp", PK::Other},       {"mtp ", PK::Other},        {"", PK::Other},          {"Medusa", PK::Other},
      {"\xc3\x89" "agle", PK::Other},
  };
  for (const auto& c : proposals) {
    const ProposalMethod m = ProposalMethod::parse(c.text);
    EXPECT_EQ(m.kind, c.kind) << c.text;
    // Only Other keeps the text as given. A recognized kind leaves `other` empty.
    EXPECT_EQ(m.other, c.kind == PK::Other ? c.text : "") << c.text;
  }

  using SK = StrategyKind::Kind;
  struct StrategyCase {
    std::string text;
    SK kind;
  } kinds[] = {
      {"autoregressive", SK::Autoregressive},     {"iterative", SK::Iterative},
      {"diffusion_steps", SK::Iterative},          {"diffusion-steps", SK::Iterative},
      {"single_pass", SK::SinglePass},             {"single-pass", SK::SinglePass},
      {"composite", SK::Composite},                {"nested_autoregressive", SK::NestedAutoregressive},
      {"nested-autoregressive", SK::NestedAutoregressive},
      {"Composite", SK::Other},                    {"auto-regressive", SK::Other},
      {"", SK::Other},
  };
  for (const auto& c : kinds) {
    const StrategyKind k = StrategyKind::parse(c.text);
    EXPECT_EQ(k.kind, c.kind) << c.text;
    EXPECT_EQ(k.other, c.kind == SK::Other ? c.text : "") << c.text;
  }

  using RK = RunOn::Kind;
  struct RunOnCase {
    std::string text;
    RK kind;
  } phases[] = {
      {"prompt_only", RK::PromptOnly}, {"every_step", RK::EveryStep}, {"always", RK::EveryStep},
      {"final_only", RK::FinalOnly},   {"on_demand", RK::OnDemand},   {"Always", RK::Other},
      {"", RK::Other},
  };
  for (const auto& c : phases) {
    const RunOn r = RunOn::parse(c.text);
    EXPECT_EQ(r.kind, c.kind) << c.text;
    EXPECT_EQ(r.other, c.kind == RK::Other ? c.text : "") << c.text;
  }

  // They are texts only: no object form, no numbers, no null where required.
  const ErrorCase cases[] = {
      {error_of<PipelineStrategy>(R"({"kind": 1})"), "invalid type: integer `1`, expected a string at line 1 column 10"},
      {error_of<PipelineStrategy>(R"({"kind": {"composite": null}})"),
       "invalid type: map, expected a string at line 1 column 9"},
      {error_of<PhaseConfig>(R"({"run_on": 1})"), "invalid type: integer `1`, expected a string at line 1 column 12"},
      {error_of<SpeculatorConfig>(R"({"proposal_type": null})"),
       "invalid type: null, expected a string at line 1 column 22"},
      {error_of<SpeculatorConfig>(R"({"method": ["mtp"]})"),
       "invalid type: sequence, expected a string at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);
  // The hyphen spelling maps to the same kind when read through the record reader too.
  EXPECT_EQ(read<PipelineStrategy>(R"({"kind": "diffusion-steps"})").kind.kind, SK::Iterative);
}

TEST(Records, UntaggedValuesTryEachFormThenNameTheType) {
  struct SizeCase {
    std::string size;
    std::optional<ImageSizeSpec> expected;
  } sizes[] = {
      {"448", ImageSizeSpec{448u}},
      {"0", ImageSizeSpec{0u}},
      {"4294967295", ImageSizeSpec{4294967295u}},
      {R"({"width": 640, "height": 480, "depth": [1]})", ImageSizeSpec{ImageSizeSpec::Dimensions{640, 480}}},
      {R"({"height": 2, "width": 1})", ImageSizeSpec{ImageSizeSpec::Dimensions{1, 2}}},
      {"-1", std::nullopt},
      {"4294967296", std::nullopt},
      {"448.5", std::nullopt},
      {"224.0", std::nullopt},
      {R"("448")", std::nullopt},
      {"true", std::nullopt},
      {"[640, 480]", std::nullopt},
      {R"({"width": 640})", std::nullopt},
      {R"({"width": 640, "height": 480, "width": 641})", std::nullopt},
      {R"({"width": 640, "height": -480})", std::nullopt},
  };
  for (const auto& c : sizes) {
    const std::string text = R"({"op": "resize", "size": )" + c.size + "}";
    auto t = json::from_text<ImageTransform>(text);
    if (c.expected) {
      ASSERT_TRUE(t) << c.size << ": " << t.error().to_string();
      EXPECT_EQ(t->size, c.expected) << c.size;
    } else {
      ASSERT_FALSE(t) << c.size;
      // `message` holds only the text. The position is added by to_string, as the next check shows
      // at column 23.
      EXPECT_EQ(t.error().message, "data did not match any variant of untagged enum ImageSizeSpec") << c.size;
    }
  }
  // A null size is read as absent instead of being tried against the forms.
  EXPECT_FALSE(read<ImageTransform>(R"({"op": "", "size": null})").size);
  EXPECT_EQ(error_of<ImageTransform>(R"({"op": "r", "size": 1.5})"),
            "data did not match any variant of untagged enum ImageSizeSpec at line 1 column 23");

  struct DimCase {
    std::string dim;
    std::string outcome;  // the error message, or "" when it reads
  } dims[] = {
      {"0", ""},
      {R"("batch")", ""},
      {"9223372036854775807", ""},
      {"-1", "tensor dimensions must be non-negative"},
      {R"("")", "tensor symbols must not be empty"},
      {"9223372036854775808", "data did not match any variant of untagged enum Representation"},
      {"1.5", "data did not match any variant of untagged enum Representation"},
      {"2.0", "data did not match any variant of untagged enum Representation"},
      {"null", "data did not match any variant of untagged enum Representation"},
      {"[1]", "data did not match any variant of untagged enum Representation"},
      {"{}", "data did not match any variant of untagged enum Representation"},
  };
  for (const auto& c : dims) {
    auto a = json::from_text<AbsentInputSpec>(R"({"kind": "zeros", "shape": [)" + c.dim + "]}");
    // Compares `message`, not the display text, so the outcomes carry no position.
    EXPECT_EQ(a ? std::string() : a.error().message, c.outcome) << c.dim;
  }
  auto shape = read<AbsentInputSpec>(R"(["zeros", [0, "batch"]])").shape;
  // The array form reads the shape positionally, mixing fixed and symbolic dimensions.
  EXPECT_EQ(shape, (std::vector<Representation>{{Representation::Fixed{0}}, {Representation::Symbol{"batch"}}}));
}

TEST(Records, ValueTypesAndTheirErrorTexts) {
  const ErrorCase cases[] = {
      {error_of<InferenceMetadata>(R"({"required_capabilities": null})"),
       "invalid type: null, expected a sequence at line 1 column 30"},
      {error_of<InferenceMetadata>(R"({"schema_version": 1})"),
       "invalid type: integer `1`, expected a string at line 1 column 20"},
      {error_of<GenerationDefaults>(R"({"top_k": 40.0})"),
       "invalid type: floating point `40.0`, expected usize at line 1 column 14"},
      {error_of<GenerationDefaults>(R"({"top_k": -1})"),
       "invalid value: integer `-1`, expected usize at line 1 column 12"},
      {error_of<GenerationDefaults>(R"({"do_sample": 1})"),
       "invalid type: integer `1`, expected a boolean at line 1 column 15"},
      {error_of<SpecialTokens>(R"({"eos_token_id": 2})"),
       "invalid type: integer `2`, expected a sequence at line 1 column 18"},
      {error_of<SpecialTokens>(R"({"pad_token_id": 9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 36"},
      {error_of<KvCacheSpec>(R"({"sensitive_layers": [0, 2147483648]})"),
       "invalid value: integer `2147483648`, expected i32 at line 1 column 35"},
      {error_of<KvCacheSpec>(R"({"sensitive_layers": [1.0]})"),
       "invalid type: floating point `1.0`, expected i32 at line 1 column 25"},
      {error_of<KvCacheOperations>(R"({"rewind_safe": "true"})"),
       "invalid type: string \"true\", expected a boolean at line 1 column 22"},
      {error_of<MixtureOfExpertsSpec>(R"({"representation": null})"),
       "invalid type: null, expected a string at line 1 column 23"},
      {error_of<MixtureOfExpertsSpec>(R"(["r", 1, 1, 1, 1, 1, "a", null])"),
       "invalid type: null, expected struct MoERouterSpec at line 1 column 30"},
      {error_of<PipelineStrategy>(R"({"kind": "k", "timesteps": [999, "x"]})"),
       "invalid type: string \"x\", expected f32 at line 1 column 36"},
      {error_of<PipelineSpec>(R"({"models": null})"), "invalid type: null, expected a map at line 1 column 15"},
      {error_of<PipelineSpec>(R"({"models": {}, "dataflow": null})"),
       "invalid type: null, expected a sequence at line 1 column 31"},
      {error_of<PositionProgram>(R"({"input": "p", "rank": -1})"),
       "invalid value: integer `-1`, expected usize at line 1 column 25"},
      {error_of<SharedKvGroup>(R"({"name": "g", "target_layers": [-1]})"),
       "invalid value: integer `-1`, expected usize at line 1 column 34"},
      {error_of<RuntimeKvConfig>(R"({"dtype": "f16"})"),
       "invalid type: string \"f16\", expected a sequence at line 1 column 15"},
      {error_of<PhaseConfig>(R"({"run_on": "always", "when_present": ""})"),
       "presence keys must not be empty at line 1 column 39"},
      {error_of<ModelIoSpec>(R"({"optional_inputs": null})"), "invalid type: null, expected a map at line 1 column 24"},
      {error_of<InferenceMetadata>(R"({"model": {}} x)"), "trailing characters at line 1 column 15"},
      {error_of<InferenceMetadata>(""), "EOF while parsing a value at line 1 column 0"},
      {error_of<InferenceMetadata>(R"({"model": nul})"), "expected ident at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);

  // Positional form: do_sample then temperature. The later fields fall back to their defaults, so
  // top_k is unset.
  auto g = read<GenerationDefaults>("[true, 0.7]");
  EXPECT_EQ(g.do_sample, true);
  EXPECT_EQ(g.temperature, 0.7f);
  EXPECT_FALSE(g.top_k);
  EXPECT_EQ(read<GenerationDefaults>(R"({"temperature": 1})").temperature, 1.0f);
  SpecialTokens tokens;
  tokens.pad_token_id = -1;
  tokens.eos_token_id = std::vector<int64_t>{2, 7};
  EXPECT_EQ(read<SpecialTokens>(R"({"pad_token_id": -1, "eos_token_id": [2, 7]})"), tokens);
  EXPECT_EQ(read<SpecialTokens>(R"({"eos_token_id": []})").eos_token_id, std::vector<int64_t>{});
  EXPECT_EQ(read<PerformanceHints>(R"({"expected_acceptance_rate": 1})").expected_acceptance_rate, 1.0f);
  // stop_conditions holds arbitrary JSON values, a null kv_cache is absent, and timesteps takes
  // both integers and floats.
  auto t = read<PipelineStrategy>(R"({"kind": "k", "stop_conditions": [null, "s", 3], "kv_cache": null,
                                      "timesteps": [999, 500.5], "mask": 1})");
  EXPECT_EQ(t.stop_conditions, (std::vector<JsonValue>{JsonValue(), JsonValue("s"), JsonValue(3)}));
  EXPECT_FALSE(t.kv_cache);
  EXPECT_EQ(t.timesteps, (std::vector<float>{999.0f, 500.5f}));
  // heads keeps a string as given, and ngram keeps any JSON value unchanged.
  auto d = read<DraftConfig>(R"({"producer": "p", "heads": "12", "ngram": [1, 2]})");
  EXPECT_EQ(d.heads, "12");
  EXPECT_EQ(d.ngram, JsonValue(JsonValue::Array{1, 2}));
  // Maps keep key order and the last of a repeated key.
  auto io = read<ModelIoSpec>(R"({"optional_inputs": {"b": ["k", ["zeros", []]], "a": ["x", ["zeros", []]],
                                                     "b": ["j", ["zeros", [1]]]}})");
  // The repeated key "b" yields one entry, so two keys remain.
  ASSERT_EQ(io.optional_inputs.size(), 2u);
  // "a" comes first though "b" appeared first in the text, so iteration follows key order, not
  // input order.
  EXPECT_EQ(io.optional_inputs.begin()->first, "a");
  // The later "b" wins: its presence is "j", not "k".
  EXPECT_EQ(io.optional_inputs["b"].presence, "j");
}

TEST(Records, RecursiveStrategiesStopAtTheNestingLimit) {
  // The document, its pipeline and the top strategy are three levels; each
  // composite level adds the stages array, the stage and its strategy.
  auto document = [](int composites) {
    std::string text = R"({"pipeline": {"models": {}, "strategy": )";
    for (int i = 0; i < composites; ++i) text += R"({"kind": "composite", "stages": [{"name": "s", "strategy": )";
    text += R"({"kind": "autoregressive"})";
    for (int i = 0; i < composites; ++i) text += "}]}";
    return text + "}}";
  };
  // 41 composites give 3 + 3 × 41 = 126 levels, which read. 42 give 129, which exceed the limit.
  auto m = InferenceMetadata::deserialize_from_json(document(41));
  ASSERT_TRUE(m) << m.error().to_string();
  // Following the first stage shows that the nested composite level was really built, not dropped.
  EXPECT_EQ(m->pipeline->strategy.stages[0].strategy->kind.kind, StrategyKind::Kind::Composite);
  auto deep = InferenceMetadata::deserialize_from_json(document(42));
  ASSERT_FALSE(deep);
  // Compares `message` only, so the position where the limit was hit does not matter.
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace sabrel::metadata
