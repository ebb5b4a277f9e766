/*
 * Checks the exact text json::Writer produces: float spellings on both sides of the plain/exponent
 * limits for doubles and floats, string escaping, compact object and array layout with optional
 * fields, and a parse, write, parse round trip through json::parse and json::write. Each helper
 * writes into a fresh Writer on an empty string, so the result holds exactly one value and no
 * leading comma.
 */
#include "lib/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "lib/json/reader.h"

namespace {

// A new Writer starts with comma_ false, so the text is the bare value.
std::string f64_text(double v) {
  std::string out;
  json::Writer(out).f64(v);
  return out;
}

std::string f32_text(float v) {
  std::string out;
  json::Writer(out).f32(v);
  return out;
}

// The pairs sit on the limits of append_float. For doubles, 1e15 has kk = 16 = plain_max and stays
// plain, while 1e16 has kk = 17 and switches to an exponent. 0.00001 has kk = -4 and stays plain,
// while 0.000001 has kk = -5 and does not. The float limits 13 and -6 shift these cases to
// 1e12f/1e13f and 0.000001f/1e-7f. A float widened to double keeps its rounding error, so it
// prints seventeen digits.
TEST(Writer, FloatsUseTheShortestDigitsOfTheirWidth) {
  struct Case64 {
    double v;
    std::string text;
  } doubles[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : doubles) EXPECT_EQ(f64_text(c.v), c.text) << c.text;

  struct Case32 {
    float v;
    std::string text;
  } floats[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e38"},
      {1.4e-45f, "1e-45"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : floats) EXPECT_EQ(f32_text(c.v), c.text) << c.text;
}

// DEL (0x7f), '/' and multi-byte UTF-8 sequences must pass through as raw bytes. Only '"', '\\'
// and bytes below 0x20 are escaped.
TEST(Writer, StringsEscapeQuotesBackslashesAndControlCharactersOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/ \x7f caf\xc3\xa9 \xe2\x80\xa8", "\"/ \x7f caf\xc3\xa9 \xe2\x80\xa8\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json::Writer(out).string(c.in);
    EXPECT_EQ(out, c.out);
  }
}

// An absent Omit field writes neither its key nor a comma. The comma before "list" and the one
// before false come from comma_, which end_object and optional_field's null leave set to true.
TEST(Writer, RecordsAreCompactWithOmittedOrNullAbsentValues) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("id", std::string("x"));
  w.optional_field("gone", std::optional<uint64_t>{}, json::Absent::Omit);
  w.optional_field("none", std::optional<uint64_t>{}, json::Absent::Null);
  w.optional_field("some", std::optional<float>{0.5f}, json::Absent::Omit);
  w.field("list", std::vector<int64_t>{1, -2});
  w.key("nested");
  w.begin_array();
  w.begin_object();
  w.end_object();
  w.boolean(false);
  w.end_array();
  w.end_object();
  EXPECT_EQ(out, R"({"id":"x","none":null,"some":0.5,"list":[1,-2],"nested":[{},false]})");
}

// The literals cover the full u64 and i64 ranges, a float that needs an exponent, and the empty
// containers. For the first expectation to hold, integer literals must come back as integer kinds,
// since F64 values would be written with ".0".
TEST(Writer, ValuesReadBackUnchanged) {
  const std::string text =
      R"({"a":[1,-2,3.25,1e100,"x\n",true,null,{}],"b":{"c":[]},"d":18446744073709551615,"e":-9223372036854775808})";
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write(*v), text);
  auto again = json::parse(json::write(*v));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
}

}  // namespace
