// The reading schema of every inference metadata record, as field tables.
//
// One table per record, in declaration order (the array form's order). The
// presence of a field says what a missing key or a missing trailing array
// element does: Required fails the read, Optional leaves the field absent
// (but the array form needs the element), Defaulted keeps the C++ default.
// Records with record defaults pass `true` as the third argument.
#include <string>
#include <string_view>

#include "inference-metadata/inference_metadata.h"
#include "lib/json/buffered.h"

namespace sabrel::metadata {

// Text spellings handed to the PlainEnum description of SequenceInputKind below. Each of these
// arrays is used only by the Describe specialization that names it.
inline constexpr std::string_view kSequenceInputKindNames[] = {"token_ids", "inputs_embeds"};
// Spellings for KvOwnership, used by its PlainEnum description.
inline constexpr std::string_view kKvOwnershipNames[] = {"owned", "shared"};
// Spellings for AbsentInputKind; this table holds a single spelling.
inline constexpr std::string_view kAbsentInputKindNames[] = {"zeros"};
// Spellings for SequenceLengthScalarBroadcast; this table holds a single spelling.
inline constexpr std::string_view kScalarBroadcastNames[] = {"unit_batch"};
// Spellings for MtpHiddenLayout. MtpProposerSpec defaults this enum to BSHC.
inline constexpr std::string_view kMtpHiddenLayoutNames[] = {"BSH", "BSHC"};
// Spellings for MtpKvMode. MtpProposerSpec defaults this enum to ProposalLocal.
inline constexpr std::string_view kMtpKvModeNames[] = {"proposal_local", "accepted_prefix"};
// Spellings for MtpWeightSource; this table holds a single spelling.
inline constexpr std::string_view kMtpWeightSourceNames[] = {"target_initializer"};

namespace {

// Text converter for the ProposalMethod description. `slot` must point at a ProposalMethod,
// because the cast is unchecked; the Describe specialization below is what pairs this function
// with that type.
void proposal_method_from_text(void* slot, std::string&& text) {
  *static_cast<ProposalMethod*>(slot) = ProposalMethod::parse(text);
}
// Same shape as the converter above, for StrategyKind. The text is moved into parse.
void strategy_kind_from_text(void* slot, std::string&& text) {
  *static_cast<StrategyKind*>(slot) = StrategyKind::parse(std::move(text));
}
// Same shape again, for RunOn, the type of the `run_on` fields of stages and phases.
void run_on_from_text(void* slot, std::string&& text) { *static_cast<RunOn*>(slot) = RunOn::parse(std::move(text)); }

// Integer: Fixed (negative refused); text: Symbol (empty refused).
std::optional<std::string> representation_from_value(const json::JsonValue& v, void* slot) {
  // `slot` must point at a Representation. It is written only on success.
  auto& out = *static_cast<Representation*>(slot);
  if (v.is_number()) {
    const json::Number& n = v.as_number();
    // A number that reports is_i64 is refused with the non-negative message. No further form is
    // tried for it.
    if (n.is_i64()) return "tensor dimensions must be non-negative";
    // Values up to INT64_MAX become Fixed; for example 4096 becomes Fixed{4096}. A larger u64 such
    // as 2^63, or a non-integer number, is not text either, so it ends at the generic no-variant
    // message.
    if (n.is_u64() && n.u64() <= static_cast<uint64_t>(INT64_MAX)) {
      out.value = Representation::Fixed{static_cast<int64_t>(n.u64())};
      return std::nullopt;
    }
  }
  // Only a text value yields a string here. "batch" becomes Symbol{"batch"}, and "" is refused
  // with its own message.
  if (auto text = json::string_from_buffered_value(v)) {
    if (text->empty()) return "tensor symbols must not be empty";
    out.value = Representation::Symbol{std::move(*text)};
    return std::nullopt;
  }
  return "data did not match any variant of untagged enum Representation";
}

// The Dimensions form: an object with `width` and `height`, each a u32;
// other keys are skipped, a repeated field fails. Any failure only means the
// form did not match.
bool dimensions_from_buffered_value(const json::JsonValue& v, ImageSizeSpec::Dimensions& out) {
  // Any failure returns false and does not report why. The caller then goes on to its generic
  // message.
  if (!v.is_object()) return false;
  bool has_width = false, has_height = false;
  for (const auto& [key, value] : v.as_object()) {
    const bool width = key == "width";
    // Keys other than width and height are skipped, so {"width":640,"height":480,"note":1} still
    // matches.
    if (!width && key != "height") continue;
    bool& seen = width ? has_width : has_height;
    // A second "width" or "height" key rejects the whole form instead of overwriting the first
    // value.
    if (seen) return false;
    auto n = json::u32_from_buffered_value(value);
    // A value that is not a u32, such as -1, 1.5 or a number above 4294967295, rejects the form.
    if (!n) return false;
    (width ? out.width : out.height) = *n;
    seen = true;
  }
  // Both dimensions are needed, so {"width":640} alone does not match.
  return has_width && has_height;
}

// The single-number form is tried first: 448 gives value 448, and {"width":640,"height":480} gives
// Dimensions{640,480}. `out` is written only when one of the forms matches.
std::optional<std::string> image_size_from_value(const json::JsonValue& v, void* slot) {
  auto& out = *static_cast<ImageSizeSpec*>(slot);
  if (auto single = json::u32_from_buffered_value(v)) {
    out.value = *single;
    return std::nullopt;
  }
  // The candidate starts zeroed and is copied into `out` only after both fields have been read.
  ImageSizeSpec::Dimensions d{};
  if (dimensions_from_buffered_value(v, d)) {
    out.value = d;
    return std::nullopt;
  }
  // The message names no particular form, because neither of the two matched.
  return "data did not match any variant of untagged enum ImageSizeSpec";
}

// Returns nullptr to accept the string and a message to refuse it. Only the empty string is
// refused.
const char* presence_key_check(const void* slot) {
  return static_cast<const std::string*>(slot)->empty() ? "presence keys must not be empty" : nullptr;
}

}  // namespace

// The check is placed in the last slot of the positional TypeDesc; the other slots are left empty
// here.
constinit const json::schema::TypeDesc kPresenceKeyType{
    json::schema::Kind::String, "PresenceKey", nullptr, {}, nullptr, nullptr, nullptr, nullptr, &presence_key_check};
// Optional form of the same key type, used by PhaseConfig.when_present below.
constinit const json::schema::TypeDesc kOptionalPresenceKeyType =
    json::schema::optional_of<std::string>(kPresenceKeyType);

}  // namespace sabrel::metadata

