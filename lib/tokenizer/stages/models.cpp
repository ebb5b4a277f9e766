// WordPiece, WordLevel and Unigram models.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "lib/base/display.h"
#include "lib/tokenizer/stages/models.h"
#include "lib/tokenizer/unicode.h"

namespace tok {

namespace {

// Greedy longest match from the left: at each position the longest vocabulary entry wins. Every
// piece after the first is looked up with the continuing-subword prefix.
class WordPieceModel final : public Model {
 public:
  WordPieceModel(Vocab v, WordPieceOptions o) : options_(std::move(o)) { vocab_ = std::move(v); }

  Result<void> tokenize(std::string_view w, std::vector<uint32_t>& ids) const override {
    // A word with more characters than the limit becomes one unknown token without any search.
    if (uni::char_count(w) > options_.max_input_chars_per_word) return push_unk(ids);
    size_t before = ids.size();
    std::string key;
    size_t start = 0;
    while (start < w.size()) {
      size_t end = w.size();
      bool found = false;
      // Shortens the candidate by one whole character at a time, so a piece never splits a UTF-8
      // sequence. For "unable" with "un" and "##able", it tries "unable", "unabl" and so on down
      // to "un", then "##able" from byte 2.
      while (start < end) {
        std::string_view sub = w.substr(start, end - start);
        std::optional<uint32_t> id;
        if (start > 0) {
          key.assign(options_.continuing_subword_prefix);
          key.append(sub);
          id = vocab_.find(key);
        } else {
          id = vocab_.find(sub);
        }
        if (id) {
          ids.push_back(*id);
          found = true;
          break;
        }
        end = start + uni::last_char_start(sub);
      }
      // If no piece fits at some position, the pieces already pushed for this word are removed and
      // the whole word becomes one unknown token.
      if (!found) {
        ids.resize(before);
        return push_unk(ids);
      }
      start = end;
    }
    return {};
  }

 private:
  Result<void> push_unk(std::vector<uint32_t>& ids) const {
    auto id = vocab_.find(options_.unk_token);
    if (!id) return fail(fmt::format("the unknown token {} is not in the vocabulary", base::quoted(options_.unk_token)));
    ids.push_back(*id);
    return {};
  }

  WordPieceOptions options_;
};

class WordLevelModel final : public Model {
 public:
  WordLevelModel(Vocab v, std::string unk) : unk_(std::move(unk)) { vocab_ = std::move(v); }

  // Returns the whole word or the unknown token. A missing unknown token is an error only when a
  // word is not found.
  Result<void> tokenize(std::string_view w, std::vector<uint32_t>& ids) const override {
    if (auto id = vocab_.find(w)) {
      ids.push_back(*id);
      return {};
    }
    auto id = vocab_.find(unk_);
    if (!id) return fail(fmt::format("the unknown token {} is not in the vocabulary", base::quoted(unk_)));
    ids.push_back(*id);
    return {};
  }

 private:
  std::string unk_;
};

// Unknown pieces score this much below the lowest piece score: if the lowest score is -12, an
// unknown piece scores -22.
constexpr double kUnkPenalty = 10.0;

class UnigramModel final : public Model {
 public:
  // Piece ids are their positions in the list, so unk_id must index into it. max_piece_bytes_
  // limits how far tokenize looks ahead from each position.
  static Result<ModelPtr> make(std::vector<std::pair<std::string, double>> pieces, std::optional<size_t> unk_id,
                               bool byte_fallback) {
    auto m = std::make_shared<UnigramModel>();
    if (unk_id) {
      if (pieces.empty()) return fail("the Unigram vocabulary is empty but names an unknown token");
      if (*unk_id >= pieces.size()) {
        return fail(fmt::format("the Unigram unknown token id {} is outside the vocabulary of {} pieces", *unk_id,
                                pieces.size()));
      }
    }
    m->unk_id_ = unk_id;
    m->byte_fallback_ = byte_fallback;
    m->scores_.reserve(pieces.size());
    VocabEntries entries;
    entries.reserve(pieces.size());
    double min_score = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < pieces.size(); ++i) {
      m->scores_.push_back(pieces[i].second);
      min_score = std::min(min_score, pieces[i].second);
      m->max_piece_bytes_ = std::max(m->max_piece_bytes_, pieces[i].first.size());
      entries.emplace_back(std::move(pieces[i].first), static_cast<uint32_t>(i));
    }
    m->unk_score_ = min_score - kUnkPenalty;
    auto vocab = Vocab::build(std::move(entries));
    if (!vocab) return std::unexpected(vocab.error());
    m->vocab_ = std::move(*vocab);
    return m;
  }

