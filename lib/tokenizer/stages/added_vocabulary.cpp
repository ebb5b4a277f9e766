/*
 * Builds and applies the table of added tokens. build gives each token an id: the existing one
 * when the model or table already knows the content, otherwise ids counting up from the model
 * size. It then builds two TokenMatcher tries, one over raw contents and one over normalized
 * contents of tokens marked normalized, entering special tokens first. extract_and_normalize
 * splits the input on the raw matcher, normalizes the remaining pieces, and splits those on the
 * normalized matcher. split_on applies single_word, lstrip and rstrip while cutting. raw_ids_ and
 * normalized_ids_ map each matcher's pattern index to a token id.
 */
#include "lib/tokenizer/stages/added_vocabulary.h"

#include <algorithm>

#include "lib/tokenizer/unicode.h"

namespace tok {

// ---------------------------------------------------------------------------
// TokenMatcher

void TokenMatcher::build(const std::vector<std::string>& patterns) {
  // Node 0 is the root. Since the root is never anyone's child, child() can use 0 to mean "no such
  // edge".
  nodes_.assign(1, Node{});
  std::fill(std::begin(first_byte_), std::end(first_byte_), false);
  for (uint32_t p = 0; p < patterns.size(); ++p) {
    const std::string& s = patterns[p];
    // An empty pattern is skipped, but p still advances, so pattern indices keep matching
    // positions in patterns and in the parallel id list.
    if (s.empty()) continue;
    first_byte_[static_cast<uint8_t>(s[0])] = true;
    uint32_t node = 0;
    for (char ch : s) {
      auto b = static_cast<uint8_t>(ch);
      uint32_t next = child(node, b);
      if (next == 0) {
        next = static_cast<uint32_t>(nodes_.size());
        nodes_.emplace_back();
        auto& kids = nodes_[node].children;
        // Children stay sorted by byte so that child() can binary-search them. Any real child id
        // is at least 1, so searching for (b, 0) lands on the entry for b.
        kids.insert(std::lower_bound(kids.begin(), kids.end(), std::make_pair(b, 0u)), {b, next});
      }
      node = next;
    }
    // When two patterns are the same string, the first index is kept. Because specials are entered
    // first, a special wins over an identical non-special.
    if (nodes_[node].pattern == 0xFFFFFFFFu) nodes_[node].pattern = p;
  }
}

uint32_t TokenMatcher::child(uint32_t node, uint8_t byte) const {
  const auto& kids = nodes_[node].children;
  auto it = std::lower_bound(kids.begin(), kids.end(), std::make_pair(byte, 0u));
  return it != kids.end() && it->first == byte ? it->second : 0;
}

// Finds leftmost-longest matches: from each start it walks the trie as far as the text allows and
// keeps the deepest pattern end. With patterns "<a" and "<ab>" on "<ab>x" it yields [0,4).
// Scanning resumes after the match, or one byte later when none is found. first_byte_ skips bytes
// that start no pattern without touching the trie.
void TokenMatcher::find_all(std::string_view text, std::vector<Match>& out) const {
  if (empty()) return;
  size_t i = 0;
  while (i < text.size()) {
    if (!first_byte_[static_cast<uint8_t>(text[i])]) {
      ++i;
      continue;
    }
    uint32_t node = 0;
    size_t best_end = 0;
    uint32_t best = 0xFFFFFFFFu;
    for (size_t j = i; j < text.size(); ++j) {
      node = child(node, static_cast<uint8_t>(text[j]));
      if (node == 0) break;
      if (nodes_[node].pattern != 0xFFFFFFFFu) {
        best = nodes_[node].pattern;
        best_end = j + 1;
      }
    }
    if (best != 0xFFFFFFFFu) {
      out.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(best_end), best});
      i = best_end;
    } else {
      ++i;
    }
  }
}

// ---------------------------------------------------------------------------
// AddedVocabulary

Result<AddedVocabulary> AddedVocabulary::build(const std::vector<AddedToken>& tokens, const Model& model,
                                               const Normalizer* normalizer) {
  AddedVocabulary v;
  std::vector<const AddedToken*> specials, others;
  // Specials are collected first, with duplicate contents removed, so they come before all other
  // tokens in the matchers.
  for (const auto& t : tokens) {
    if (t.special && !t.content.empty() && !v.special_.contains(t.content)) {
      v.special_.insert(t.content);
      specials.push_back(&t);
    }
  }
  auto same = [](const AddedToken& a, const AddedToken& b) {
    return a.content == b.content && a.single_word == b.single_word && a.lstrip == b.lstrip &&
           a.rstrip == b.rstrip && a.normalized == b.normalized && a.special == b.special;
  };
  const auto model_size = static_cast<uint32_t>(model.vocab_size());
  std::optional<uint32_t> max_added;
  for (const auto& t : tokens) {
    if (t.content.empty()) continue;
    // An identical token already added is ignored (one id per content).
    if (auto it = v.by_content_.find(t.content); it != v.by_content_.end() && same(v.by_id_.at(it->second), t)) {
      continue;
    }
    uint32_t id;
    // Id choice: content known to the table or model keeps its id. The first new token gets
    // model_size. Later ones get max_added + 1 once max_added has reached model_size, otherwise
    // model_size. Example, model size 100: new "<x>" gets 100 and "<y>" gets 101. If the first
    // token was a model token with id 5, the next new one still gets 100.
    if (auto known = v.token_to_id_with(t.content, model)) {
      id = *known;
    } else if (!max_added) {
      id = model_size;
    } else {
      id = (*max_added >= model_size || model_size == 0) ? *max_added + 1 : model_size;
    }
    max_added = std::max(max_added.value_or(0), id);
    v.by_content_[t.content] = id;
    v.by_id_[id] = t;
    if (!v.special_.contains(t.content)) others.push_back(&t);
  }
  // The matchers: raw contents, and normalized contents of normalized tokens.
  std::vector<std::string> raw, norm;
  for (const auto* list : {&specials, &others}) {
    for (const AddedToken* t : *list) {
      // Every listed token went through the id loop with non-empty content, so by_content_ holds
      // its id here.
      uint32_t id = *v.token_to_id_with(t->content, model);
      if (!t->normalized) {
        raw.push_back(t->content);
        v.raw_ids_.push_back(id);
        continue;
      }
      NormalizedString s;
      s.text = t->content;
      // Normalized contents are matched against normalized text, so they pass through the same
      // normalizer that extract_and_normalize applies.
      if (normalizer) {
        if (auto r = normalizer->normalize(s); !r) return std::unexpected(r.error());
      }
      norm.push_back(std::move(s.text));
      v.normalized_ids_.push_back(id);
    }
  }
  v.raw_matcher_.build(raw);
  v.normalized_matcher_.build(norm);
  return v;
}

