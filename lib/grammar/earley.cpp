#include "lib/grammar/earley.h"

#include <algorithm>

namespace grammar {
namespace {

// Marks of `Set::tops` entries not worked out yet, and of entries on the
// chain being followed.
constexpr uint32_t kUnknown = UINT32_MAX;
constexpr uint32_t kVisiting = UINT32_MAX - 1;

// A set's own fields, kept for every byte of the output even once its items
// are released, take about the room of this many items.
constexpr size_t kSetRoom = 4;

uint64_t key_of(uint32_t rule, uint32_t dot, uint32_t origin) {
  // rule < 2^20, dot <= 4096 < 2^13: the origin keeps 31 bits.
  return uint64_t{rule} | (uint64_t{dot} << 20) | (uint64_t{origin} << 33);
}

uint64_t mix(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  return k;
}

template <class T>
void free_vector(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

// The entries of `waiting` (sorted) for nonterminal `nt`.
auto waiting_for(const std::vector<std::pair<uint32_t, uint32_t>>& waiting, uint32_t nt) {
  return std::equal_range(waiting.begin(), waiting.end(), std::pair<uint32_t, uint32_t>{nt, 0},
                          [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace

void EarleyParser::ItemTable::clear() {
  count = 0;
  if (++generation == 0) {  // wrapped: forget every stamp
    std::fill(stamps.begin(), stamps.end(), 0u);
    generation = 1;
  }
}

void EarleyParser::ItemTable::release() {
  free_vector(keys);
  free_vector(stamps);
  generation = 1;
  count = 0;
}

void EarleyParser::ItemTable::grow() {
  std::vector<uint64_t> old_keys = std::move(keys);
  std::vector<uint32_t> old_stamps = std::move(stamps);
  const size_t cap = old_keys.empty() ? 64 : old_keys.size() * 2;
  keys.assign(cap, 0);
  stamps.assign(cap, 0);
  const uint32_t old_gen = generation;
  generation = 1;
  count = 0;
  for (size_t i = 0; i < old_keys.size(); ++i)
    if (old_stamps[i] == old_gen) insert(old_keys[i]);
}

bool EarleyParser::ItemTable::insert(uint64_t key) {
  if ((count + 1) * 2 > keys.size()) grow();
  const size_t mask = keys.size() - 1;
  for (size_t i = mix(key) & mask;; i = (i + 1) & mask) {
    if (stamps[i] != generation) {
      stamps[i] = generation;
      keys[i] = key;
      ++count;
      return true;
    }
    if (keys[i] == key) return false;
  }
}

void EarleyParser::Set::clear() {
  items.clear();
  scans.clear();
  waiting.clear();
  tops.clear();
  seen.clear();
  next = ByteSet{};
  accepting = false;
}

void EarleyParser::Set::release() {
  free_vector(items);
  free_vector(scans);
  free_vector(waiting);
  free_vector(tops);
  seen.release();
  next = ByteSet{};
  accepting = false;
  reusable = false;
}

EarleyParser::EarleyParser(std::shared_ptr<const Grammar> grammar, ParserLimits limits)
    : grammar_(std::move(grammar)), limits_(limits) {
  sets_.resize(1);
  held_ = kSetRoom;
  sets_[0].id = next_id_++;
  for (uint32_t r : grammar_->rules_of[grammar_->start]) add(sets_[0], Item{r, 0, 0});
  close(0);
}

const ByteSet& EarleyParser::next_bytes() const {
  static const ByteSet none;
  return exhausted_ == Exhaustion::None ? sets_[top_].next : none;
}

bool EarleyParser::over_work() {
  if (work_ <= limits_.work) return false;
  if (exhausted_ == Exhaustion::None) exhausted_ = Exhaustion::Work;
  return true;
}

void EarleyParser::add(Set& set, Item item) {
  ++work_;
  if (!set.seen.insert(key_of(item.rule, item.dot, item.origin))) return;
  const size_t room = set.items.capacity();
  set.items.push_back(item);
  if (set.items.capacity() == room) return;
  held_ += set.items.capacity() - room;
  if (held_ > limits_.held) make_room();
}

void EarleyParser::release(Set& set) {
  held_ -= set.items.capacity();
  set.release();
}

// Sets past the one being built are only kept for reuse: they go first.
void EarleyParser::make_room() {
  for (size_t k = sets_.size(); k-- > building_ + 1 && held_ > limits_.held;) release(sets_[k]);
  if (held_ > limits_.held && exhausted_ == Exhaustion::None) exhausted_ = Exhaustion::Held;
}

void EarleyParser::close(size_t k) {
  const Grammar& g = *grammar_;
  Set& s = sets_[k];
  for (size_t i = 0; i < s.items.size(); ++i) {
    if (exhausted_ != Exhaustion::None || over_work()) return;
    const Item it = s.items[i];
    const Rule& rule = g.rules[it.rule];
    if (it.dot < rule.rhs.size()) {
      const Sym next = rule.rhs[it.dot];
      if (is_terminal(next)) {
        s.next |= g.terminals[terminal_index(next)];
        s.scans.push_back(static_cast<uint32_t>(i));
        continue;
      }
      const auto nt = static_cast<uint32_t>(next);
      s.waiting.emplace_back(nt, static_cast<uint32_t>(i));
      for (uint32_t r : g.rules_of[nt]) add(s, Item{r, 0, static_cast<uint32_t>(k)});
      if (g.nullable[nt]) add(s, Item{it.rule, it.dot + 1, it.origin});
      continue;
    }
    if (rule.lhs == g.start && it.origin == 0) s.accepting = true;
    // Completions within this set are covered by the nullable advance above.
    if (it.origin == k) continue;
    complete(s, rule.lhs, it.origin);
  }
  std::sort(s.waiting.begin(), s.waiting.end());
  s.tops.assign(s.waiting.size(), Item{kUnknown, 0, 0});
}

void EarleyParser::complete(Set& set, uint32_t nt, uint32_t origin) {
  const Set& from = sets_[origin];
  auto range = waiting_for(from.waiting, nt);
  if (range.second - range.first == 1) {
    add(set, chain_top(origin, static_cast<uint32_t>(range.first - from.waiting.begin())));
    return;
  }
  for (auto w = range.first; w != range.second; ++w) {
    const Item& parent = from.items[w->second];
    add(set, Item{parent.rule, parent.dot + 1, parent.origin});
  }
}

// The item that the lone entry `entry` of set `set` leads to once its
// nonterminal is complete. When that item is complete too, and its origin set
// again has exactly one item waiting for its nonterminal, the items between
// would each only complete the next one, and none of them holds anything a
// later byte could continue; so the chain is followed to its end (the first
// item that is not complete, or whose origin has no single waiting item) and
// only that item is added. The answer depends only on sets up to `set`, so it
// is kept with the entry. A cycle of unit completions ends where it closes:
// every item on it is complete and adds nothing else.
EarleyParser::Item EarleyParser::chain_top(size_t set, uint32_t entry) {
  const Grammar& g = *grammar_;
  path_.clear();
  Item result{};
  for (;;) {
    Set& s = sets_[set];
    const Item memo = s.tops[entry];
    const Item& parent = s.items[s.waiting[entry].second];
    const Item advanced{parent.rule, parent.dot + 1, parent.origin};
    if (memo.rule == kVisiting) {
      result = advanced;
      break;
    }
    if (memo.rule != kUnknown) {
      result = memo;
      break;
    }
    ++work_;
    path_.emplace_back(set, entry);
    s.tops[entry].rule = kVisiting;
    const Rule& rule = g.rules[parent.rule];
    result = advanced;
    if (advanced.dot < rule.rhs.size()) break;
    const Set& up = sets_[advanced.origin];
    auto range = waiting_for(up.waiting, rule.lhs);
    if (range.second - range.first != 1) break;
    set = advanced.origin;
    entry = static_cast<uint32_t>(range.first - up.waiting.begin());
  }
  for (const auto& [at, e] : path_) sets_[at].tops[e] = result;
  return result;
}

bool EarleyParser::push(uint8_t b) {
  if (!can_push(b)) return false;
  if (sets_.size() == top_ + 1) {
    sets_.emplace_back();
    held_ += kSetRoom;
    building_ = top_ + 1;
    if (held_ > limits_.held) make_room();
    if (exhausted_ != Exhaustion::None) return false;
  }
  const Set& cur = sets_[top_];
  const Grammar& g = *grammar_;
  // The next set depends on the byte only through which scan items accept it.
  const bool small = cur.scans.size() <= 64;
  uint64_t signature = 0;
  if (small) {
    work_ += cur.scans.size();
    for (size_t i = 0; i < cur.scans.size(); ++i) {
      const Item& it = cur.items[cur.scans[i]];
      if (g.terminals[terminal_index(g.rules[it.rule].rhs[it.dot])].test(b)) signature |= uint64_t{1} << i;
    }
    const Set& cached = sets_[top_ + 1];
    if (cached.reusable && cached.parent_id == cur.id && cached.signature == signature) {
      if (over_work()) return false;
      ++top_;
      return true;
    }
  }
  building_ = top_ + 1;
  Set& next = sets_[top_ + 1];
  next.clear();
  next.reusable = false;
  work_ += cur.scans.size();
  for (uint32_t idx : cur.scans) {
    const Item& it = cur.items[idx];
    if (g.terminals[terminal_index(g.rules[it.rule].rhs[it.dot])].test(b)) add(next, Item{it.rule, it.dot + 1, it.origin});
  }
  next.id = next_id_++;
  next.parent_id = cur.id;
  next.signature = signature;
  ++top_;
  close(top_);
  if (exhausted_ != Exhaustion::None) {
    // A set cut short is of no use to anyone.
    release(sets_[top_]);
    --top_;
    return false;
  }
  next.reusable = small;
  return true;
}

void EarleyParser::pop() {
  if (top_ > settled_) --top_;
}

// Only the waiting items are read once a set is below the top: completions
// look up the items that wait for a nonterminal, and the chains they start.
void EarleyParser::compact(Set& set) {
  std::vector<Item> kept;
  kept.reserve(set.waiting.size());
  for (auto& [nt, index] : set.waiting) {
    kept.push_back(set.items[index]);
    index = static_cast<uint32_t>(kept.size() - 1);
  }
  held_ -= set.items.capacity() - kept.capacity();
  set.items = std::move(kept);
  set.waiting.shrink_to_fit();
  set.tops.shrink_to_fit();
  free_vector(set.scans);
  set.seen.release();
  set.reusable = false;
}

void EarleyParser::settle() {
  if (exhausted_ != Exhaustion::None || top_ == 0) return;
  // A set is needed while an item of the top set, or a waiting item of a
  // needed set, starts there: only then can a completion read it again.
  needed_.assign(top_, 0);
  for (const Item& it : sets_[top_].items)
    if (it.origin < top_) needed_[it.origin] = 1;
  for (size_t j = top_; j-- > 0;) {
    Set& s = sets_[j];
    if (!needed_[j]) {
      release(s);
      continue;
    }
    if (j >= settled_) compact(s);
    for (const auto& [nt, index] : s.waiting) needed_[s.items[index].origin] = 1;
  }
  settled_ = top_;
}

}  // namespace grammar
