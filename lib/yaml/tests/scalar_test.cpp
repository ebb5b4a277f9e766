/*
 * Tests the YAML plain-scalar helpers: exact null and boolean words, signed and unsigned integer
 * spellings with radix prefixes and range limits, float spellings including the dotted specials,
 * and how `type_plain_scalar` picks a type that `describe` then renders. Each case table pairs
 * input text with the expected optional result, and a failure prints the offending text.
 */
#include "lib/yaml/scalar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace {

TEST(ScalarWords, NullAndBooleanWordsAreExact) {
  // Only the tilde and three casings of "null" count; mixed case, other words and a leading space
  // are rejected, so matching is exact with no trimming.
  for (const char* w : {"~", "null", "Null", "NULL"}) EXPECT_TRUE(yaml::is_yaml_null_word(w)) << w;
  for (const char* w : {"", "nULL", "nul", "none", "None", " null"}) EXPECT_FALSE(yaml::is_yaml_null_word(w)) << w;
  for (const char* w : {"true", "True", "TRUE"}) EXPECT_EQ(yaml::parse_yaml_bool(w), true) << w;
  for (const char* w : {"false", "False", "FALSE"}) EXPECT_EQ(yaml::parse_yaml_bool(w), false) << w;
  // Only the three casings "true"/"True"/"TRUE" and their false forms are booleans; the YAML 1.1
  // words, digits and odd casings all yield none.
  for (const char* w : {"yes", "no", "on", "off", "1", "0", "tRUE", "y", ""}) {
    EXPECT_EQ(yaml::parse_yaml_bool(w), std::nullopt) << w;
  }
}

// Decimal with at most one leading plus, or lowercase 0x/0o/0b prefixes. Uppercase prefixes, signs
// after the prefix, leading zeros other than a lone "0", any minus (even "-0"), underscores,
// fractions and whitespace are rejected. The last three cases pin the 64-bit limit: the maximum is
// accepted in decimal and hex, and one more is none.
TEST(ScalarIntegers, UnsignedSpellings) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"0x1F", 31},
      {"+0x1f", 31},
      {"0o17", 15},
      {"0b101", 5},
      {"0x", std::nullopt},
      {"0X1F", std::nullopt},
      {"0x+1", std::nullopt},
      {"0x-1", std::nullopt},
      {"0b102", std::nullopt},
      {"007", std::nullopt},
      {"00", std::nullopt},
      {"+007", std::nullopt},
      {"-5", std::nullopt},
      {"-0", std::nullopt},
      {"++5", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"1_000", std::nullopt},
      {"1.0", std::nullopt},
      {" 1", std::nullopt},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"0xFFFFFFFFFFFFFFFF", std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml::parse_yaml_unsigned_int(c.text), c.value) << c.text;
}

// kMin is reachable both as "-0x8000000000000000" and in decimal, while the positive maximum plus
// one and the minimum minus one are none.
TEST(ScalarIntegers, SignedSpellings) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"-5", -5},
      {"+5", 5},
      {"-0", 0},
      {"-0x1F", -31},
      {"-0o17", -15},
      {"-0b11", -3},
      {"0x1F", 31},
      {"-0x8000000000000000", kMin},
      {"-9223372036854775808", kMin},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"-007", std::nullopt},
      {"0x-5", std::nullopt},
      {"-0x-5", std::nullopt},
      {"-", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml::parse_yaml_signed_int(c.text), c.value) << c.text;
  // The radix parsers take bare digits with an optional sign and no prefix. Hex 8000000000000000
  // fits only when negated, because it exceeds the int64 maximum by one.
  EXPECT_EQ(yaml::parse_int64_radix("-8000000000000000", 16), kMin);
  EXPECT_EQ(yaml::parse_int64_radix("+ff", 16), 255);
  EXPECT_EQ(yaml::parse_int64_radix("8000000000000000", 16), std::nullopt);
  EXPECT_EQ(yaml::parse_int128_radix("-", 10), std::nullopt);
  // The 128-bit minimum must round-trip through parsing and `to_string` unchanged.
  EXPECT_EQ(yaml::to_string(*yaml::parse_int128_radix("-170141183460469231731687303715884105728", 10)),
            "-170141183460469231731687303715884105728");
}

