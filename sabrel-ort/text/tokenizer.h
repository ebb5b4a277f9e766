// The tokenizer of a loaded model: tokenizer.json read by the tokenizer
// library, plus the model's end-of-sequence ids resolved once at load.
//
// A `ModelTokenizer` never changes after construction; every operation only
// reads it, so one instance (behind a shared pointer) serves the HTTP worker
// threads and the model's driver thread at once. Failures are `OrtError`s:
// `Tokenizer` with the library's text, `Io` for unreadable configuration
// files, `InvalidArgument` for configuration files that are not JSON.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tokenizer/tokenizer.h"
#include "sabrel-ort/binding/error.h"

namespace sabrel::ort {

// Incremental detokenization of generated ids, special tokens skipped: the
// pieces together always equal `ModelTokenizer::decode` of all the ids, and
// no piece ends inside a UTF-8 character. Borrows its tokenizer; one owner
// thread.
class TokenStream {
 public:
  explicit TokenStream(const tok::Tokenizer& tokenizer) : stream_(tokenizer, true) {}
  // The text that `id` completes (possibly empty).
  OrtResult<std::string> step(uint32_t id);
  // Text still held back at the end (an unfinished character).
  OrtResult<std::string> finish();

 private:
  tok::DecodeStream stream_;
};

class ModelTokenizer {
 public:
  // Reads `tokenizer.json` and resolves the end-of-sequence ids from the
  // files beside it.
  static OrtResult<ModelTokenizer> load(const std::filesystem::path& tokenizer_json);

  // Ids of `text`, with whatever the post-processor adds around a sequence.
  OrtResult<std::vector<uint32_t>> encode(std::string_view text) const;
  // Text of `ids`, special tokens skipped.
  OrtResult<std::string> decode(std::span<const uint32_t> ids) const;
  // The id of exactly this token string: added tokens first, then the vocabulary.
  std::optional<uint32_t> token_to_id(std::string_view token) const { return tokenizer_.token_to_id(token); }
  std::vector<uint32_t> eos_token_ids() const { return eos_token_ids_; }
  TokenStream stream() const { return TokenStream(tokenizer_); }
  const tok::Tokenizer& tokenizer() const { return tokenizer_; }

 private:
  ModelTokenizer(tok::Tokenizer t, std::vector<uint32_t> eos) : tokenizer_(std::move(t)), eos_token_ids_(std::move(eos)) {}
  tok::Tokenizer tokenizer_;
  std::vector<uint32_t> eos_token_ids_;
};

// The model's end-of-sequence ids, in the order found, each once: the
// "eos_token_id" of generation_config.json, then the "eos_token" of
// tokenizer_config.json, and only if neither gave one the first present of
// "<|endoftext|>", "</s>", "<eos>" and "[EOS]" (every one found). Both
// files sit beside `tokenizer_json`; a missing one is skipped.
OrtResult<std::vector<uint32_t>> resolve_eos_token_ids(const std::filesystem::path& tokenizer_json,
                                                       const tok::Tokenizer& tokenizer);

using ComponentTokenizers = std::map<std::string, std::shared_ptr<const ModelTokenizer>, std::less<>>;

// The tokenizer a pipeline component uses: its own (exact name match), else
// the pipeline's shared one, else none.
std::shared_ptr<const ModelTokenizer> tokenizer_for_component(const ComponentTokenizers& own,
                                                              const std::shared_ptr<const ModelTokenizer>& shared,
                                                              std::string_view component);

}  // namespace sabrel::ort