  // Finds the best path over byte offsets. best[e] holds the highest total score for segmenting
  // the first e bytes, plus the start and id of that segmentation's last piece. Character
  // boundaries are handled left to right, so best[start] is final before it is extended.
  Result<void> tokenize(std::string_view s, std::vector<uint32_t>& ids) const override {
    struct Node {
      uint32_t id = 0;
      double score = 0;
      int64_t starts_at = -1;
    };
    thread_local std::vector<Node> best;
    const size_t n = s.size();
    best.assign(n + 1, Node{});
    size_t start = 0;
    while (start < n) {
      // Every character boundary has an entry by this point, because each step gives the next
      // boundary a single-character piece or the unknown token. best[0] scores 0.
      double here = best[start].score;
      size_t char_len = uni::utf8_len(static_cast<unsigned char>(s[start]));
      bool has_single = false;
      size_t limit = std::min(n, start + max_piece_bytes_);
      size_t end = start;
      while (end < limit) {
        end += uni::utf8_len(static_cast<unsigned char>(s[end]));
        // Stops once the next character would reach past the longest piece.
        if (end > limit) break;
        auto id = vocab_.find(s.substr(start, end - start));
        if (!id) continue;
        double cand = scores_[*id] + here;
        Node& target = best[end];
        if (target.starts_at < 0 || cand > target.score) target = Node{*id, cand, static_cast<int64_t>(start)};
        if (end - start == char_len) has_single = true;
      }
      // The unknown token is offered for one character only when no single-character piece exists,
      // which keeps the next boundary reachable. A missing unknown id is an error only when that
      // candidate would win.
      if (!has_single) {
        Node& target = best[start + char_len];
        double cand = unk_score_ + here;
        if (target.starts_at < 0 || cand > target.score) {
          if (!unk_id_) return missing_unk();
          target = Node{static_cast<uint32_t>(*unk_id_), cand, static_cast<int64_t>(start)};
        }
      }
      start += char_len;
    }
    // Walk back along the best path; consecutive unknown pieces fuse into one.
    thread_local std::vector<std::pair<size_t, size_t>> pieces;
    // Follows starts_at back from the end, collecting pieces from right to left. A run of unknown
    // pieces is recorded as one span.
    pieces.clear();
    size_t end = n;
    size_t unk_end = 0;
    bool in_unk = false;
    while (end > 0) {
      const Node& node = best[end];
      auto begin = static_cast<size_t>(node.starts_at);
      if (unk_id_ && node.id == *unk_id_) {
        if (!in_unk) {
          unk_end = end;
          in_unk = true;
        }
      } else {
        if (in_unk) {
          pieces.emplace_back(end, unk_end);
          in_unk = false;
        }
        pieces.emplace_back(begin, end);
      }
      end = begin;
    }
    if (in_unk) pieces.emplace_back(0, unk_end);
    // Walks the pieces in text order. A fused unknown span is looked up again; if it is still
    // missing, each of its bytes becomes its "<0xHH>" token. If any byte lacks one, that partial
    // output is removed and a single unknown id is pushed instead.
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
      std::string_view piece = s.substr(it->first, it->second - it->first);
      if (auto id = vocab_.find(piece)) {
        ids.push_back(*id);
        continue;
      }
      if (byte_fallback_) {
        size_t before = ids.size();
        bool all = true;
        for (char b : piece) {
          auto id = vocab_.find(fmt::format("<0x{:02X}>", static_cast<uint8_t>(b)));
          if (!id) {
            all = false;
            break;
          }
          ids.push_back(*id);
        }
        if (all) continue;
        ids.resize(before);
      }
      if (!unk_id_) return missing_unk();
      ids.push_back(static_cast<uint32_t>(*unk_id_));
    }
    return {};
  }

 private:
  static std::unexpected<Error> missing_unk() {
    return fail("encountered an unknown piece but the Unigram model has no unknown token id");
  }

  std::vector<double> scores_;
  std::optional<size_t> unk_id_;
  bool byte_fallback_ = false;
  double unk_score_ = 0;
  size_t max_piece_bytes_ = 0;
};

}  // namespace

Result<ModelPtr> wordpiece_model(VocabEntries vocab, WordPieceOptions options) {
  auto v = Vocab::build(std::move(vocab));
  if (!v) return std::unexpected(v.error());
  return std::make_shared<WordPieceModel>(std::move(*v), std::move(options));
}

Result<ModelPtr> wordlevel_model(VocabEntries vocab, std::string unk_token) {
  auto v = Vocab::build(std::move(vocab));
  if (!v) return std::unexpected(v.error());
  return std::make_shared<WordLevelModel>(std::move(*v), std::move(unk_token));
}

Result<ModelPtr> unigram_model(std::vector<std::pair<std::string, double>> pieces, std::optional<size_t> unk_id,
                               bool byte_fallback) {
  return UnigramModel::make(std::move(pieces), unk_id, byte_fallback);
}

}  // namespace tok
