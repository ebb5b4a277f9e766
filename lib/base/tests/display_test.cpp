/*
 * Pins the text forms used in messages: quoted strings with escapes and a 64-byte cut-off for long
 * values, bracketed lists, shortest-digit floats in debug and plain form, and Some/None option
 * text.
 */
#include "lib/base/display.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(Quoted, EscapesLikeTheDebugForm) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"it's", R"("it's")"},
      {"\x01", R"("\u{1}")"},
      {"\x7f", R"("\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                 // printable non-ASCII stays
      {"e\xcc\x81", R"("e\u{301}")"},                      // combining mark is escaped
      {"\xe2\x80\xa8", R"("\u{2028}")"},                   // line separator
      {"\xef\xbb\xbf", R"("\u{feff}")"},                   // format character
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},       // emoji stays
      {"a\xffz", R"("a\xffz")"},                           // invalid byte
  };
  for (const auto& c : cases) EXPECT_EQ(base::quoted(c.in), c.out) << c.out;
}

// Up to 64 bytes are shown whole; past that the prefix is at most 64 bytes and never ends inside a
// character: 63 'a' plus a 2-byte character is 65 bytes, the 64th byte starts that character, so
// only the 63 'a' are kept.
TEST(Quoted, LongValuesShowAPrefixAndTheirSize) {
  const std::string a64(64, 'a');
  struct Case {
    std::string in, out;
  } cases[] = {
      {a64, "\"" + a64 + "\""},                                     // at the limit: whole
      {a64 + "b", "\"" + a64 + "\"... (65 bytes)"},                  // one past: cut
      {std::string(63, 'a') + "\xc3\xa9", "\"" + std::string(63, 'a') + "\"... (65 bytes)"},  // no split character
      {std::string(20 << 20, 'x'), "\"" + std::string(64, 'x') + "\"... (20971520 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::quoted_prefix(c.in), c.out) << c.in.size();
}

TEST(Lists, QuotedAndIntegerLists) {
  std::vector<std::string> names{"a", "b\"c"};
  EXPECT_EQ(base::quoted_list(names), R"(["a", "b\"c"])");
  EXPECT_EQ(base::quoted_list(std::vector<std::string>{}), "[]");
  std::vector<int64_t> shape{1, -1, 4096};
  // Items are joined by ", " inside brackets, and an empty list is "[]".
  EXPECT_EQ(base::int_list(shape), "[1, -1, 4096]");
  EXPECT_EQ(base::int_list(std::vector<int64_t>{}), "[]");
}

// Debug output always carries a fractional part or an exponent, using exponent form for 1e16 and
// 1.5e-5 here; display writes these values in plain digits.
TEST(Floats, DebugDisplayAndPlain) {
  struct Case {
    double v;
    const char* debug;
    const char* display;
  } cases[] = {
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "-0"},
      {1.0, "1.0", "1"},
      {0.1, "0.1", "0.1"},
      {-2.5, "-2.5", "-2.5"},
      {1e15, "1000000000000000.0", "1000000000000000"},
      {1e16, "1e16", "10000000000000000"},
      {1.5e-5, "1.5e-5", "0.000015"},
      {1e-4, "0.0001", "0.0001"},
      {123456.789, "123456.789", "123456.789"},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
      {std::nan(""), "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::float_debug(c.v), c.debug) << c.debug;
    EXPECT_EQ(base::float_display(c.v), c.display) << c.display;
  }
  EXPECT_EQ(base::float_debug_plain(1e20), "100000000000000000000.0");
}

TEST(Floats, SinglePrecisionUsesItsOwnShortestDigits) {
  EXPECT_EQ(base::float_debug(0.1f), "0.1");
  EXPECT_EQ(base::float_display(0.3f), "0.3");
  // Widening to double keeps the float's exact binary value, which needs 17 significant digits as
  // a double.
  EXPECT_EQ(base::float_debug(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(base::float_debug(16777216.0f), "16777216.0");
  auto d = base::shortest_decimal(1234.5f);
  // The digits carry no point; exponent10 4 places it after the fourth digit, giving 1234.5.
  EXPECT_EQ(d.digits, "12345");
  EXPECT_EQ(d.exponent10, 4);
}

TEST(Options, SomeAndNone) {
  EXPECT_EQ(base::some_or_none(std::string("4")), "Some(4)");
  EXPECT_EQ(base::some_or_none(std::nullopt), "None");
  std::optional<int> v = 7;
  EXPECT_EQ(base::option_debug(v, [](int x) { return std::to_string(x); }), "Some(7)");
}

}  // namespace
