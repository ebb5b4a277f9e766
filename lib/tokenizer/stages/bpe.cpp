// Byte-pair encoding: each piece starts as one symbol per character (or its
// fallback bytes, or the unknown token) and adjacent symbols are merged by
// merge rank, lowest first and leftmost among equals, until no listed merge
// applies.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "lib/base/display.h"
#include "lib/tokenizer/stages/models.h"
#include "lib/tokenizer/unicode.h"

namespace tok {

namespace {

// Marks an absent id in unk_id_, byte_ids_ and char_ids_. merge_all also writes it over each
// symbol that was merged into its left neighbour.
constexpr uint32_t kNoId = 0xFFFFFFFFu;

class BpeModel final : public Model {
 public:
  // Builds the vocabulary, then checks each merge in list order: both halves and their join must
  // be tokens. A merge's rank is its index, so earlier merges apply first. The join drops the
  // continuing-subword prefix from the right half, so with prefix "##" the pair ("un", "##able")
  // must produce "unable".
  static Result<ModelPtr> make(VocabEntries entries, const std::vector<std::pair<std::string, std::string>>& merges,
                               BpeOptions options) {
    auto m = std::make_shared<BpeModel>();
    auto vocab = Vocab::build(std::move(entries));
    if (!vocab) return std::unexpected(vocab.error());
    m->vocab_ = std::move(*vocab);
    m->options_ = std::move(options);
    size_t prefix_len = m->options_.continuing_subword_prefix ? m->options_.continuing_subword_prefix->size() : 0;
    m->merges_.reserve(merges.size());
    std::string joined;
    for (size_t i = 0; i < merges.size(); ++i) {
      const auto& [a, b] = merges[i];
      auto missing = [&](const std::string& t) {
        return fail(fmt::format("merge {} ({} {}) uses the token {}, which is not in the vocabulary", i + 1,
                                base::quoted(a), base::quoted(b), base::quoted(t)));
      };
      auto a_id = m->vocab_.find(a);
      if (!a_id) return missing(a);
      auto b_id = m->vocab_.find(b);
      if (!b_id) return missing(b);
      // append(b, prefix_len) throws when b is shorter than the prefix, so such a merge is
      // reported as using a missing token before that call.
      if (b.size() < prefix_len) return missing(b);
      joined.assign(a);
      joined.append(b, prefix_len);
      auto new_id = m->vocab_.find(joined);
      if (!new_id) return missing(joined);
      m->merges_.insert(*a_id, *b_id, static_cast<uint32_t>(i), *new_id);
    }
    if (m->options_.unk_token) {
      // A missing unknown token is not an error here; unk_id() reports it only when some character
      // actually needs it.
      if (auto id = m->vocab_.find(*m->options_.unk_token)) m->unk_id_ = *id;
    }
    m->byte_ids_.fill(kNoId);
    if (m->options_.byte_fallback) {
      for (int b = 0; b < 256; ++b) {
        // Byte tokens use two upper-case hex digits, so byte 10 is looked up as "<0x0A>".
        if (auto id = m->vocab_.find(fmt::format("<0x{:02X}>", b))) m->byte_ids_[b] = *id;
      }
    }
    // The per-character table only works when a character's lookup key is the character itself,
    // that is, with neither a prefix nor a suffix.
    m->plain_chars_ = !m->options_.continuing_subword_prefix && !m->options_.end_of_word_suffix;
    if (m->plain_chars_) {
      m->char_ids_.assign(kCharTable, kNoId);
      for (uint32_t id = 0; id < m->vocab_.id_limit(); ++id) {
        const std::string* t = m->vocab_.token(id);
        if (!t || t->empty()) continue;
        size_t i = 0;
        char32_t c = uni::next_char(*t, i);
        // Keeps only tokens that are exactly one character below kCharTable. The stored id is
        // whatever find gives for that text, so the table agrees with a normal vocabulary lookup.
        if (i == t->size() && c < kCharTable) m->char_ids_[c] = *m->vocab_.find(*t);
      }
    }
    return m;
  }

  Result<void> tokenize(std::string_view piece, std::vector<uint32_t>& ids) const override {
    if (options_.ignore_merges) {
      if (auto id = vocab_.find(piece)) {
        ids.push_back(*id);
        return {};
      }
    }
    thread_local std::vector<uint32_t> symbols;
    symbols.clear();
    if (auto r = initial_symbols(piece, symbols); !r) return r;
    merge_all(symbols);
    ids.insert(ids.end(), symbols.begin(), symbols.end());
    return {};
  }

 private:
  static constexpr uint32_t kCharTable = 0x3000;

  Result<uint32_t> unk_id() const {
    if (unk_id_ == kNoId) {
      return fail(fmt::format("the unknown token {} is not in the vocabulary", base::quoted(*options_.unk_token)));
    }
    return unk_id_;
  }

