// The reading tables of genai_config.json, one per record in declaration
// order. Every field but `model` and `model.decoder` may be left out of an
// object or off the end of an array: optional values are then absent, and
// records and lists keep their empty defaults.
#include "sabrel-genai-config/genai_config.h"

#include <system_error>

#include "lib/base/error.h"
#include "lib/base/mmap_file.h"
#include "lib/base/utf8.h"
#include "lib/json/record_reader.h"

namespace sabrel::genai {

// A Single yields a one-element vector; otherwise the variant must hold Multiple, whose ids come
// back in written order. For example, Single{2} gives {2} and Multiple{{2, 32000}} gives {2,
// 32000}.
std::vector<int64_t> EosTokenId::ids() const {
  if (const auto* single = std::get_if<Single>(&value)) return {single->id};
  return std::get<Multiple>(value).ids;
}

namespace {

// An integer within the signed 64-bit range.
std::optional<int64_t> token_id_of(const json::JsonValue& v) {
  // Text, booleans, null and arrays give none here, which lets the caller go on to try the array
  // form.
  if (!v.is_number()) return std::nullopt;
  const json::Number& n = v.as_number();
  // A number the reader holds as signed is taken as it is. A number held only as unsigned passes
  // when it is at most INT64_MAX, so 9223372036854775807 is accepted and 9223372036854775808 gives
  // none. A float such as 2.0 matches neither test and gives none.
  if (n.is_i64()) return n.i64();
  if (n.is_u64() && n.u64() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(n.u64());
  return std::nullopt;
}

// Reads the untagged EosTokenId through its type descriptor, with `slot` pointing at the
// EosTokenId being filled. It returns none on success or the error text otherwise. An integer is
// tried first, then an array of integers.
std::optional<std::string> eos_token_id_from_value(const json::JsonValue& v, void* slot) {
  auto& out = *static_cast<EosTokenId*>(slot);
  if (auto single = token_id_of(v)) {
    out.value = EosTokenId::Single{*single};
    return std::nullopt;
  }
  // An array becomes Multiple only when every element is a token id. An empty array passes and
  // gives Multiple with no ids.
  if (v.is_array()) {
    EosTokenId::Multiple multiple;
    multiple.ids.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
      auto id = token_id_of(e);
      // Reading stops at the first element that is not an id. The size check below then sees fewer
      // ids than elements and refuses the whole array, so [2, "x", 3] is an error, not {2}.
      if (!id) break;
      multiple.ids.push_back(*id);
    }
    if (multiple.ids.size() == v.as_array().size()) {
      out.value = std::move(multiple);
      return std::nullopt;
    }
  }
  // Floats, texts, out-of-range integers and mixed arrays all end here with one message, and `out`
  // is left unchanged.
  return "data did not match any variant of untagged enum EosTokenId";
}

}  // namespace

}  // namespace sabrel::genai

// Registers EosTokenId with the schema as an untagged kind and routes its reading to
// eos_token_id_from_value above.
template <>
struct json::schema::Describe<sabrel::genai::EosTokenId> {
  static constexpr TypeDesc type{Kind::Untagged, "EosTokenId", nullptr, {}, nullptr, nullptr, nullptr,
                                 &sabrel::genai::eos_token_id_from_value};
};

