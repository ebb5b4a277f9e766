// genai_config.json: the description of a compatibility model package.
//
// A model directory without inference metadata may describe itself by
// genai_config.json: its decoder graph and ports, optional encoder, embedding,
// vision and speech graphs, token ids and generation settings. This header
// holds the records the file is read into and the reading itself; the
// synthesis of inference metadata from them lives in synthesis.h.
//
// Reading rules shared by every record here: a record is a JSON object (exact
// keys, unknown keys skipped with their value, a key given twice refused) or
// an array of its field values in declaration order (missing trailing
// elements count as missing keys, extra elements are "trailing characters").
// Only `model` and `model.decoder` are required; optional values take null as
// absent; the nested `search`, `inputs` and `outputs` records and the lists
// default when missing and refuse null. The readers fill in no names of their
// own: what an absent name means is decided by the synthesis.
//
// Records are plain values owned by the caller; reading keeps no state and
// may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/json/error.h"
#include "lib/json/schema.h"
#include "sabrel-genai-config/error.h"

namespace sabrel::genai {

// The end-of-sequence token id or ids, written without a tag: an integer or
// an array of integers (each within the signed 64-bit range).
struct EosTokenId {
  struct Single {
    int64_t id;
    friend bool operator==(const Single&, const Single&) = default;
  };
  struct Multiple {
    std::vector<int64_t> ids;
    friend bool operator==(const Multiple&, const Multiple&) = default;
  };
  std::variant<Single, Multiple> value;

  // The ids in order: one for Single.
  std::vector<int64_t> ids() const;
  friend bool operator==(const EosTokenId&, const EosTokenId&) = default;
};

struct PipelineStageModel {
  std::optional<std::string> filename;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const PipelineStageModel&, const PipelineStageModel&) = default;
};

// One element of `model.decoder.pipeline`: stages by name, in byte order of
// the name (a name given twice keeps its last record).
using StageMap = std::map<std::string, PipelineStageModel>;

struct DecoderInputs {
  std::optional<std::string> input_ids;
  std::optional<std::string> inputs_embeds;
  std::optional<std::string> attention_mask;
  std::optional<std::string> position_ids;
  std::optional<std::string> past_key_names;  // per-layer patterns hold one "%d"
  std::optional<std::string> past_value_names;
  std::optional<std::string> past_names;
  std::optional<std::string> cross_past_key_names;
  std::optional<std::string> cross_past_value_names;
  std::optional<std::string> encoder_hidden_states;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const DecoderInputs&, const DecoderInputs&) = default;
};

struct DecoderOutputs {
  std::optional<std::string> logits;
  std::optional<std::string> present_key_names;
  std::optional<std::string> present_value_names;
  std::optional<std::string> present_names;
  std::optional<std::string> output_cross_qk_names;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const DecoderOutputs&, const DecoderOutputs&) = default;
};

struct GenAiDecoder {
  std::optional<std::string> filename;
  std::optional<uint64_t> head_size;
  std::optional<uint64_t> num_attention_heads;
  std::optional<uint64_t> num_key_value_heads;
  std::optional<uint64_t> num_hidden_layers;
  DecoderInputs inputs;
  DecoderOutputs outputs;
  std::vector<StageMap> pipeline;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const GenAiDecoder&, const GenAiDecoder&) = default;
};

struct EncoderInputs {
  std::optional<std::string> input_ids;
  std::optional<std::string> audio_features;
  std::optional<std::string> attention_mask;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const EncoderInputs&, const EncoderInputs&) = default;
};

struct EncoderOutputs {
  std::optional<std::string> encoder_hidden_states;
  std::optional<std::string> cross_present_key_names;
  std::optional<std::string> cross_present_value_names;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const EncoderOutputs&, const EncoderOutputs&) = default;
};

struct GenAiEncoder {
  std::optional<std::string> filename;
  std::optional<uint64_t> num_attention_heads;
  std::optional<uint64_t> num_hidden_layers;
  EncoderInputs inputs;
  EncoderOutputs outputs;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const GenAiEncoder&, const GenAiEncoder&) = default;
};

struct EmbeddingInputs {
  std::optional<std::string> input_ids;
  std::optional<std::string> image_features;
  std::optional<std::string> audio_features;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const EmbeddingInputs&, const EmbeddingInputs&) = default;
};

