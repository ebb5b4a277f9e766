// A deterministic vocabulary shaped like a byte-level BPE one: words of 1-8
// lower-case letters with and without a leading space, digit runs, JSON
// punctuation runs, a few two-byte characters and capitalised pairs.
#pragma once

#include <random>
#include <string>
#include <vector>

namespace grammar_bench {

// `first`, then synthetic tokens up to `n` in all (the same ones for every
// `first` of the same size).
inline std::vector<std::string> synthetic_vocabulary(size_t n, std::vector<std::string> first = {}) {
  std::mt19937 rng(42);
  std::vector<std::string> v = std::move(first);
  const std::string punct = "{}[]\":, ";
  while (v.size() < n) {
    std::string t;
    switch (rng() % 6) {
      case 0:
      case 1:
        if (rng() % 2) t += ' ';
        for (size_t k = 1 + rng() % 8; k > 0; --k) t += static_cast<char>('a' + rng() % 26);
        break;
      case 2:
        for (size_t k = 1 + rng() % 3; k > 0; --k) t += static_cast<char>('0' + rng() % 10);
        break;
      case 3:
        for (size_t k = 1 + rng() % 3; k > 0; --k) t += punct[rng() % punct.size()];
        break;
      case 4:
        t.push_back('\xC3');
        t.push_back(static_cast<char>(0x80 + rng() % 64));
        break;
      default:
        t.push_back(static_cast<char>('A' + rng() % 26));
        t.push_back(static_cast<char>('a' + rng() % 26));
    }
    v.push_back(std::move(t));
  }
  return v;
}

}  // namespace grammar_bench