namespace json::schema {
namespace m = sabrel::metadata;

// Each of these specializations links an enum to its spelling table from the top of this file.
template <> struct Describe<m::SequenceInputKind> : PlainEnum<m::SequenceInputKind, m::kSequenceInputKindNames> {};
template <> struct Describe<m::KvOwnership> : PlainEnum<m::KvOwnership, m::kKvOwnershipNames> {};
template <> struct Describe<m::AbsentInputKind> : PlainEnum<m::AbsentInputKind, m::kAbsentInputKindNames> {};
template <>
struct Describe<m::SequenceLengthScalarBroadcast>
    : PlainEnum<m::SequenceLengthScalarBroadcast, m::kScalarBroadcastNames> {};
template <> struct Describe<m::MtpHiddenLayout> : PlainEnum<m::MtpHiddenLayout, m::kMtpHiddenLayoutNames> {};
template <> struct Describe<m::MtpKvMode> : PlainEnum<m::MtpKvMode, m::kMtpKvModeNames> {};
template <> struct Describe<m::MtpWeightSource> : PlainEnum<m::MtpWeightSource, m::kMtpWeightSourceNames> {};

// ProposalMethod, StrategyKind and RunOn are read as Text and converted by the functions above,
// not through a fixed spelling table.
template <>
struct Describe<m::ProposalMethod> {
  static constexpr TypeDesc type{Kind::Text, "ProposalMethod", nullptr, {}, nullptr, nullptr,
                                 &m::proposal_method_from_text};
};
template <>
struct Describe<m::StrategyKind> {
  static constexpr TypeDesc type{Kind::Text, "StrategyKind", nullptr, {}, nullptr, nullptr,
                                 &m::strategy_kind_from_text};
};
template <>
struct Describe<m::RunOn> {
  static constexpr TypeDesc type{Kind::Text, "RunOn", nullptr, {}, nullptr, nullptr, &m::run_on_from_text};
};
// Representation and ImageSizeSpec are Untagged: one function inspects the raw JSON value and
// decides the form, as traced above.
template <>
struct Describe<m::Representation> {
  static constexpr TypeDesc type{Kind::Untagged, "Representation", nullptr, {}, nullptr, nullptr, nullptr,
                                 &m::representation_from_value};
};
template <>
struct Describe<m::ImageSizeSpec> {
  static constexpr TypeDesc type{Kind::Untagged, "ImageSizeSpec", nullptr, {}, nullptr, nullptr, nullptr,
                                 &m::image_size_from_value};
};

}  // namespace json::schema