struct EmbeddingOutputs {
  std::optional<std::string> inputs_embeds;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const EmbeddingOutputs&, const EmbeddingOutputs&) = default;
};

struct GenAiEmbedding {
  std::optional<std::string> filename;
  EmbeddingInputs inputs;
  EmbeddingOutputs outputs;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const GenAiEmbedding&, const GenAiEmbedding&) = default;
};

struct VisionInputs {
  std::optional<std::string> pixel_values;
  std::optional<std::string> image_sizes;
  std::optional<std::string> image_grid_thw;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const VisionInputs&, const VisionInputs&) = default;
};

struct VisionOutputs {
  std::optional<std::string> image_features;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const VisionOutputs&, const VisionOutputs&) = default;
};

struct GenAiVision {
  std::optional<std::string> filename;
  std::optional<std::string> config_filename;  // the processor configuration
  std::optional<uint64_t> spatial_merge_size;
  std::optional<uint64_t> patch_size;
  VisionInputs inputs;
  VisionOutputs outputs;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const GenAiVision&, const GenAiVision&) = default;
};

struct SpeechInputs {
  std::optional<std::string> audio_embeds;
  std::optional<std::string> attention_mask;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const SpeechInputs&, const SpeechInputs&) = default;
};

struct SpeechOutputs {
  std::optional<std::string> audio_features;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const SpeechOutputs&, const SpeechOutputs&) = default;
};

struct GenAiSpeech {
  std::optional<std::string> filename;
  SpeechInputs inputs;
  SpeechOutputs outputs;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const GenAiSpeech&, const GenAiSpeech&) = default;
};

struct GenAiModel {
  std::optional<std::string> type;  // the family as named; nothing is inferred from it
  std::optional<uint64_t> context_length;
  std::optional<uint64_t> vocab_size;
  std::optional<int64_t> pad_token_id;
  std::optional<int64_t> bos_token_id;
  std::optional<EosTokenId> eos_token_id;
  std::optional<int64_t> sep_token_id;
  std::optional<int64_t> decoder_start_token_id;
  std::optional<int64_t> image_token_id;
  std::optional<int64_t> video_token_id;
  std::optional<int64_t> vision_start_token_id;
  GenAiDecoder decoder;
  std::optional<GenAiEncoder> encoder;
  std::optional<GenAiEmbedding> embedding;
  std::optional<GenAiVision> vision;
  std::optional<GenAiSpeech> speech;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const GenAiModel&, const GenAiModel&) = default;
};

// Generation settings of the package, carried as written.
struct GenAiSearch {
  std::optional<bool> past_present_share_buffer;
  std::optional<uint64_t> max_length;
  std::optional<bool> do_sample;
  std::optional<float> temperature;
  std::optional<uint64_t> top_k;
  std::optional<float> top_p;
  std::optional<float> repetition_penalty;
  std::optional<uint64_t> num_beams;
  std::optional<uint64_t> num_return_sequences;
  std::optional<uint64_t> min_length;
  std::optional<float> length_penalty;
  std::optional<uint64_t> no_repeat_ngram_size;
  std::optional<float> diversity_penalty;
  std::optional<bool> early_stopping;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const GenAiSearch&, const GenAiSearch&) = default;
};

struct GenAiConfig {
  GenAiModel model;
  GenAiSearch search;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const GenAiConfig&, const GenAiConfig&) = default;

  // Reads the file at `path` (the file itself, not its directory). `Read`
  // when it cannot be read or is not UTF-8, `Parse` (with the reader's
  // message and position) when it is not a valid configuration.
  static std::expected<GenAiConfig, GenAiConfigError> from_file(const std::filesystem::path& path);
  // One whole JSON text holding a configuration.
  static json::Result<GenAiConfig> from_json(std::string_view text);
};

// Whether a text key is declared: present and not blank (empty after trimming
// Unicode white space at both ends). A declared text is used as written.
bool is_declared(const std::optional<std::string>& text);

// The directory's "genai_config.json" when that path is a regular file after
// following symbolic links; none otherwise, also when it cannot be examined.
std::optional<std::filesystem::path> find_genai_config(const std::filesystem::path& model_dir);

}  // namespace sabrel::genai
