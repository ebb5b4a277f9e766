// Models of tokenizer.json: they turn one pre-tokenized piece into token ids.
//
// BPE (with merges, byte fallback, unknown-token fusing, word prefix and
// suffix), WordPiece (greedy longest match), Unigram (Viterbi over piece
// scores) and WordLevel (whole-word lookup). Every model is immutable once
// built and may be used from many threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/tokenizer/error.h"
#include "lib/tokenizer/stages/vocab.h"

namespace tok {

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of `piece` (not empty) to `ids`.
  virtual Result<void> tokenize(std::string_view piece, std::vector<uint32_t>& ids) const = 0;
  std::optional<uint32_t> token_to_id(std::string_view token) const { return vocab_.find(token); }
  const std::string* id_to_token(uint32_t id) const { return vocab_.token(id); }
  size_t vocab_size() const { return vocab_.size(); }

 protected:
  Vocab vocab_;
};
using ModelPtr = std::shared_ptr<const Model>;

struct BpeOptions {
  std::optional<std::string> unk_token;
  std::optional<std::string> continuing_subword_prefix;
  std::optional<std::string> end_of_word_suffix;
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;
};

using VocabEntries = std::vector<std::pair<std::string, uint32_t>>;

Result<ModelPtr> bpe_model(VocabEntries vocab, const std::vector<std::pair<std::string, std::string>>& merges,
                           BpeOptions options);

struct WordPieceOptions {
  std::string unk_token = "[UNK]";
  std::string continuing_subword_prefix = "##";
  size_t max_input_chars_per_word = 100;
};
Result<ModelPtr> wordpiece_model(VocabEntries vocab, WordPieceOptions options);

Result<ModelPtr> wordlevel_model(VocabEntries vocab, std::string unk_token);

// Pieces with their log-probabilities, in id order.
Result<ModelPtr> unigram_model(std::vector<std::pair<std::string, double>> pieces, std::optional<size_t> unk_id,
                               bool byte_fallback);

}  // namespace tok