namespace sabrel::metadata {
namespace {

using json::schema::field;
using json::schema::field_as;
using json::schema::FieldDesc;
using json::schema::RecordDesc;
// Short names for the three presence levels used throughout the tables below. Because each table
// also fixes the array form's element order, reordering entries changes how array-form records are
// read.
constexpr auto Req = json::schema::Presence::Required;
constexpr auto Opt = json::schema::Presence::Optional;
constexpr auto Def = json::schema::Presence::Defaulted;

// --- generation, tokens, structured output, hardware -------------------------

constexpr FieldDesc kGenerationDefaultsFields[] = {
    field<&GenerationDefaults::do_sample>("do_sample", Opt),
    field<&GenerationDefaults::temperature>("temperature", Opt),
    field<&GenerationDefaults::top_k>("top_k", Opt),
    field<&GenerationDefaults::top_p>("top_p", Opt),
    field<&GenerationDefaults::repetition_penalty>("repetition_penalty", Opt),
    field<&GenerationDefaults::num_beams>("num_beams", Opt),
    field<&GenerationDefaults::num_return_sequences>("num_return_sequences", Opt),
    field<&GenerationDefaults::min_length>("min_length", Opt),
    field<&GenerationDefaults::max_length>("max_length", Opt),
    field<&GenerationDefaults::length_penalty>("length_penalty", Opt),
    field<&GenerationDefaults::no_repeat_ngram_size>("no_repeat_ngram_size", Opt),
    field<&GenerationDefaults::diversity_penalty>("diversity_penalty", Opt),
    field<&GenerationDefaults::early_stopping>("early_stopping", Opt),
};

// Every field is optional, and the record is registered with kRecordDefaults below.
constexpr FieldDesc kSpecialTokensFields[] = {
    field<&SpecialTokens::pad_token_id>("pad_token_id", Opt),
    field<&SpecialTokens::bos_token_id>("bos_token_id", Opt),
    field<&SpecialTokens::eos_token_id>("eos_token_id", Opt),
    field<&SpecialTokens::sep_token_id>("sep_token_id", Opt),
    field<&SpecialTokens::decoder_start_token_id>("decoder_start_token_id", Opt),
    field<&SpecialTokens::image_token_id>("image_token_id", Opt),
    field<&SpecialTokens::video_token_id>("video_token_id", Opt),
    field<&SpecialTokens::vision_start_token_id>("vision_start_token_id", Opt),
};

// All three fields are optional.
constexpr FieldDesc kStructuredOutputSpecFields[] = {
    field<&StructuredOutputSpec::supported_formats>("supported_formats", Opt),
    field<&StructuredOutputSpec::training_format>("training_format", Opt),
    field<&StructuredOutputSpec::stop_sequences>("stop_sequences", Opt),
};

// All six fields are optional.
constexpr FieldDesc kHardwareRequirementsFields[] = {
    field<&HardwareRequirements::min_memory_gb>("min_memory_gb", Opt),
    field<&HardwareRequirements::required_dtypes>("required_dtypes", Opt),
    field<&HardwareRequirements::beneficial_dtypes>("beneficial_dtypes", Opt),
    field<&HardwareRequirements::kv_cache_memory_per_1k_tokens_mb>("kv_cache_memory_per_1k_tokens_mb", Opt),
    field<&HardwareRequirements::supports_tensor_parallel>("supports_tensor_parallel", Opt),
    field<&HardwareRequirements::min_tp_degree>("min_tp_degree", Opt),
};

// --- model capabilities and mixture of experts --------------------------------

constexpr FieldDesc kMoERouterSpecFields[] = {
    field<&MoERouterSpec::score_function>("score_function", Req),
    field<&MoERouterSpec::selection_method>("selection_method", Req),
    field<&MoERouterSpec::normalize_weights>("normalize_weights", Req),
    field<&MoERouterSpec::scaling_factor>("scaling_factor", Req),
    field<&MoERouterSpec::group_count>("group_count", Def),
    field<&MoERouterSpec::groups_per_token>("groups_per_token", Def),
    field<&MoERouterSpec::group_score>("group_score", Def),
};

// Every field is Required, so a mixture_of_experts record missing any of them fails to read. The
// router record it holds has its own required fields.
constexpr FieldDesc kMixtureOfExpertsSpecFields[] = {
    field<&MixtureOfExpertsSpec::representation>("representation", Req),
    field<&MixtureOfExpertsSpec::routed_expert_count>("routed_expert_count", Req),
    field<&MixtureOfExpertsSpec::shared_expert_count>("shared_expert_count", Req),
    field<&MixtureOfExpertsSpec::experts_per_token>("experts_per_token", Req),
    field<&MixtureOfExpertsSpec::expert_intermediate_size>("expert_intermediate_size", Req),
    field<&MixtureOfExpertsSpec::shared_expert_intermediate_size>("shared_expert_intermediate_size", Req),
    field<&MixtureOfExpertsSpec::activation>("activation", Req),
    field<&MixtureOfExpertsSpec::router>("router", Req),
};

// This single field is optional, and the record is registered with kRecordDefaults.
constexpr FieldDesc kKeySequenceLengthsSpecFields[] = {
    field<&KeySequenceLengthsSpec::scalar_broadcast>("scalar_broadcast", Opt),
};

// Only `type` is required. `key_sequence_lengths` is Defaulted, so it keeps its C++ default when
// the key is absent.
constexpr FieldDesc kAttentionConfigFields[] = {
    field<&AttentionConfig::type>("type", Req),
    field<&AttentionConfig::num_kv_heads>("num_kv_heads", Opt),
    field<&AttentionConfig::num_attention_heads>("num_attention_heads", Opt),
    field<&AttentionConfig::head_dim>("head_dim", Opt),
    field<&AttentionConfig::sliding_window>("sliding_window", Opt),
    field<&AttentionConfig::sink_tokens>("sink_tokens", Opt),
    field<&AttentionConfig::key_sequence_lengths>("key_sequence_lengths", Def),
    field<&AttentionConfig::fallback_behavior>("fallback_behavior", Opt),
};

// Both fields are optional.
constexpr FieldDesc kSpeculativeModelInfoFields[] = {
    field<&SpeculativeModelInfo::has_draft_heads>("has_draft_heads", Opt),
    field<&SpeculativeModelInfo::self_speculative_depth>("self_speculative_depth", Opt),
};

// `dtype` is required whenever a kv_cache record appears.
constexpr FieldDesc kRuntimeKvConfigFields[] = {
    field<&RuntimeKvConfig::dtype>("dtype", Req),
};

// `chunk_size` is optional.
constexpr FieldDesc kChunkedPrefillConfigFields[] = {
    field<&ChunkedPrefillConfig::chunk_size>("chunk_size", Opt),
};

// All four fields are optional.
constexpr FieldDesc kRuntimeConfigurableFields[] = {
    field<&RuntimeConfigurable::kv_cache>("kv_cache", Opt),
    field<&RuntimeConfigurable::prefix_cache>("prefix_cache", Opt),
    field<&RuntimeConfigurable::continuous_batching>("continuous_batching", Opt),
    field<&RuntimeConfigurable::chunked_prefill>("chunked_prefill", Opt),
};

// `vocab_size`, `io` and `mixture_of_experts` are Defaulted, so their C++ defaults survive a
// missing key; the other fields are Optional.
constexpr FieldDesc kModelCapabilitiesFields[] = {
    field<&ModelCapabilities::attention>("attention", Opt),
    field<&ModelCapabilities::max_sequence_length>("max_sequence_length", Opt),
    field<&ModelCapabilities::vocab_size>("vocab_size", Def),
    field<&ModelCapabilities::speculative>("speculative", Opt),
    field<&ModelCapabilities::runtime_configurable>("runtime_configurable", Opt),
    field<&ModelCapabilities::io>("io", Def),
    field<&ModelCapabilities::mixture_of_experts>("mixture_of_experts", Def),
};

// --- input and output roles -----------------------------------------------------

constexpr FieldDesc kLoopStatePairFields[] = {
    field<&LoopStatePair::input>("input", Req),
    field<&LoopStatePair::output>("output", Req),
    field<&LoopStatePair::init>("init", Def),
    field<&LoopStatePair::update>("update", Def),
};

// Both `kind` and `shape` are needed to describe what stands in for an input that is not present.
constexpr FieldDesc kAbsentInputSpecFields[] = {
    field<&AbsentInputSpec::kind>("kind", Req),
    field<&AbsentInputSpec::shape>("shape", Req),
};

// `presence` is read through kPresenceKeyType, so an empty key is refused at read time by
// presence_key_check.
constexpr FieldDesc kOptionalInputSpecFields[] = {
    field_as<&OptionalInputSpec::presence>("presence", Req, kPresenceKeyType),
    field<&OptionalInputSpec::absent>("absent", Req),
};

// `optional_inputs` is Defaulted while every other field is Optional, and the record is registered
// with kRecordDefaults.
constexpr FieldDesc kModelIoSpecFields[] = {
    field<&ModelIoSpec::sequence_source>("sequence_source", Opt),
    field<&ModelIoSpec::kv_ownership>("kv_ownership", Opt),
    field<&ModelIoSpec::token_input>("token_input", Opt),
    field<&ModelIoSpec::inputs_embeds_input>("inputs_embeds_input", Opt),
    field<&ModelIoSpec::attention_mask_input>("attention_mask_input", Opt),
    field<&ModelIoSpec::position_ids_input>("position_ids_input", Opt),
    field<&ModelIoSpec::logits_output>("logits_output", Opt),
    field<&ModelIoSpec::hidden_output>("hidden_output", Opt),
    field<&ModelIoSpec::kv_inputs>("kv_inputs", Opt),
    field<&ModelIoSpec::kv_outputs>("kv_outputs", Opt),
    field<&ModelIoSpec::encoder_hidden_states_input>("encoder_hidden_states_input", Opt),
    field<&ModelIoSpec::cross_kv_inputs>("cross_kv_inputs", Opt),
    field<&ModelIoSpec::cross_kv_outputs>("cross_kv_outputs", Opt),
    field<&ModelIoSpec::kv_update>("kv_update", Opt),
    field<&ModelIoSpec::state_pairs>("state_pairs", Opt),
    field<&ModelIoSpec::optional_inputs>("optional_inputs", Def),
};

// --- KV cache and quantisation ----------------------------------------------------

constexpr FieldDesc kLayerPrecisionOverrideFields[] = {
    field<&LayerPrecisionOverride::layers>("layers", Req),
    field<&LayerPrecisionOverride::min_precision>("min_precision", Req),
};

// The JSON key "default" maps to the member `default_`, because "default" is a C++ keyword.
constexpr FieldDesc kKvComponentToleranceFields[] = {
    field<&KvComponentTolerance::default_>("default", Opt),
    field<&KvComponentTolerance::per_layer>("per_layer", Opt),
    field<&KvComponentTolerance::quantization_axis>("quantization_axis", Opt),
};

// Key and value tolerances are each optional.
constexpr FieldDesc kKvQuantToleranceFields[] = {
    field<&KvQuantTolerance::key>("key", Opt),
    field<&KvQuantTolerance::value>("value", Opt),
};

// All three operation flags are optional.
constexpr FieldDesc kKvCacheOperationsFields[] = {
    field<&KvCacheOperations::rewind_safe>("rewind_safe", Opt),
    field<&KvCacheOperations::fork_precision_policy>("fork_precision_policy", Opt),
    field<&KvCacheOperations::checkpoint_serializable>("checkpoint_serializable", Opt),
};

// All four fields are optional.
constexpr FieldDesc kKvCacheSpecFields[] = {
    field<&KvCacheSpec::native_dtype>("native_dtype", Opt),
    field<&KvCacheSpec::quantization_tolerance>("quantization_tolerance", Opt),
    field<&KvCacheSpec::sensitive_layers>("sensitive_layers", Opt),
    field<&KvCacheSpec::operations>("operations", Opt),
};

// Only `precision` is required; `layers` and `component` may both be absent.
constexpr FieldDesc kQuantizationOverrideFields[] = {
    field<&QuantizationOverride::layers>("layers", Opt),
    field<&QuantizationOverride::component>("component", Opt),
    field<&QuantizationOverride::precision>("precision", Req),
};

// "default" maps to `default_`, as in KvComponentTolerance.
constexpr FieldDesc kQuantizationIntentFields[] = {
    field<&QuantizationIntent::default_>("default", Opt),
    field<&QuantizationIntent::overrides>("overrides", Opt),
};

// --- image preprocessing ------------------------------------------------------------

constexpr FieldDesc kImageTransformFields[] = {
    field<&ImageTransform::op>("op", Req),
    field<&ImageTransform::inputs>("inputs", Def),
    field<&ImageTransform::outputs>("outputs", Def),
    field<&ImageTransform::size>("size", Def),
    field<&ImageTransform::mode>("mode", Def),
    field<&ImageTransform::interpolation>("interpolation", Def),
    field<&ImageTransform::min_pixels>("min_pixels", Def),
    field<&ImageTransform::max_pixels>("max_pixels", Def),
    field<&ImageTransform::size_multiple>("size_multiple", Def),
    field<&ImageTransform::max_patches>("max_patches", Def),
    field<&ImageTransform::pooling_kernel_size>("pooling_kernel_size", Def),
    field<&ImageTransform::scale>("scale", Def),
    field<&ImageTransform::mean>("mean", Def),
    field<&ImageTransform::std_>("std", Def),
    field<&ImageTransform::tile_size>("tile_size", Def),
    field<&ImageTransform::max_tiles>("max_tiles", Def),
    field<&ImageTransform::include_thumbnail>("include_thumbnail", Def),
    field<&ImageTransform::thumbnail_order>("thumbnail_order", Def),
    field<&ImageTransform::thumbnail_interpolation>("thumbnail_interpolation", Def),
    field<&ImageTransform::canvas_pad_value>("canvas_pad_value", Def),
    field<&ImageTransform::mask_patch_size>("mask_patch_size", Def),
    field<&ImageTransform::patch_size>("patch_size", Def),
    field<&ImageTransform::temporal_patch_size>("temporal_patch_size", Def),
    field<&ImageTransform::merge_size>("merge_size", Def),
    field<&ImageTransform::channel_order>("channel_order", Def),
    field<&ImageTransform::coordinate_order>("coordinate_order", Def),
    field<&ImageTransform::flatten>("flatten", Def),
    field<&ImageTransform::pad_value>("pad_value", Def),
    field<&ImageTransform::target_length>("target_length", Def),
};

// `name`, `content` and `dtype` are required; `source`, `pad_value` and `optional` keep their
// defaults when absent.
constexpr FieldDesc kImageOutputBindingFields[] = {
    field<&ImageOutputBinding::source>("source", Def),
    field<&ImageOutputBinding::name>("name", Req),
    field<&ImageOutputBinding::content>("content", Req),
    field<&ImageOutputBinding::dtype>("dtype", Req),
    field<&ImageOutputBinding::pad_value>("pad_value", Def),
    field<&ImageOutputBinding::optional>("optional", Def),
};

// A missing "transforms" key reads as an empty list, but "outputs" must always be present.
constexpr FieldDesc kImagePreprocessingProgramFields[] = {
    field<&ImagePreprocessingProgram::transforms>("transforms", Def),
    field<&ImagePreprocessingProgram::outputs>("outputs", Req),
};

// `image` is optional, and the record is registered with kRecordDefaults.
constexpr FieldDesc kPreprocessingSpecFields[] = {
    field<&PreprocessingSpec::image>("image", Opt),
};

// --- strategy -----------------------------------------------------------------------

constexpr FieldDesc kDraftConfigFields[] = {
    field<&DraftConfig::producer>("producer", Req),
    field<&DraftConfig::session>("session", Opt),
    field<&DraftConfig::depth>("depth", Opt),
    field<&DraftConfig::heads>("heads", Opt),
    field<&DraftConfig::ngram>("ngram", Opt),
};

// Both verify fields are optional.
constexpr FieldDesc kVerifyConfigFields[] = {
    field<&VerifyConfig::method>("method", Opt),
    field<&VerifyConfig::session>("session", Opt),
};

// Both hints are optional.
constexpr FieldDesc kPerformanceHintsFields[] = {
    field<&PerformanceHints::expected_acceptance_rate>("expected_acceptance_rate", Opt),
    field<&PerformanceHints::optimal_k>("optimal_k", Opt),
};

constexpr FieldDesc kStrategySpecFields[] = {
    field<&StrategySpec::kind>("kind", Req),
    field<&StrategySpec::draft>("draft", Opt),
    field<&StrategySpec::verify>("verify", Opt),
    field<&StrategySpec::acceptance>("acceptance", Opt),
    field<&StrategySpec::tokens_per_step>("tokens_per_step", Opt),
    field<&StrategySpec::topology>("topology", Opt),
    field<&StrategySpec::performance_hints>("performance_hints", Opt),
};

// --- speculator ---------------------------------------------------------------------

constexpr std::string_view kProposalTypeAliases[] = {"method"};
// A document may spell num_speculative_tokens as "tokens_per_step".
constexpr std::string_view kNumSpeculativeTokensAliases[] = {"tokens_per_step"};

// `name_or_path` is optional; `architectures` keeps its default when absent.
constexpr FieldDesc kSpeculatorVerifierFields[] = {
    field<&SpeculatorVerifier::name_or_path>("name_or_path", Opt),
    field<&SpeculatorVerifier::architectures>("architectures", Def),
};

// Only `name` is required.
constexpr FieldDesc kSharedKvGroupFields[] = {
    field<&SharedKvGroup::name>("name", Req),
    field<&SharedKvGroup::target_layers>("target_layers", Def),
    field<&SharedKvGroup::key_input>("key_input", Def),
    field<&SharedKvGroup::value_input>("value_input", Def),
    field<&SharedKvGroup::target_key_input>("target_key_input", Def),
    field<&SharedKvGroup::target_value_input>("target_value_input", Def),
};

// Both `source` and `name` are required.
constexpr FieldDesc kMtpTargetInitializerFields[] = {
    field<&MtpTargetInitializer::source>("source", Req),
    field<&MtpTargetInitializer::name>("name", Req),
};

// Only `proposal_type`, also accepted under "method", is required. Every other field is Defaulted,
// so a missing key keeps the C++ default.
constexpr FieldDesc kSpeculatorConfigFields[] = {
    field<&SpeculatorConfig::proposal_type>("proposal_type", Req, kProposalTypeAliases),
    field<&SpeculatorConfig::num_speculative_tokens>("num_speculative_tokens", Def, kNumSpeculativeTokensAliases),
    field<&SpeculatorConfig::verifier>("verifier", Def),
    field<&SpeculatorConfig::model>("model", Def),
    field<&SpeculatorConfig::io>("io", Def),
    field<&SpeculatorConfig::backbone_hidden_size>("backbone_hidden_size", Def),
    field<&SpeculatorConfig::vocab_size>("vocab_size", Def),
    field<&SpeculatorConfig::projected_state_output>("projected_state_output", Def),
    field<&SpeculatorConfig::logits_output>("logits_output", Def),
    field<&SpeculatorConfig::input_embedding>("input_embedding", Def),
    field<&SpeculatorConfig::shared_kv>("shared_kv", Def),
    field<&SpeculatorConfig::target_hidden_output>("target_hidden_output", Def),
    field<&SpeculatorConfig::target_hidden_layout>("target_hidden_layout", Def),
    field<&SpeculatorConfig::target_hidden_size>("target_hidden_size", Def),
    field<&SpeculatorConfig::hc_mult>("hc_mult", Def),
    field<&SpeculatorConfig::mtp_hidden_output>("mtp_hidden_output", Def),
    field<&SpeculatorConfig::mtp_state_output>("mtp_state_output", Def),
    field<&SpeculatorConfig::kv_mode>("kv_mode", Def),
    field<&SpeculatorConfig::embedding>("embedding", Def),
    field<&SpeculatorConfig::lm_head>("lm_head", Def),
};

// `speculator_config` is optional, and the record is registered with kRecordDefaults.
constexpr FieldDesc kHuggingFaceModelConfigFields[] = {
    field<&HuggingFaceModelConfig::speculator_config>("speculator_config", Opt),
};

// --- pipeline -----------------------------------------------------------------------

constexpr FieldDesc kSchedulerSpecFields[] = {
    field<&SchedulerSpec::kind>("kind", Req),
    field<&SchedulerSpec::num_train_timesteps>("num_train_timesteps", Opt),
    field<&SchedulerSpec::beta_start>("beta_start", Opt),
    field<&SchedulerSpec::beta_end>("beta_end", Opt),
    field<&SchedulerSpec::beta_schedule>("beta_schedule", Opt),
    field<&SchedulerSpec::prediction_type>("prediction_type", Opt),
    field<&SchedulerSpec::mask_token_id>("mask_token_id", Opt),
    field<&SchedulerSpec::temperature>("temperature", Opt),
    field<&SchedulerSpec::block_length>("block_length", Opt),
    field<&SchedulerSpec::remasking>("remasking", Opt),
    field<&SchedulerSpec::use_karras_sigmas>("use_karras_sigmas", Opt),
    field<&SchedulerSpec::use_exponential_sigmas>("use_exponential_sigmas", Opt),
};

// `component` and `frame_codes_input` are required; `text_embed_input` is Defaulted.
constexpr FieldDesc kPreEmbedderSpecFields[] = {
    field<&PreEmbedderSpec::component>("component", Req),
    field<&PreEmbedderSpec::frame_codes_input>("frame_codes_input", Req),
    field<&PreEmbedderSpec::text_embed_input>("text_embed_input", Def),
};

// All four fields are required.
constexpr FieldDesc kPrefillEmbedderSpecFields[] = {
    field<&PrefillEmbedderSpec::component>("component", Req),
    field<&PrefillEmbedderSpec::prompt_input>("prompt_input", Req),
    field<&PrefillEmbedderSpec::prefill_output>("prefill_output", Req),
    field<&PrefillEmbedderSpec::trailing_output>("trailing_output", Req),
};

// Only `kind` is required at read time. Whether decoder, denoiser, model, outer, inner and
// num_code_groups must be present depends on the kind. PipelineSpec::validate_strategy checks this
// and reports, for example, "strategy.decoder is required" for Autoregressive.
constexpr FieldDesc kPipelineStrategyFields[] = {
    field<&PipelineStrategy::kind>("kind", Req),
    field<&PipelineStrategy::decoder>("decoder", Opt),
    field<&PipelineStrategy::max_tokens>("max_tokens", Opt),
    field<&PipelineStrategy::stop_conditions>("stop_conditions", Opt),
    field<&PipelineStrategy::kv_cache>("kv_cache", Opt),
    field<&PipelineStrategy::speculative>("speculative", Opt),
    field<&PipelineStrategy::model>("model", Opt),
    field<&PipelineStrategy::batching>("batching", Opt),
    field<&PipelineStrategy::denoiser>("denoiser", Opt),
    field<&PipelineStrategy::scheduler>("scheduler", Opt),
    field<&PipelineStrategy::num_steps>("num_steps", Opt),
    field<&PipelineStrategy::timestep_input>("timestep_input", Def),
    field<&PipelineStrategy::timesteps>("timesteps", Def),
    field<&PipelineStrategy::start_step>("start_step", Def),
    field<&PipelineStrategy::scheduler_config>("scheduler_config", Def),
    field<&PipelineStrategy::cfg_conditioning_input>("cfg_conditioning_input", Def),
    field<&PipelineStrategy::guidance_scale>("guidance_scale", Opt),
    field<&PipelineStrategy::state>("state", Opt),
    field<&PipelineStrategy::stages>("stages", Def),
    field<&PipelineStrategy::outer>("outer", Def),
    field<&PipelineStrategy::inner>("inner", Def),
    field<&PipelineStrategy::num_code_groups>("num_code_groups", Def),
    field<&PipelineStrategy::pre_embedder>("pre_embedder", Def),
    field<&PipelineStrategy::prefill_embedder>("prefill_embedder", Def),
};

// `name` must be present, but it may still be blank. validate_strategy reports a blank name after
// reading.
constexpr FieldDesc kPipelineStrategyStageFields[] = {
    field<&PipelineStrategyStage::name>("name", Req),
    field<&PipelineStrategyStage::strategy>("strategy", Req),
    field<&PipelineStrategyStage::run_on>("run_on", Opt),
};

// `input` and `rank` are required; the remaining fields are Defaulted.
constexpr FieldDesc kPositionProgramFields[] = {
    field<&PositionProgram::input>("input", Req),
    field<&PositionProgram::rank>("rank", Req),
    field<&PositionProgram::tensor_rank>("tensor_rank", Def),
    field<&PositionProgram::generation>("generation", Def),
    field<&PositionProgram::axes>("axes", Def),
    field<&PositionProgram::sections>("sections", Def),
    field<&PositionProgram::dtype>("dtype", Def),
    field<&PositionProgram::continuation>("continuation", Def),
    field<&PositionProgram::processor_summaries>("processor_summaries", Def),
};

// Every field is optional, and the record is registered with kRecordDefaults.
constexpr FieldDesc kPipelineVisionConfigFields[] = {
    field<&PipelineVisionConfig::image_placeholder_token_id>("image_placeholder_token_id", Opt),
    field<&PipelineVisionConfig::tokens_per_tile>("tokens_per_tile", Opt),
    field<&PipelineVisionConfig::image_token_id>("image_token_id", Opt),
    field<&PipelineVisionConfig::token_count_source>("token_count_source", Opt),
    field<&PipelineVisionConfig::token_count_summary>("token_count_summary", Opt),
    field<&PipelineVisionConfig::tokens_per_patch>("tokens_per_patch", Opt),
    field<&PipelineVisionConfig::placeholder_per_image>("placeholder_per_image", Opt),
    field<&PipelineVisionConfig::image_correspondence>("image_correspondence", Opt),
    field<&PipelineVisionConfig::correspondence_summary>("correspondence_summary", Opt),
    field<&PipelineVisionConfig::row_separator_token_id>("row_separator_token_id", Opt),
    field<&PipelineVisionConfig::column_separator_token_id>("column_separator_token_id", Opt),
    field<&PipelineVisionConfig::thumbnail_order>("thumbnail_order", Opt),
};

// `filename` and `type` must be present as keys, and validate further refuses them when blank.
constexpr FieldDesc kPipelineComponentSpecFields[] = {
    field<&PipelineComponentSpec::filename>("filename", Req),
    field<&PipelineComponentSpec::type>("type", Req),
    field<&PipelineComponentSpec::device_preference>("device_preference", Opt),
    field<&PipelineComponentSpec::tokenizer>("tokenizer", Opt),
    field<&PipelineComponentSpec::io>("io", Def),
};

// The text of `from` and `to` is read as is; PipelineSpec::validate checks the component.port form
// and the component names.
constexpr FieldDesc kDataflowEdgeFields[] = {
    field<&DataflowEdge::from>("from", Req),
    field<&DataflowEdge::to>("to", Req),
    field<&DataflowEdge::dtype>("dtype", Opt),
    field<&DataflowEdge::device_transfer>("device_transfer", Opt),
};

// `when_present` uses the optional presence-key type, so it may be absent, but the rule against an
// empty key still applies.
constexpr FieldDesc kPhaseConfigFields[] = {
    field<&PhaseConfig::run_on>("run_on", Req),
    field_as<&PhaseConfig::when_present>("when_present", Def, kOptionalPresenceKeyType),
};

// `models` and `strategy` are required. A missing dataflow or phases list reads as empty, so
// validate then has no edges or phases to check.
constexpr FieldDesc kPipelineSpecFields[] = {
    field<&PipelineSpec::models>("models", Req),
    field<&PipelineSpec::dataflow>("dataflow", Def),
    field<&PipelineSpec::strategy>("strategy", Req),
    field<&PipelineSpec::phases>("phases", Def),
    field<&PipelineSpec::vision>("vision", Def),
    field<&PipelineSpec::positions>("positions", Def),
};

// --- the document -------------------------------------------------------------------

constexpr std::string_view kSpeculatorAliases[] = {"speculator_config"};

// The speculator block is read under the key "speculative" or its alias "speculator_config".
constexpr FieldDesc kInferenceMetadataFields[] = {
    field<&InferenceMetadata::schema_version>("schema_version", Opt),
    field<&InferenceMetadata::required_capabilities>("required_capabilities", Def),
    field<&InferenceMetadata::model>("model", Opt),
    field<&InferenceMetadata::kv_cache>("kv_cache", Opt),
    field<&InferenceMetadata::quantization>("quantization", Opt),
    field<&InferenceMetadata::pipeline>("pipeline", Opt),
    field<&InferenceMetadata::strategy>("strategy", Opt),
    field<&InferenceMetadata::speculator_config>("speculative", Opt, kSpeculatorAliases),
    field<&InferenceMetadata::structured_output>("structured_output", Opt),
    field<&InferenceMetadata::hardware_requirements>("hardware_requirements", Opt),
    field<&InferenceMetadata::generation>("generation", Opt),
    field<&InferenceMetadata::tokens>("tokens", Opt),
    field<&InferenceMetadata::preprocessing>("preprocessing", Opt),
};

// Passed as the third argument for the records that use record defaults.
constexpr bool kRecordDefaults = true;

}  // namespace

// This schema and SpecialTokens pass kRecordDefaults.
const RecordDesc GenerationDefaults::kSchema{"GenerationDefaults", kGenerationDefaultsFields, kRecordDefaults};
const RecordDesc SpecialTokens::kSchema{"SpecialTokens", kSpecialTokensFields, kRecordDefaults};
// This record and most of the ones that follow use the two-argument form.
const RecordDesc StructuredOutputSpec::kSchema{"StructuredOutputSpec", kStructuredOutputSpecFields};
const RecordDesc HardwareRequirements::kSchema{"HardwareRequirements", kHardwareRequirementsFields};
const RecordDesc MoERouterSpec::kSchema{"MoERouterSpec", kMoERouterSpecFields};
const RecordDesc MixtureOfExpertsSpec::kSchema{"MixtureOfExpertsSpec", kMixtureOfExpertsSpecFields};
const RecordDesc KeySequenceLengthsSpec::kSchema{"KeySequenceLengthsSpec", kKeySequenceLengthsSpecFields,
                                                 kRecordDefaults};
const RecordDesc AttentionConfig::kSchema{"AttentionConfig", kAttentionConfigFields};
const RecordDesc SpeculativeModelInfo::kSchema{"SpeculativeModelInfo", kSpeculativeModelInfoFields};
const RecordDesc RuntimeKvConfig::kSchema{"RuntimeKvConfig", kRuntimeKvConfigFields};
const RecordDesc ChunkedPrefillConfig::kSchema{"ChunkedPrefillConfig", kChunkedPrefillConfigFields};
const RecordDesc RuntimeConfigurable::kSchema{"RuntimeConfigurable", kRuntimeConfigurableFields};
const RecordDesc ModelCapabilities::kSchema{"ModelCapabilities", kModelCapabilitiesFields};
const RecordDesc LoopStatePair::kSchema{"LoopStatePair", kLoopStatePairFields};
const RecordDesc AbsentInputSpec::kSchema{"AbsentInputSpec", kAbsentInputSpecFields};
const RecordDesc OptionalInputSpec::kSchema{"OptionalInputSpec", kOptionalInputSpecFields};
const RecordDesc ModelIoSpec::kSchema{"ModelIoSpec", kModelIoSpecFields, kRecordDefaults};
const RecordDesc LayerPrecisionOverride::kSchema{"LayerPrecisionOverride", kLayerPrecisionOverrideFields};
const RecordDesc KvComponentTolerance::kSchema{"KvComponentTolerance", kKvComponentToleranceFields};
const RecordDesc KvQuantTolerance::kSchema{"KvQuantTolerance", kKvQuantToleranceFields};
const RecordDesc KvCacheOperations::kSchema{"KvCacheOperations", kKvCacheOperationsFields};
const RecordDesc KvCacheSpec::kSchema{"KvCacheSpec", kKvCacheSpecFields};
const RecordDesc QuantizationOverride::kSchema{"QuantizationOverride", kQuantizationOverrideFields};
const RecordDesc QuantizationIntent::kSchema{"QuantizationIntent", kQuantizationIntentFields};
const RecordDesc ImageTransform::kSchema{"ImageTransform", kImageTransformFields};
const RecordDesc ImageOutputBinding::kSchema{"ImageOutputBinding", kImageOutputBindingFields};
const RecordDesc ImagePreprocessingProgram::kSchema{"ImagePreprocessingProgram", kImagePreprocessingProgramFields};
// This is the one preprocessing record that passes kRecordDefaults.
const RecordDesc PreprocessingSpec::kSchema{"PreprocessingSpec", kPreprocessingSpecFields, kRecordDefaults};
const RecordDesc DraftConfig::kSchema{"DraftConfig", kDraftConfigFields};
const RecordDesc VerifyConfig::kSchema{"VerifyConfig", kVerifyConfigFields};
const RecordDesc PerformanceHints::kSchema{"PerformanceHints", kPerformanceHintsFields};
const RecordDesc StrategySpec::kSchema{"StrategySpec", kStrategySpecFields};
const RecordDesc SpeculatorVerifier::kSchema{"SpeculatorVerifier", kSpeculatorVerifierFields};
const RecordDesc SharedKvGroup::kSchema{"SharedKvGroup", kSharedKvGroupFields};
const RecordDesc MtpTargetInitializer::kSchema{"MtpTargetInitializer", kMtpTargetInitializerFields};
const RecordDesc SpeculatorConfig::kSchema{"SpeculatorConfig", kSpeculatorConfigFields};
const RecordDesc HuggingFaceModelConfig::kSchema{"HuggingFaceModelConfig", kHuggingFaceModelConfigFields,
                                                 kRecordDefaults};
const RecordDesc SchedulerSpec::kSchema{"SchedulerSpec", kSchedulerSpecFields};
const RecordDesc PreEmbedderSpec::kSchema{"PreEmbedderSpec", kPreEmbedderSpecFields};
const RecordDesc PrefillEmbedderSpec::kSchema{"PrefillEmbedderSpec", kPrefillEmbedderSpecFields};
// validate_strategy adds the checks this schema leaves to the strategy kind.
const RecordDesc PipelineStrategy::kSchema{"PipelineStrategy", kPipelineStrategyFields};
const RecordDesc PipelineStrategyStage::kSchema{"PipelineStrategyStage", kPipelineStrategyStageFields};
const RecordDesc PositionProgram::kSchema{"PositionProgram", kPositionProgramFields};
const RecordDesc PipelineVisionConfig::kSchema{"PipelineVisionConfig", kPipelineVisionConfigFields,
                                               kRecordDefaults};
const RecordDesc PipelineComponentSpec::kSchema{"PipelineComponentSpec", kPipelineComponentSpecFields};
const RecordDesc DataflowEdge::kSchema{"DataflowEdge", kDataflowEdgeFields};
const RecordDesc PhaseConfig::kSchema{"PhaseConfig", kPhaseConfigFields};
// PipelineSpec::validate runs the cross-field checks after a PipelineSpec has been read with this
// schema.
const RecordDesc PipelineSpec::kSchema{"PipelineSpec", kPipelineSpecFields};
// The top-level document schema, which passes kRecordDefaults.
const RecordDesc InferenceMetadata::kSchema{"InferenceMetadata", kInferenceMetadataFields, kRecordDefaults};

}  // namespace sabrel::metadata
