/*
 * Implements the ChaCha block function and the keying and refill of ChaCha12Rng. The header's
 * inline next_u32 calls refill once all 16 buffered words have been used. Refill then rebuilds the
 * state from the constants, the key words and the block counter, runs 12 rounds into block_,
 * advances the counter and rewinds the read index.
 */
#include "lib/base/chacha.h"

#include <sys/random.h>

#include <cerrno>

namespace base {

namespace {

inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b;
  d = rotl(d ^ a, 16);
  c += d;
  b = rotl(b ^ c, 12);
  a += b;
  d = rotl(d ^ a, 8);
  c += d;
  b = rotl(b ^ c, 7);
}

// "expand 32-byte k"
constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

}  // namespace

void chacha_block(const std::array<uint32_t, 16>& input, int rounds, std::array<uint32_t, 16>& output) {
  std::array<uint32_t, 16> x = input;
  // Each pass runs one column round and then one diagonal round, so the loop advances by two.
  for (int i = 0; i < rounds; i += 2) {
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) output[i] = x[i] + input[i];
}

ChaCha12Rng::ChaCha12Rng(const Key& key) {
  for (int i = 0; i < 8; ++i) {
    // Key bytes are read little-endian, four to a word.
    key_words_[i] = uint32_t(key[4 * i]) | uint32_t(key[4 * i + 1]) << 8 | uint32_t(key[4 * i + 2]) << 16 |
                    uint32_t(key[4 * i + 3]) << 24;
  }
}

ChaCha12Rng ChaCha12Rng::seed_from_u64(uint64_t seed) {
  Key key{};
  uint64_t state = seed;
  for (int chunk = 0; chunk < 8; ++chunk) {
    // Advance first so that a low-weight seed does not leak into the key.
    state = state * 0x5851f42d4c957f2dULL + 0xa17654e46fbe17f3ULL;
    uint32_t xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    unsigned rot = static_cast<unsigned>(state >> 59);
    // The `& 31` keeps the left shift below 32 when rot is 0, because a shift by 32 would be
    // undefined.
    uint32_t x = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
    for (int b = 0; b < 4; ++b) key[4 * chunk + b] = static_cast<uint8_t>(x >> (8 * b));
  }
  return ChaCha12Rng(key);
}

Result<ChaCha12Rng> ChaCha12Rng::from_os_random() {
  Key key{};
  size_t filled = 0;
  while (filled < key.size()) {
    // getrandom may return fewer bytes than asked for, or be interrupted by a signal, so the loop
    // resumes at `filled` and retries on EINTR.
    ssize_t n = getrandom(key.data() + filled, key.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("failed to read operating-system randomness: " + os_error_text(errno));
    }
    filled += static_cast<size_t>(n);
  }
  return ChaCha12Rng(key);
}

void ChaCha12Rng::refill() {
  std::array<uint32_t, 16> input;
  for (int i = 0; i < 4; ++i) input[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) input[4 + i] = key_words_[i];
  // The counter's low half goes in word 12 and its high half in word 13.
  input[12] = static_cast<uint32_t>(counter_);
  input[13] = static_cast<uint32_t>(counter_ >> 32);
  input[14] = 0;
  input[15] = 0;
  chacha_block(input, 12, block_);
  ++counter_;
  index_ = 0;
}

}  // namespace base