  Result<void> initial_symbols(std::string_view w, std::vector<uint32_t>& out) const {
    std::optional<uint32_t> pending_unk;
    std::string key;
    size_t i = 0;
    while (i < w.size()) {
      size_t start = i;
      char32_t c = uni::next_char(w, i);
      std::string_view ch = w.substr(start, i - start);
      uint32_t id = kNoId;
      std::string_view lookup = ch;
      if (plain_chars_) {
        if (c < kCharTable) {
          id = char_ids_[c];
        } else if (auto f = vocab_.find(ch)) {
          id = *f;
        }
      } else {
        key.clear();
        // The prefix goes on every character but the first, and the suffix only on the last: with
        // suffix "</w>", "ab" looks up "a" and "b</w>".
        if (start != 0 && options_.continuing_subword_prefix) key += *options_.continuing_subword_prefix;
        key += ch;
        if (i == w.size() && options_.end_of_word_suffix) key += *options_.end_of_word_suffix;
        lookup = key;
        if (auto f = vocab_.find(key)) id = *f;
      }
      if (id != kNoId) {
        if (pending_unk) {
          out.push_back(*pending_unk);
          pending_unk.reset();
        }
        out.push_back(id);
        continue;
      }
      if (options_.byte_fallback) {
        bool all = true;
        // Falls back only if every byte of the whole key has a byte token, prefix and suffix
        // included; otherwise this step pushes nothing.
        for (char b : lookup) all = all && byte_ids_[static_cast<uint8_t>(b)] != kNoId;
        if (all) {
          for (char b : lookup) out.push_back(byte_ids_[static_cast<uint8_t>(b)]);
          continue;
        }
      }
      // When there is neither a usable fallback nor an unknown token, the character adds no
      // symbol.
      if (options_.unk_token) {
        auto unk = unk_id();
        if (!unk) return std::unexpected(unk.error());
        if (pending_unk && !options_.fuse_unk) out.push_back(*pending_unk);
        pending_unk = *unk;
      }
    }
    if (pending_unk) out.push_back(*pending_unk);
    return {};
  }

  struct Candidate {
    uint32_t rank;
    uint32_t pos;
    uint32_t new_id;
    // Heap order: lowest rank first, then leftmost.
    bool operator<(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
  };

  // Merges in place over a linked list kept in prev and next, with a heap of candidate pairs
  // ordered by rank and then by position. Heap entries are not removed when a merge changes their
  // neighbours; each is checked again when popped. Slots merged away hold kGone and are erased at
  // the end, so the result keeps its left-to-right order.
  void merge_all(std::vector<uint32_t>& syms) const {
    const size_t n = syms.size();
    if (n < 2) return;
    thread_local std::vector<int32_t> prev, next;
    thread_local std::vector<Candidate> heap;
    prev.resize(n);
    next.resize(n);
    heap.clear();
    for (size_t i = 0; i < n; ++i) {
      prev[i] = static_cast<int32_t>(i) - 1;
      next[i] = i + 1 < n ? static_cast<int32_t>(i + 1) : -1;
    }
    uint32_t rank, new_id;
    for (size_t i = 0; i + 1 < n; ++i) {
      if (merges_.find(syms[i], syms[i + 1], rank, new_id)) heap.push_back({rank, static_cast<uint32_t>(i), new_id});
    }
    std::make_heap(heap.begin(), heap.end());
    constexpr uint32_t kGone = kNoId;
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end());
      Candidate top = heap.back();
      heap.pop_back();
      uint32_t pos = top.pos;
      // Skips a slot that was itself merged away, or one that has no right neighbour left.
      if (syms[pos] == kGone || next[pos] < 0) continue;
      auto right = static_cast<uint32_t>(next[pos]);
      // Skip entries made stale by earlier merges.
      if (!merges_.find(syms[pos], syms[right], rank, new_id) || new_id != top.new_id) continue;
      syms[pos] = top.new_id;
      syms[right] = kGone;
      next[pos] = next[right];
      if (next[pos] >= 0) prev[next[pos]] = static_cast<int32_t>(pos);
      // The new symbol can pair with both of its neighbours, so each such pair is queued.
      if (prev[pos] >= 0) {
        auto p = static_cast<uint32_t>(prev[pos]);
        if (merges_.find(syms[p], syms[pos], rank, new_id)) {
          heap.push_back({rank, p, new_id});
          std::push_heap(heap.begin(), heap.end());
        }
      }
      if (next[pos] >= 0) {
        if (merges_.find(syms[pos], syms[next[pos]], rank, new_id)) {
          heap.push_back({rank, pos, new_id});
          std::push_heap(heap.begin(), heap.end());
        }
      }
    }
    syms.erase(std::remove(syms.begin(), syms.end(), kGone), syms.end());
  }

  BpeOptions options_;
  PairMap merges_;
  uint32_t unk_id_ = kNoId;
  std::array<uint32_t, 256> byte_ids_{};
  bool plain_chars_ = true;
  std::vector<uint32_t> char_ids_;  // single-character tokens below kCharTable
};

}  // namespace

Result<ModelPtr> bpe_model(VocabEntries vocab, const std::vector<std::pair<std::string, std::string>>& merges,
                           BpeOptions options) {
  return BpeModel::make(std::move(vocab), merges, std::move(options));
}

}  // namespace tok
