// Seeded ChaCha keystream generator (12 rounds).
//
// Sampling must be reproducible per request and masked diffusion per position
// and step, so every random draw of the system comes from this one generator:
// the ChaCha block function with 12 rounds (6 double rounds), a 256-bit key,
// a 64-bit block counter in state words 12 and 13 starting at 0, and state
// words 14 and 15 zero. Output words are consumed one
// 32-bit word at a time in stream order; a 64-bit draw takes the next two words,
// the first as the low half.
//
// `seed_from_u64` keys the generator from a 64-bit seed with eight PCG32 steps,
// four key bytes each; `from_os_random` keys it from getrandom.
//
// A generator is a plain value: copy it to fork the stream. Not thread-safe;
// each request or row owns its own.
#pragma once

#include <array>
#include <cstdint>

#include "lib/base/error.h"

namespace base {

// One ChaCha block: `rounds` rounds (an even number) over the 16-word input,
// with the input added back to the result. Exposed for the known-answer tests.
void chacha_block(const std::array<uint32_t, 16>& input, int rounds, std::array<uint32_t, 16>& output);

class ChaCha12Rng {
 public:
  using Key = std::array<uint8_t, 32>;

  explicit ChaCha12Rng(const Key& key);

  // Key = eight PCG32 outputs of the seed, little-endian.
  static ChaCha12Rng seed_from_u64(uint64_t seed);
  // Key from the operating system's random source.
  static Result<ChaCha12Rng> from_os_random();

  uint32_t next_u32() {
    if (index_ >= 16) refill();
    return block_[index_++];
  }
  uint64_t next_u64() {
    uint64_t lo = next_u32();
    uint64_t hi = next_u32();
    return (hi << 32) | lo;
  }
  // (next_u64() >> 11) * 2^-53: a double in [0, 1).
  double next_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

  // The 64-bit block counter of the next block to generate.
  uint64_t block_counter() const { return counter_; }

 private:
  void refill();

  std::array<uint32_t, 8> key_words_{};
  uint64_t counter_ = 0;
  std::array<uint32_t, 16> block_{};
  unsigned index_ = 16;  // 16 = the buffered block is used up
};

}  // namespace base
