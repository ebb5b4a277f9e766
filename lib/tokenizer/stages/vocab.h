// A token vocabulary: token text to id and back, with an open-addressing
// hash table tuned for the short keys of tokenizer vocabularies.
// Immutable after construction; lookups are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tokenizer/error.h"

namespace tok {

uint64_t hash_bytes(std::string_view s);

class Vocab {
 public:
  Vocab() = default;
  // A token listed twice keeps its last id; an id listed twice shows its last
  // token. Fails on ids that would need an absurdly large table.
  static Result<Vocab> build(std::vector<std::pair<std::string, uint32_t>> entries);

  std::optional<uint32_t> find(std::string_view token) const {
    if (slots_.empty()) return std::nullopt;
    uint64_t h = hash_bytes(token);
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.key == kNone) return std::nullopt;
      if (s.hash == h && keys_[s.key] == token) return s.id;
    }
  }
  // The token of `id`, or null for an id without a token.
  const std::string* token(uint32_t id) const {
    return id < id_key_.size() && id_key_[id] != kNone ? &keys_[id_key_[id]] : nullptr;
  }
  // Number of distinct tokens.
  size_t size() const { return keys_.size(); }
  // One past the largest id.
  size_t id_limit() const { return id_key_.size(); }

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  struct Slot {
    uint64_t hash = 0;
    uint32_t key = kNone;  // index into keys_
    uint32_t id = 0;
  };
  std::vector<Slot> slots_;
  std::vector<std::string> keys_;
  std::vector<uint32_t> id_key_;  // id -> index into keys_
};

// Open-addressing map from a pair of token ids to a merge (rank, new id).
class PairMap {
 public:
  void reserve(size_t n);
  // Later inserts of the same pair replace earlier ones.
  void insert(uint32_t a, uint32_t b, uint32_t rank, uint32_t new_id);
  // Returns false when the pair has no merge.
  bool find(uint32_t a, uint32_t b, uint32_t& rank, uint32_t& new_id) const {
    if (slots_.empty()) return false;
    uint64_t key = (static_cast<uint64_t>(a) << 32) | b;
    size_t mask = slots_.size() - 1;
    for (size_t i = mix(key) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.rank == kEmpty) return false;
      if (s.key == key) {
        rank = s.rank;
        new_id = s.new_id;
        return true;
      }
    }
  }

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  static uint64_t mix(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return k;
  }
  struct Slot {
    uint64_t key = 0;
    uint32_t rank = kEmpty;
    uint32_t new_id = 0;
  };
  void grow();
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

}  // namespace tok
