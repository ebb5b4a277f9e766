// A tokenizer as a tokenizer.json file describes it: added tokens, normalizer,
// pre-tokenizer, model, post-processor and decoder.
//
// `Tokenizer` is immutable after construction and cheap to copy (its parts
// are shared). `encode`, `decode` and the look-ups may run on any number of
// threads at once without locks; per-call scratch space is thread-local.
//
// `DecodeStream` turns ids into text one id at a time for streaming. The
// pieces it returns, followed by what `finish` returns, always equal
// `decode` of the whole list, and no piece ends inside a UTF-8 character
// (text that is still incomplete is held back until the next ids complete it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tokenizer/error.h"
#include "lib/tokenizer/stages/added_vocabulary.h"
#include "lib/tokenizer/stages/decoders.h"
#include "lib/tokenizer/stages/models.h"
#include "lib/tokenizer/stages/normalizers.h"
#include "lib/tokenizer/stages/post_processors.h"
#include "lib/tokenizer/stages/pre_tokenizers.h"

namespace tok {

enum class TruncationStrategy { LongestFirst, OnlyFirst, OnlySecond };
enum class Side { Left, Right };

struct TruncationParams {
  size_t max_length = 512;
  TruncationStrategy strategy = TruncationStrategy::LongestFirst;
  Side direction = Side::Right;
};

struct PaddingParams {
  std::optional<size_t> fixed_length;  // unset: pad to the longest of the batch (a single text: no padding)
  Side direction = Side::Right;
  std::optional<size_t> pad_to_multiple_of;
  uint32_t pad_id = 0;
};

// The parts of a tokenizer, for building one in code.
struct TokenizerParts {
  ModelPtr model;
  NormalizerPtr normalizer;
  PreTokenizerPtr pre_tokenizer;
  PostProcessorPtr post_processor;
  DecoderPtr decoder;
  std::vector<AddedToken> added_tokens;  // in file order
  std::optional<TruncationParams> truncation;
  std::optional<PaddingParams> padding;
};

class Tokenizer {
 public:
  static Result<Tokenizer> build(TokenizerParts parts);
  // Reads tokenizer.json text; unknown component types are errors naming the type.
  static Result<Tokenizer> from_json(std::string_view json);
  // Reads the file in place (mapped, not copied), so malformed text fails at
  // its first bad byte without the rest being read. Files over
  // kMaxFileBytes are refused unread.
  static Result<Tokenizer> from_file(const std::string& path);
  // Real tokenizer.json files reach about 35 MB; 256 MiB leaves room for far
  // larger vocabularies while bounding what a hostile file can cost.
  static constexpr uint64_t kMaxFileBytes = uint64_t{256} << 20;

  // The ids of `text`; with `add_special_tokens` the post-processor's tokens
  // are added. The text must be valid UTF-8.
  Result<std::vector<uint32_t>> encode(std::string_view text, bool add_special_tokens) const;
  Result<std::vector<uint32_t>> encode_pair(std::string_view first, std::string_view second,
                                            bool add_special_tokens) const;
  // Ids without a token are skipped; so are special tokens when asked.
  Result<std::string> decode(std::span<const uint32_t> ids, bool skip_special_tokens) const;
  // Whether `decode` keeps the token of `id` (it has one, and it is not a
  // special token being skipped); an id it drops leaves no trace in the text.
  bool decode_keeps(uint32_t id, bool skip_special_tokens) const;

  // Added tokens first, then the model's vocabulary; no normalization.
  std::optional<uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(uint32_t id) const;
  // Whether `id` is an added token marked special.
  bool is_special_id(uint32_t id) const;
  size_t vocab_size(bool with_added_tokens) const;
  // Whether the decoder joins runs of byte tokens (see Decoder).
  bool decoder_joins_byte_runs() const;
  // The bytes each of the ids 0 to count - 1 adds to a decoded text in the
  // middle of a sequence: special added tokens are the byte 0xFF followed by
  // their content (no text matches them), ids without a token are empty. An
  // error when the decoder cannot give per-token bytes.
  Result<std::vector<std::string>> vocabulary_bytes(size_t count) const;

 private:
  struct Impl;
  Result<std::vector<uint32_t>> encode_one(std::string_view text) const;
  Result<std::vector<uint32_t>> finish_encoding(std::vector<std::vector<uint32_t>> encodings,
                                                bool add_special_tokens) const;
  std::shared_ptr<const Impl> impl_;
};

class DecodeStream {
 public:
  DecodeStream(const Tokenizer& tokenizer, bool skip_special_tokens)
      : tokenizer_(&tokenizer), skip_special_(skip_special_tokens) {}

  // Adds one id; returns the text it completes (possibly empty).
  Result<std::string> step(uint32_t id);
  // The text still held back (an incomplete character at the very end).
  Result<std::string> finish();

 private:
  const Tokenizer* tokenizer_;
  bool skip_special_;
  // The window: a context id whose text was already emitted (one that
  // `decode` keeps, so that the ids after it are not taken for the start of
  // the text), then the ids since. `emitted_` is the part of the window's
  // text already returned.
  std::vector<uint32_t> ids_;
  std::string emitted_;
  // How many ids of the window precede its trailing run of ids that may still
  // change the text before them (byte tokens, and ids decode drops, when the
  // decoder joins byte runs).
  size_t settled_ = 0;
};

}  // namespace tok
