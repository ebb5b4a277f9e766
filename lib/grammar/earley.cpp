#include "lib/grammar/earley.h"

#include <algorithm>

namespace grammar {
namespace {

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

}  // namespace

void EarleyParser::ItemTable::clear() {
  count = 0;
  if (++generation == 0) {  // wrapped: forget every stamp
    std::fill(stamps.begin(), stamps.end(), 0u);
    generation = 1;
  }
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
  seen.clear();
  next = ByteSet{};
  accepting = false;
}

EarleyParser::EarleyParser(std::shared_ptr<const Grammar> grammar) : grammar_(std::move(grammar)) {
  sets_.resize(1);
  sets_[0].id = next_id_++;
  for (uint32_t r : grammar_->rules_of[grammar_->start]) add(sets_[0], Item{r, 0, 0});
  close(0);
}

void EarleyParser::add(Set& set, Item item) {
  if (set.seen.insert(key_of(item.rule, item.dot, item.origin))) set.items.push_back(item);
}

void EarleyParser::close(size_t k) {
  const Grammar& g = *grammar_;
  Set& s = sets_[k];
  for (size_t i = 0; i < s.items.size(); ++i) {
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
    const Set& from = sets_[it.origin];
    auto range = std::equal_range(from.waiting.begin(), from.waiting.end(), std::pair<uint32_t, uint32_t>{rule.lhs, 0},
                                  [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto w = range.first; w != range.second; ++w) {
      const Item& parent = from.items[w->second];
      add(s, Item{parent.rule, parent.dot + 1, parent.origin});
    }
  }
  std::sort(s.waiting.begin(), s.waiting.end());
}

bool EarleyParser::push(uint8_t b) {
  if (!sets_[top_].next.test(b)) return false;
  if (sets_.size() == top_ + 1) sets_.emplace_back();
  const Set& cur = sets_[top_];
  const Grammar& g = *grammar_;
  // The next set depends on the byte only through which scan items accept it.
  const bool small = cur.scans.size() <= 64;
  uint64_t signature = 0;
  if (small) {
    for (size_t i = 0; i < cur.scans.size(); ++i) {
      const Item& it = cur.items[cur.scans[i]];
      if (g.terminals[terminal_index(g.rules[it.rule].rhs[it.dot])].test(b)) signature |= uint64_t{1} << i;
    }
    const Set& cached = sets_[top_ + 1];
    if (cached.reusable && cached.parent_id == cur.id && cached.signature == signature) {
      ++top_;
      return true;
    }
  }
  Set& next = sets_[top_ + 1];
  next.clear();
  for (uint32_t idx : cur.scans) {
    const Item& it = cur.items[idx];
    if (g.terminals[terminal_index(g.rules[it.rule].rhs[it.dot])].test(b)) add(next, Item{it.rule, it.dot + 1, it.origin});
  }
  next.id = next_id_++;
  next.parent_id = cur.id;
  next.signature = signature;
  next.reusable = small;
  ++top_;
  close(top_);
  return true;
}

void EarleyParser::pop() {
  if (top_ > 0) --top_;
}

}  // namespace grammar
