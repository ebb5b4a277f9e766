// Added tokens: strings matched in the input before the model sees it.
//
// Tokens marked `normalized` are matched in the normalized text (their
// content normalized the same way); the others in the raw input. Matching
// is leftmost-longest over all contents at once, then each token's
// single-word, lstrip and rstrip rules apply. Immutable once built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/tokenizer/error.h"
#include "lib/tokenizer/normalized.h"
#include "lib/tokenizer/stages/models.h"
#include "lib/tokenizer/stages/normalizers.h"

namespace tok {

struct AddedToken {
  std::string content;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
  bool special = false;
};

// Leftmost-longest matching of a set of strings (byte trie).
class TokenMatcher {
 public:
  struct Match {
    uint32_t begin, end;
    uint32_t pattern;
  };
  // Patterns are numbered in order; an empty pattern never matches and a
  // repeated one matches as its first occurrence.
  void build(const std::vector<std::string>& patterns);
  bool empty() const { return nodes_.size() <= 1; }
  // Appends the non-overlapping leftmost-longest matches in `text`.
  void find_all(std::string_view text, std::vector<Match>& out) const;

 private:
  struct Node {
    std::vector<std::pair<uint8_t, uint32_t>> children;  // sorted by byte
    uint32_t pattern = 0xFFFFFFFFu;
  };
  uint32_t child(uint32_t node, uint8_t byte) const;
  std::vector<Node> nodes_;
  bool first_byte_[256] = {};
};

class AddedVocabulary {
 public:
  // Assigns ids as the format does: a token already in the model keeps the
  // model's id; a new one gets the next id after the model and the tokens
  // added before it.
  static Result<AddedVocabulary> build(const std::vector<AddedToken>& tokens, const Model& model,
                                       const Normalizer* normalizer);

  // Cuts the input into added tokens and normalized text around them.
  Result<void> extract_and_normalize(std::string_view text, const Normalizer* normalizer, bool track,
                                     Splits& out) const;

  std::optional<uint32_t> token_to_id(std::string_view content) const;
  const AddedToken* id_to_token(uint32_t id) const;
  bool is_special(std::string_view content) const { return special_.contains(std::string(content)); }
  size_t size() const { return by_id_.size(); }
  // Number of added contents that the model's vocabulary lacks.
  size_t count_missing_from(const Model& model) const;

 private:
  std::optional<uint32_t> token_to_id_with(std::string_view content, const Model& model) const;
  void split_on(const TokenMatcher& matcher, const std::vector<uint32_t>& ids, NormalizedString s, Splits& out) const;

  std::unordered_map<std::string, uint32_t> by_content_;
  std::unordered_map<uint32_t, AddedToken> by_id_;
  std::unordered_set<std::string> special_;
  TokenMatcher raw_matcher_, normalized_matcher_;
  std::vector<uint32_t> raw_ids_, normalized_ids_;
};

}  // namespace tok
