/*
 * Tests the UTF-8 helpers: validation of well-formed, overlong, surrogate, out-of-range, truncated
 * and stray continuation input; lossy conversion; trimming by White_Space; and encode/decode round
 * trips. The lossy cases fix exactly how many U+FFFD characters each bad input produces.
 */
#include "lib/base/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, Validation) {
  struct Case {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // truncated
      {"\x80", false},              // lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(base::is_valid_utf8(c.in), c.valid) << c.in;
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
  const std::string r = "\xef\xbf\xbd";
  // A truncated sequence that was valid so far becomes one replacement. A sequence rejected at its
  // second byte becomes one replacement per byte. For "\xed\xa0\x80", A0 is above 9F, the limit
  // after ED, so ED is replaced alone, and A0 and 80 then each start as lone continuations.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ok", "ok"},
      {"a\xffz", "a" + r + "z"},
      {"\xe2\x82", r},                  // truncated three-byte sequence: one replacement
      {"\xe2\x82z", r + "z"},
      {"\xf0\x9f\x98", r},              // truncated four-byte: one replacement
      {"\xc0\xaf", r + r},              // C0 never starts a sequence
      {"\xed\xa0\x80", r + r + r},      // surrogate: each byte
      {"\x80\x80", r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(base::from_utf8_lossy(c.in), c.out);
}

TEST(Utf8, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(base::trim_whitespace("  a b \t\n"), "a b");
  // Multibyte White_Space is removed at both ends, while U+200B on the next line is kept because
  // it is not White_Space.
  EXPECT_EQ(base::trim_whitespace("\xe3\x80\x80x\xc2\xa0"), "x");     // U+3000, U+00A0
  EXPECT_EQ(base::trim_whitespace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // U+200B is not White_Space
  EXPECT_EQ(base::trim_whitespace("   "), "");
  EXPECT_EQ(base::trim_whitespace_start(" a "), "a ");
  EXPECT_EQ(base::trim_whitespace_end(" a\xe2\x80\xa9"), " a");  // U+2029
}

TEST(Utf8, EncodeRoundTrips) {
  // The four code points need 1, 2, 3 and 4 bytes, so every encoding length is covered.
  for (char32_t c : {U'A', U'\u00e9', U'\u4e2d', U'\U0001F600'}) {
    std::string s;
    base::append_utf8(s, c);
    auto d = base::decode_utf8(s);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.code_point, c);
    EXPECT_EQ(d.length, s.size());
  }
}

}  // namespace