// Unlike integers, floats accept leading zeros ("007" is 7.0), and they accept a missing integer
// or fraction part. Specials need the leading dot in one of three casings, and only infinity may
// be signed. Overflow past the double range is rejected, but underflow such as 1e-400 flushes to
// zero.
TEST(ScalarFloats, DecimalAndSpecialSpellings) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"1", 1.0},       {"007", 7.0},     {".5", 0.5},     {"1.", 1.0},         {"-2.5e3", -2500.0},
      {"+1.5", 1.5},    {"1E-2", 0.01},   {"1e+2", 100.0}, {".inf", inf},       {"+.Inf", inf},
      {"-.INF", -inf},  {"1e-400", 0.0},  {"inf", {}},     {"-inf", {}},        {"infinity", {}},
      {"nan", {}},      {"-.nan", {}},    {"+.nan", {}},   {"1e400", {}},       {"1.7976931348623159e308", {}},
      {"1_0", {}},      {".", {}},        {"e5", {}},      {"1e", {}},          {"1e+", {}},
      {"0x10", {}},     {"++1", {}},      {"+-1", {}},     {"", {}},            {"1.0.0", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml::parse_yaml_float(c.text), c.value) << c.text;
  // An underflowing negative keeps its sign, giving -0.0.
  EXPECT_TRUE(std::signbit(*yaml::parse_yaml_float("-1e-400")));
  for (const char* t : {".nan", ".NaN", ".NAN"}) {
    auto v = yaml::parse_yaml_float(t);
    // ASSERT stops the iteration before `*v` could dereference an empty optional.
    ASSERT_TRUE(v.has_value()) << t;
    EXPECT_TRUE(std::isnan(*v) && !std::signbit(*v)) << t;
  }
}

// Empty text and null words become the unit value. Integers beyond u64 or below i64 are described
// with u128/i128 suffixes, and one too large for u128 falls back to floating point. Leading-zero
// integers stay strings unless a fraction makes them floats. Floats always print a fractional part
// ("2.0", "1000.0"), an overflowing float stays a string, and string descriptions escape quotes,
// backslashes and tabs.
TEST(ScalarTyping, PlainScalarsAreTypedAndDescribed) {
  struct Case {
    const char* text;
    const char* description;
  } cases[] = {
      {"", "unit value"},
      {"~", "unit value"},
      {"Null", "unit value"},
      {"nULL", "string \"nULL\""},
      {"True", "boolean `true`"},
      {"yes", "string \"yes\""},
      {"12", "integer `12`"},
      {"0x10", "integer `16`"},
      {"-0", "integer `0`"},
      {"-0x1F", "integer `-31`"},
      {"18446744073709551616", "integer `18446744073709551616` as u128"},
      {"-9223372036854775809", "integer `-9223372036854775809` as i128"},
      {"340282366920938463463374607431768211456", "floating point `340282366920938500000000000000000000000.0`"},
      {"012", "string \"012\""},
      {"-012", "string \"-012\""},
      {"012.5", "floating point `12.5`"},
      {"1.5", "floating point `1.5`"},
      {"2.0", "floating point `2.0`"},
      {"1e3", "floating point `1000.0`"},
      {".inf", "floating point `inf`"},
      {"-.inf", "floating point `-inf`"},
      {".nan", "floating point `NaN`"},
      {"1e400", "string \"1e400\""},
      {"a\"b\\c\td", "string \"a\\\"b\\\\c\\td\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(yaml::describe(yaml::type_plain_scalar(c.text), c.text), c.description) << c.text;
  }
}

}  // namespace
