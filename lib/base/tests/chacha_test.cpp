/*
 * Tests the ChaCha block function against fixed keystreams for 8, 12 and 20 rounds, then the
 * ChaCha12Rng generator built on it. The generator must emit successive 12-round blocks word by
 * word, with the block counter in word 12, and give fixed streams per u64 seed. It must build
 * 64-bit draws from two 32-bit words, low first, derive doubles from the top 53 bits, and keep its
 * full position when copied.
 */
#include "lib/base/chacha.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Words 0 to 3 of every block input; each test builds its input by hand starting from them.
constexpr std::array<uint32_t, 4> kSigma = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// Writes each word least significant byte first as two hex digits, so 16 words give 128
// characters; 0x6a9af49b becomes "9bf49a6a".
std::string hex_le(const std::array<uint32_t, 16>& words) {
  std::string out;
  char buf[3];
  for (uint32_t w : words) {
    for (int b = 0; b < 4; ++b) {
      std::snprintf(buf, sizeof buf, "%02x", (w >> (8 * b)) & 0xff);
      out += buf;
    }
  }
  return out;
}

// Published keystreams of the all-zero 256-bit key and nonce, first block,
// for 8, 12 and 20 rounds (ChaCha test vectors, TC1).
TEST(ChaChaBlock, ZeroKeyKeystreamMatchesPublishedVectors) {
  struct Case {
    int rounds;
    const char* keystream;
  } cases[] = {
      {8,
       "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
       "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42"},
      {12,
       "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
       "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be"},
      {20,
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
       "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
  };
  std::array<uint32_t, 16> input{};
  // Only the constant words are set; the key, counter and nonce words stay zero.
  for (int i = 0; i < 4; ++i) input[i] = kSigma[i];
  for (const auto& c : cases) {
    std::array<uint32_t, 16> out;
    base::chacha_block(input, c.rounds, out);
    EXPECT_EQ(hex_le(out), c.keystream) << c.rounds << " rounds";
  }
}

// RFC 8439 section 2.3.2: a non-trivial key, counter and nonce.
TEST(ChaChaBlock, Rfc8439BlockFunction) {
  std::array<uint32_t, 16> input{};
  for (int i = 0; i < 4; ++i) input[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) {
    uint32_t b = 4 * i;
    // Packs bytes 4i to 4i+3 little-endian into key word i, so i = 1 gives 0x07060504.
    input[4 + i] = b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24;
  }
  // Word 12 is the block counter and words 13 to 15 the nonce.
  input[12] = 1;
  input[13] = 0x09000000;
  input[14] = 0x4a000000;
  input[15] = 0;
  std::array<uint32_t, 16> out;
  base::chacha_block(input, 20, out);
  const std::array<uint32_t, 16> expected = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                             0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                             0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(out, expected);
}

TEST(ChaCha12Rng, ZeroKeyStreamIsTheChaCha12KeystreamAcrossBlocks) {
  base::ChaCha12Rng rng(base::ChaCha12Rng::Key{});
  std::array<uint32_t, 16> input{}, first, second;
  for (int i = 0; i < 4; ++i) input[i] = kSigma[i];
  base::chacha_block(input, 12, first);
  input[12] = 1;  // the block counter, low word
  base::chacha_block(input, 12, second);
  EXPECT_EQ(first[0], 0x6a9af49bu);  // "9bf49a6a" read little-endian
  for (uint32_t w : first) EXPECT_EQ(rng.next_u32(), w);
  for (uint32_t w : second) EXPECT_EQ(rng.next_u32(), w);
  // 32 words consumed means two blocks generated, so the counter now reads 2.
  EXPECT_EQ(rng.block_counter(), 2u);
}

// Expected words worked independently from the key schedule's definition
// (eight PCG32 steps, multiplier 0x5851f42d4c957f2d, increment
// 0xa17654e46fbe17f3, output ((s >> 18) ^ s) >> 27 rotated right by s >> 59).
TEST(ChaCha12Rng, SeededStreamsAreFixed) {
  struct Case {
    uint64_t seed;
    std::array<uint32_t, 20> words;
  } cases[] = {
      {0,
       {0xcd2c6f7f, 0xbb2a3fb2, 0x8e27697b, 0xc6017c94, 0xcf310a16, 0x069dc102, 0xabe5f6d0, 0x958b761d, 0xdee17b11,
        0x431d9d54, 0x1f71c422, 0xc5a0ef11, 0x12037913, 0x37fc854f, 0xc9ff61c7, 0xcb30ce1a, 0x9e0d7fac, 0xbfd4a4ae,
        0x87b83854, 0xf80c4de3}},
      {42,
       {0x222724a2, 0x86cc7763, 0x3fad517d, 0x8af00a13, 0xde5134d1, 0xa2ef6071, 0xfd7630b2, 0x67e92d78, 0xf8119fea,
        0x08cab0df, 0x9e0f81a8, 0x6a3a9ca3, 0x590878fb, 0xbcc7d8e8, 0x2f8eb737, 0xd9688d9b, 0xa11c835e, 0x219b7e47,
        0x7aba3a1e, 0x00d5211f}},
  };
  for (const auto& c : cases) {
    auto rng = base::ChaCha12Rng::seed_from_u64(c.seed);
    // Twenty words cross the 16-word block edge, so the second block's output is pinned as well.
    for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(rng.next_u32(), c.words[i]) << "seed " << c.seed << " word " << i;
  }
}

TEST(ChaCha12Rng, WideDrawsTakeTwoWordsLowFirstEvenAcrossABlockEdge) {
  auto words = base::ChaCha12Rng::seed_from_u64(7);
  auto wide = base::ChaCha12Rng::seed_from_u64(7);
  wide.next_u32();  // odd offset: the 8th draw straddles words 15 and 16
  words.next_u32();
  // Twelve draws from offset 1 take words 1 to 24 of the stream.
  for (int i = 0; i < 12; ++i) {
    uint64_t lo = words.next_u32();
    uint64_t hi = words.next_u32();
    ASSERT_EQ(wide.next_u64(), (hi << 32) | lo) << i;
  }
  auto unit = base::ChaCha12Rng::seed_from_u64(9);
  auto raw = base::ChaCha12Rng::seed_from_u64(9);
  for (int i = 0; i < 100; ++i) {
    double u = unit.next_f64();
    // Shifting by 11 keeps 53 bits; times 2^-53 this lands in [0, 1), the top value being 1 -
    // 2^-53.
    EXPECT_EQ(u, static_cast<double>(raw.next_u64() >> 11) * 0x1.0p-53);
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
}

TEST(ChaCha12Rng, CopiesForkTheStreamAndOsSeedsDiffer) {
  auto a = base::ChaCha12Rng::seed_from_u64(1);
  a.next_u32();
  // The copy carries the buffered block and read position, so both continue with the same value.
  auto b = a;
  EXPECT_EQ(a.next_u64(), b.next_u64());
  auto r1 = base::ChaCha12Rng::from_os_random();
  auto r2 = base::ChaCha12Rng::from_os_random();
  ASSERT_TRUE(r1.has_value());
  ASSERT_TRUE(r2.has_value());
  // Relies on two independently drawn seeds producing different first 64-bit values.
  EXPECT_NE(r1->next_u64(), r2->next_u64());
}

}  // namespace