namespace sabrel::genai {

namespace {

using json::schema::field;
using json::schema::FieldDesc;
using json::schema::RecordDesc;
// Req: a missing key fails the enclosing record. Def: a missing key leaves the member at its
// default, which is none for optionals and empty for records and lists.
constexpr auto Req = json::schema::Presence::Required;
constexpr auto Def = json::schema::Presence::Defaulted;

// Each table pairs a JSON key with a member and follows the member's declaration order. That order
// also decides which element fills which member when a record is written as an array, so
// reordering entries changes how array-form files are read.
constexpr FieldDesc kPipelineStageModelFields[] = {
    field<&PipelineStageModel::filename>("filename", Def),
    field<&PipelineStageModel::inputs>("inputs", Def),
    field<&PipelineStageModel::outputs>("outputs", Def),
};

constexpr FieldDesc kDecoderInputsFields[] = {
    field<&DecoderInputs::input_ids>("input_ids", Def),
    field<&DecoderInputs::inputs_embeds>("inputs_embeds", Def),
    field<&DecoderInputs::attention_mask>("attention_mask", Def),
    field<&DecoderInputs::position_ids>("position_ids", Def),
    field<&DecoderInputs::past_key_names>("past_key_names", Def),
    field<&DecoderInputs::past_value_names>("past_value_names", Def),
    field<&DecoderInputs::past_names>("past_names", Def),
    field<&DecoderInputs::cross_past_key_names>("cross_past_key_names", Def),
    field<&DecoderInputs::cross_past_value_names>("cross_past_value_names", Def),
    field<&DecoderInputs::encoder_hidden_states>("encoder_hidden_states", Def),
};

constexpr FieldDesc kDecoderOutputsFields[] = {
    field<&DecoderOutputs::logits>("logits", Def),
    field<&DecoderOutputs::present_key_names>("present_key_names", Def),
    field<&DecoderOutputs::present_value_names>("present_value_names", Def),
    field<&DecoderOutputs::present_names>("present_names", Def),
    field<&DecoderOutputs::output_cross_qk_names>("output_cross_qk_names", Def),
};

// `pipeline` is read as a list of stage maps, each an object keyed by stage name.
constexpr FieldDesc kGenAiDecoderFields[] = {
    field<&GenAiDecoder::filename>("filename", Def),
    field<&GenAiDecoder::head_size>("head_size", Def),
    field<&GenAiDecoder::num_attention_heads>("num_attention_heads", Def),
    field<&GenAiDecoder::num_key_value_heads>("num_key_value_heads", Def),
    field<&GenAiDecoder::num_hidden_layers>("num_hidden_layers", Def),
    field<&GenAiDecoder::inputs>("inputs", Def),
    field<&GenAiDecoder::outputs>("outputs", Def),
    field<&GenAiDecoder::pipeline>("pipeline", Def),
};

constexpr FieldDesc kEncoderInputsFields[] = {
    field<&EncoderInputs::input_ids>("input_ids", Def),
    field<&EncoderInputs::audio_features>("audio_features", Def),
    field<&EncoderInputs::attention_mask>("attention_mask", Def),
};

constexpr FieldDesc kEncoderOutputsFields[] = {
    field<&EncoderOutputs::encoder_hidden_states>("encoder_hidden_states", Def),
    field<&EncoderOutputs::cross_present_key_names>("cross_present_key_names", Def),
    field<&EncoderOutputs::cross_present_value_names>("cross_present_value_names", Def),
};

constexpr FieldDesc kGenAiEncoderFields[] = {
    field<&GenAiEncoder::filename>("filename", Def),
    field<&GenAiEncoder::num_attention_heads>("num_attention_heads", Def),
    field<&GenAiEncoder::num_hidden_layers>("num_hidden_layers", Def),
    field<&GenAiEncoder::inputs>("inputs", Def),
    field<&GenAiEncoder::outputs>("outputs", Def),
};

constexpr FieldDesc kEmbeddingInputsFields[] = {
    field<&EmbeddingInputs::input_ids>("input_ids", Def),
    field<&EmbeddingInputs::image_features>("image_features", Def),
    field<&EmbeddingInputs::audio_features>("audio_features", Def),
};

constexpr FieldDesc kEmbeddingOutputsFields[] = {
    field<&EmbeddingOutputs::inputs_embeds>("inputs_embeds", Def),
};

constexpr FieldDesc kGenAiEmbeddingFields[] = {
    field<&GenAiEmbedding::filename>("filename", Def),
    field<&GenAiEmbedding::inputs>("inputs", Def),
    field<&GenAiEmbedding::outputs>("outputs", Def),
};

constexpr FieldDesc kVisionInputsFields[] = {
    field<&VisionInputs::pixel_values>("pixel_values", Def),
    field<&VisionInputs::image_sizes>("image_sizes", Def),
    field<&VisionInputs::image_grid_thw>("image_grid_thw", Def),
};

constexpr FieldDesc kVisionOutputsFields[] = {
    field<&VisionOutputs::image_features>("image_features", Def),
};

constexpr FieldDesc kGenAiVisionFields[] = {
    field<&GenAiVision::filename>("filename", Def),
    field<&GenAiVision::config_filename>("config_filename", Def),
    field<&GenAiVision::spatial_merge_size>("spatial_merge_size", Def),
    field<&GenAiVision::patch_size>("patch_size", Def),
    field<&GenAiVision::inputs>("inputs", Def),
    field<&GenAiVision::outputs>("outputs", Def),
};

constexpr FieldDesc kSpeechInputsFields[] = {
    field<&SpeechInputs::audio_embeds>("audio_embeds", Def),
    field<&SpeechInputs::attention_mask>("attention_mask", Def),
};

constexpr FieldDesc kSpeechOutputsFields[] = {
    field<&SpeechOutputs::audio_features>("audio_features", Def),
};

constexpr FieldDesc kGenAiSpeechFields[] = {
    field<&GenAiSpeech::filename>("filename", Def),
    field<&GenAiSpeech::inputs>("inputs", Def),
    field<&GenAiSpeech::outputs>("outputs", Def),
};

// Within the model, only `decoder` is required. The encoder, embedding, vision and speech records
// are optional and stay absent when their keys are missing.
constexpr FieldDesc kGenAiModelFields[] = {
    field<&GenAiModel::type>("type", Def),
    field<&GenAiModel::context_length>("context_length", Def),
    field<&GenAiModel::vocab_size>("vocab_size", Def),
    field<&GenAiModel::pad_token_id>("pad_token_id", Def),
    field<&GenAiModel::bos_token_id>("bos_token_id", Def),
    field<&GenAiModel::eos_token_id>("eos_token_id", Def),
    field<&GenAiModel::sep_token_id>("sep_token_id", Def),
    field<&GenAiModel::decoder_start_token_id>("decoder_start_token_id", Def),
    field<&GenAiModel::image_token_id>("image_token_id", Def),
    field<&GenAiModel::video_token_id>("video_token_id", Def),
    field<&GenAiModel::vision_start_token_id>("vision_start_token_id", Def),
    field<&GenAiModel::decoder>("decoder", Req),
    field<&GenAiModel::encoder>("encoder", Def),
    field<&GenAiModel::embedding>("embedding", Def),
    field<&GenAiModel::vision>("vision", Def),
    field<&GenAiModel::speech>("speech", Def),
};

// Generation settings get only type checks from the reader; no ranges are enforced here, so for
// example a temperature of -1 is carried as written.
constexpr FieldDesc kGenAiSearchFields[] = {
    field<&GenAiSearch::past_present_share_buffer>("past_present_share_buffer", Def),
    field<&GenAiSearch::max_length>("max_length", Def),
    field<&GenAiSearch::do_sample>("do_sample", Def),
    field<&GenAiSearch::temperature>("temperature", Def),
    field<&GenAiSearch::top_k>("top_k", Def),
    field<&GenAiSearch::top_p>("top_p", Def),
    field<&GenAiSearch::repetition_penalty>("repetition_penalty", Def),
    field<&GenAiSearch::num_beams>("num_beams", Def),
    field<&GenAiSearch::num_return_sequences>("num_return_sequences", Def),
    field<&GenAiSearch::min_length>("min_length", Def),
    field<&GenAiSearch::length_penalty>("length_penalty", Def),
    field<&GenAiSearch::no_repeat_ngram_size>("no_repeat_ngram_size", Def),
    field<&GenAiSearch::diversity_penalty>("diversity_penalty", Def),
    field<&GenAiSearch::early_stopping>("early_stopping", Def),
};

// `model` is the one required key at the top level. A missing `search` gives a GenAiSearch with
// every setting absent.
constexpr FieldDesc kGenAiConfigFields[] = {
    field<&GenAiConfig::model>("model", Req),
    field<&GenAiConfig::search>("search", Def),
};

}  // namespace

// Binds each record type to its field table. The schema reader finds a record's fields through its
// kSchema, including for nested records.
const RecordDesc PipelineStageModel::kSchema{"PipelineStageModel", kPipelineStageModelFields};
const RecordDesc DecoderInputs::kSchema{"DecoderInputs", kDecoderInputsFields};
const RecordDesc DecoderOutputs::kSchema{"DecoderOutputs", kDecoderOutputsFields};
const RecordDesc GenAiDecoder::kSchema{"GenAiDecoder", kGenAiDecoderFields};
const RecordDesc EncoderInputs::kSchema{"EncoderInputs", kEncoderInputsFields};
const RecordDesc EncoderOutputs::kSchema{"EncoderOutputs", kEncoderOutputsFields};
const RecordDesc GenAiEncoder::kSchema{"GenAiEncoder", kGenAiEncoderFields};
const RecordDesc EmbeddingInputs::kSchema{"EmbeddingInputs", kEmbeddingInputsFields};
const RecordDesc EmbeddingOutputs::kSchema{"EmbeddingOutputs", kEmbeddingOutputsFields};
const RecordDesc GenAiEmbedding::kSchema{"GenAiEmbedding", kGenAiEmbeddingFields};
const RecordDesc VisionInputs::kSchema{"VisionInputs", kVisionInputsFields};
const RecordDesc VisionOutputs::kSchema{"VisionOutputs", kVisionOutputsFields};
const RecordDesc GenAiVision::kSchema{"GenAiVision", kGenAiVisionFields};
const RecordDesc SpeechInputs::kSchema{"SpeechInputs", kSpeechInputsFields};
const RecordDesc SpeechOutputs::kSchema{"SpeechOutputs", kSpeechOutputsFields};
const RecordDesc GenAiSpeech::kSchema{"GenAiSpeech", kGenAiSpeechFields};
const RecordDesc GenAiModel::kSchema{"GenAiModel", kGenAiModelFields};
const RecordDesc GenAiSearch::kSchema{"GenAiSearch", kGenAiSearchFields};
const RecordDesc GenAiConfig::kSchema{"GenAiConfig", kGenAiConfigFields};

// The whole parse is delegated to from_text, which walks GenAiConfig::kSchema and the nested
// schemas from there.
json::Result<GenAiConfig> GenAiConfig::from_json(std::string_view text) { return json::from_text<GenAiConfig>(text); }

// The steps run in a fixed order (read, UTF-8 check, parse), and the first failure is returned.
std::expected<GenAiConfig, GenAiConfigError> GenAiConfig::from_file(const std::filesystem::path& path) {
  auto text = base::read_file(path.string());
  // The operating-system error becomes the Read detail as text.
  if (!text) return std::unexpected(GenAiConfigError::read(base::os_error_text(text.error())));
  // The encoding is checked before parsing, so a non-UTF-8 file is reported as Read with this
  // fixed detail rather than as Parse.
  if (!base::is_valid_utf8(*text)) return std::unexpected(GenAiConfigError::read("stream did not contain valid UTF-8"));
  auto config = from_json(*text);
  // The reader's error, including its message and position, is rendered to text as the Parse
  // detail.
  if (!config) return std::unexpected(GenAiConfigError::parse(config.error().to_string()));
  return std::move(*config);
}

bool is_declared(const std::optional<std::string>& text) {
  // For example, none and "  " are not declared, while " x " is declared and is used with its
  // spaces kept.
  return text && !base::trim_whitespace(*text).empty();
}

std::optional<std::filesystem::path> find_genai_config(const std::filesystem::path& model_dir) {
  std::filesystem::path path = model_dir / "genai_config.json";
  std::error_code ec;
  // The error_code overload reports a failure to examine the path as false instead of throwing, so
  // a missing or unreadable path gives none. The check follows symbolic links.
  if (std::filesystem::is_regular_file(path, ec)) return path;
  return std::nullopt;
}

}  // namespace sabrel::genai