std::optional<uint32_t> AddedVocabulary::token_to_id_with(std::string_view content, const Model& model) const {
  if (auto it = by_content_.find(std::string(content)); it != by_content_.end()) return it->second;
  return model.token_to_id(content);
}

std::optional<uint32_t> AddedVocabulary::token_to_id(std::string_view content) const {
  if (by_content_.empty()) return std::nullopt;
  auto it = by_content_.find(std::string(content));
  if (it == by_content_.end()) return std::nullopt;
  return it->second;
}

size_t AddedVocabulary::count_missing_from(const Model& model) const {
  size_t n = 0;
  for (const auto& [content, id] : by_content_) n += !model.token_to_id(content).has_value();
  return n;
}

const AddedToken* AddedVocabulary::id_to_token(uint32_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &it->second;
}

namespace {

// Looks only at the last character of s, as single_word needs.
bool ends_with_word(std::string_view s) {
  if (s.empty()) return false;
  size_t i = uni::last_char_start(s);
  return uni::is_word_char(uni::next_char(s, i));
}

bool starts_with_word(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  return uni::is_word_char(uni::next_char(s, i));
}

// Start of the run of white space that ends `s`.
size_t trailing_space_start(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t at = uni::last_char_start(s.substr(0, end));
    size_t j = at;
    if (!uni::is_whitespace(uni::next_char(s, j))) break;
    end = at;
  }
  return end;
}

// Length of the run of white space that starts `s`.
size_t leading_space_len(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t at = i;
    if (!uni::is_whitespace(uni::next_char(s, i))) return at;
  }
  return s.size();
}

}  // namespace

// s is taken by value: without matches it is moved whole into out, otherwise push slices pieces
// out of it.
void AddedVocabulary::split_on(const TokenMatcher& matcher, const std::vector<uint32_t>& ids, NormalizedString s,
                               Splits& out) const {
  thread_local std::vector<TokenMatcher::Match> matches;
  matches.clear();
  std::string_view text = s.text;
  matcher.find_all(text, matches);
  if (matches.empty()) {
    if (!s.text.empty()) out.push_back(Split{std::move(s), std::nullopt});
    return;
  }
  size_t start_offset = 0;
  auto push = [&](size_t b, size_t e, std::optional<uint32_t> token) {
    if (b < e) out.push_back(Split{s.slice(b, e), token});
  };
  for (const auto& m : matches) {
    size_t start = m.begin, stop = m.end;
    uint32_t id = ids[m.pattern];
    const AddedToken& t = by_id_.at(id);
    if (t.single_word) {
      // A single_word token must not touch a word character on either side: "a<t>" or "<t>b" is
      // rejected. A rejected match leaves start_offset unchanged, so its text stays inside the
      // surrounding non-token piece.
      bool start_space = start == 0 || !ends_with_word(text.substr(0, start));
      bool stop_space = stop == text.size() || !starts_with_word(text.substr(stop));
      if (!start_space || !stop_space) continue;
    }
    // lstrip pulls the start back over preceding white space but never before start_offset, so it
    // cannot reach into the previous token. The absorbed white space becomes part of the token's
    // split.
    if (t.lstrip) start = std::max(trailing_space_start(text.substr(0, start)), start_offset);
    // rstrip extends the token's split over the white space that follows it.
    if (t.rstrip) stop += leading_space_len(text.substr(stop));
    if (start_offset < start) push(start_offset, start, std::nullopt);
    push(start, stop, id);
    start_offset = stop;
  }
  if (start_offset < text.size()) push(start_offset, text.size(), std::nullopt);
}

Result<void> AddedVocabulary::extract_and_normalize(std::string_view text, const Normalizer* normalizer, bool track,
                                                    Splits& out) const {
  NormalizedString whole;
  whole.text.assign(text);
  whole.tracked = track;
  if (track) {
    // Untracked-to-tracked origins start as the identity: byte i of the input has origin i.
    whole.origin.resize(text.size());
    for (size_t i = 0; i < text.size(); ++i) whole.origin[i] = static_cast<uint32_t>(i);
  }
  Splits raw;
  split_on(raw_matcher_, raw_ids_, std::move(whole), raw);
  for (auto& sp : raw) {
    // Pieces matched by the raw matcher skip normalization and go out unchanged.
    if (sp.token) {
      out.push_back(std::move(sp));
      continue;
    }
    if (normalizer) {
      if (auto r = normalizer->normalize(sp.normalized); !r) return r;
    }
    // Each remaining piece is normalized in place, then cut again by the normalized matcher before
    // being appended to out.
    split_on(normalized_matcher_, normalized_ids_, std::move(sp.normalized), out);
  }
  return {};
}

}  // namespace tok
