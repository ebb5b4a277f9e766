/*
 * Builds the two tables of the header: the vocabulary and the merge-pair map. Both probe linearly
 * over a power-of-two slot array that is never more than half full, so a probe always reaches an
 * empty slot and masking stands in for modulo. Vocab::build fills the slots, the token list and
 * the id-to-token index in one pass. PairMap::insert grows its table through reserve before it
 * could pass half full.
 */
#include "lib/tokenizer/stages/vocab.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

namespace tok {

uint64_t hash_bytes(std::string_view s) {
  // 64-bit multiply-mix over 8-byte words; keys are mostly a few bytes long.
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  // The length is mixed into the seed because the zero-padded tail word makes "a" and "a\0" hash
  // the same bytes.
  uint64_t h = 0x243F6A8885A308D3ULL ^ (s.size() * kMul);
  const char* p = s.data();
  size_t n = s.size();
  while (n >= 8) {
    uint64_t w;
    // memcpy reads an unaligned word in host byte order, so hash values differ between little- and
    // big-endian machines.
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  // The final multiply and shift push high bits down into the low bits that the slot mask keeps.
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 32;
  return h;
}

Result<Vocab> Vocab::build(std::vector<std::pair<std::string, uint32_t>> entries) {
  Vocab v;
  uint64_t limit = 0;
  for (const auto& [tok, id] : entries) limit = std::max<uint64_t>(limit, static_cast<uint64_t>(id) + 1);
  // For example, 10 entries with a largest id of 2,000,000 give a limit of 2,000,001, above 640 +
  // 1,048,576, so the build fails.
  if (limit > 64 * entries.size() + (1u << 20)) {
    return fail(fmt::format("vocabulary ids are too sparse: {} tokens with ids up to {}", entries.size(), limit - 1));
  }
  v.id_key_.assign(limit, kNone);
  // With at most one slot per distinct token, 100 entries get bit_ceil(200) = 256 slots, which
  // keeps the load at or below half.
  size_t cap = std::bit_ceil(std::max<size_t>(16, entries.size() * 2));
  v.slots_.assign(cap, Slot{});
  v.keys_.reserve(entries.size());
  size_t mask = cap - 1;
  for (auto& [tok, id] : entries) {
    uint64_t h = hash_bytes(tok);
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = v.slots_[i];
      if (s.key == kNone) {
        // The full hash is stored so that most mismatches are ruled out without comparing strings.
        s = Slot{h, static_cast<uint32_t>(v.keys_.size()), id};
        v.id_key_[id] = s.key;
        v.keys_.push_back(std::move(tok));
        break;
      }
      if (s.hash == h && v.keys_[s.key] == tok) {
        // A repeated token keeps its slot and text but takes the new id; the old id loses its
        // token only if a later token has not already claimed that id.
        if (v.id_key_[s.id] == s.key) v.id_key_[s.id] = kNone;
        s.id = id;
        v.id_key_[id] = s.key;
        break;
      }
    }
  }
  return v;
}

void PairMap::reserve(size_t n) {
  // reserve only grows the table, and each live slot is inserted again because slot positions
  // depend on the mask.
  size_t cap = std::bit_ceil(std::max<size_t>(16, n * 2));
  if (cap > slots_.size()) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(cap, Slot{});
    // insert counts each slot it places again, so the count starts over from zero.
    count_ = 0;
    for (const Slot& s : old) {
      if (s.rank != kEmpty) insert(static_cast<uint32_t>(s.key >> 32), static_cast<uint32_t>(s.key), s.rank, s.new_id);
    }
  }
}

void PairMap::insert(uint32_t a, uint32_t b, uint32_t rank, uint32_t new_id) {
  // From an empty map, (0+1)*2 > 0 makes 16 slots; with 8 pairs in 16 slots, (9)*2 = 18 > 16 grows
  // the table to bit_ceil(18) = 32.
  if ((count_ + 1) * 2 > slots_.size()) reserve(count_ + 1);
  // The first id fills the high 32 bits and the second the low 32, so (a, b) and (b, a) are
  // separate keys.
  uint64_t key = (static_cast<uint64_t>(a) << 32) | b;
  size_t mask = slots_.size() - 1;
  for (size_t i = mix(key) & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    // A slot counts as empty when its rank is kEmpty.
    if (s.rank == kEmpty) {
      s = Slot{key, rank, new_id};
      ++count_;
      return;
    }
    if (s.key == key) {
      s.rank = rank;
      s.new_id = new_id;
      return;
    }
  }
}

}  // namespace tok
