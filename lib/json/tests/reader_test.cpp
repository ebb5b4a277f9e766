/*
 * Tests for the JSON reader. Each case passes a text to json::parse or to a json::Reader (through
 * skip_value or invalid_type) and compares the outcome with an exact value or message. Positions
 * are a 1-based line and a column that counts the characters read on that line, the failing one
 * included, so "x" fails at column 1, "" at column 0 and "   " at column 3. The tests cover the
 * kind a number is stored as, the decoded bytes of strings, key order and repeated keys in
 * objects, and the depth limit that parsing enforces and skipping does not.
 */
#include "lib/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "lib/json/writer.h"

namespace {

using json::JsonValue;
using json::Number;

// Turns any parse into one string to compare. A success comes back as "parsed: " plus the text
// that write produces, so a case that parses when it should not shows its value in the failure
// output.
std::string parse_error(std::string_view text) {
  auto v = json::parse(text);
  if (v) return "parsed: " + json::write(*v);
  return v.error().to_string();
}

TEST(Reader, SyntaxErrorsCarryTheirPosition) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},  // no byte-order mark skipping
      {"[1] x", "trailing characters at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fals3", "expected ident at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
  };
  // EXPECT_EQ keeps going after a mismatch, and streaming the input into the message shows which
  // row failed.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(Reader, NumbersKeepTheirKind) {
  // Integers that fit stay u64 when non-negative and i64 when negative. One past UINT64_MAX or
  // below INT64_MIN falls back to f64, and any fraction or exponent gives f64 even for a whole
  // value, as with "2.0" or "1E2".
  struct Case {
    std::string text;
    Number expected;
  } cases[] = {
      {"0", Number::from_u64(0)},
      {"18446744073709551615", Number::from_u64(UINT64_MAX)},
      {"18446744073709551616", Number::from_f64(18446744073709551616.0)},
      {"-1", Number::from_i64(-1)},
      {"-9223372036854775808", Number::from_i64(INT64_MIN)},
      {"-9223372036854775809", Number::from_f64(-9223372036854775808.0)},
      {"2.0", Number::from_f64(2.0)},
      {"1.5", Number::from_f64(1.5)},
      {"1E2", Number::from_f64(100.0)},
      {"-2.5e-3", Number::from_f64(-0.0025)},
      {"0.1", Number::from_f64(0.1)},
      {"1e-400", Number::from_f64(0.0)},
      // Correct rounding of a long decimal, halfway cases included.
      {"9007199254740993", Number::from_u64(9007199254740993)},
      {"9007199254740993.0", Number::from_f64(9007199254740992.0)},
      {"123456789012345678901234567890", Number::from_f64(1.2345678901234568e29)},
  };
  // 9007199254740993 is 2^53 + 1, which a u64 holds exactly. With ".0" it must be a double, and it
  // lies halfway between 2^53 and 2^53 + 2, so it rounds to the even neighbour, 9007199254740992.
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    // ASSERT returns from the whole test on failure, so as_number() is never reached for a failed
    // parse or a non-number, and later rows are not run.
    ASSERT_TRUE(v) << c.text << ": " << v.error().to_string();
    ASSERT_TRUE(v->is_number()) << c.text;
    EXPECT_EQ(v->as_number(), c.expected) << c.text;
  }
  // -0 is no negative integer: it is kept as a negative zero float.
  auto z = json::parse("-0");
  ASSERT_TRUE(z && z->as_number().is_f64());
  // -0.0 compares equal to 0.0, so only signbit can show that the sign was kept.
  EXPECT_TRUE(std::signbit(z->as_number().f64()));
}

TEST(Reader, StringsDecodeEscapes) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string("\0", 1)},
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().to_string();
    EXPECT_EQ(v->as_string(), c.expected) << c.text;
  }
}

TEST(Reader, ObjectsKeepInsertionOrderAndReplaceRepeatedKeysInPlace) {
  auto v = json::parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  // A repeated key keeps the position of its first occurrence but takes the last value, so "b"
  // stays ahead of "a" and holds 3.
  EXPECT_EQ(json::write(*v), R"({"b":3,"a":2})");

  // Past the size where repeated keys are found through a hash index.
  std::string text = "{";
  // Writes the keys k0..k39 with values 0..39, each followed by a comma, then repeats k3 and k39
  // at the end.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":\"again\",\"k39\":null}";
  auto big = json::parse(text);
  ASSERT_TRUE(big);
  const auto& entries = big->as_object().entries();
  // Still 40 entries: both repeats replaced values where the key already was instead of appending.
  // Index 38 shows that the neighbour of a replaced entry keeps its value.
  ASSERT_EQ(entries.size(), 40u);
  EXPECT_EQ(entries[3].first, "k3");
  EXPECT_EQ(entries[3].second, JsonValue("again"));
  EXPECT_EQ(entries[39].second, JsonValue());
  EXPECT_EQ(entries[38].second, JsonValue(38));
}

// Gives depth opening brackets followed by depth closing ones, e.g. nested(2) is "[[]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Reader, NestingStopsAtTheLimitButSkippingDoesNot) {
  EXPECT_TRUE(json::parse(nested(127)));
  // 127 levels are accepted, and the 128th opening bracket fails at its own column. The next row
  // puts an object at depth 128, which is refused at column 128 in the same way.
  EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_error(std::string(127, '[') + "{\"a\":1}" + std::string(127, ']')),
            "recursion limit exceeded at line 1 column 128");

  // Skipping checks the shape of any depth without recursion.
  const std::string deep = std::string(200000, '[') + "{\"x\":[1,{}]}" + std::string(200000, ']');
  // 200000 arrays plus the inner object go far past the parse limit, yet skip_value accepts them,
  // and finish then succeeds on the rest of the text.
  json::Reader skipper(deep);
  EXPECT_TRUE(skipper.skip_value());
  EXPECT_TRUE(skipper.finish());

  struct Case {
    std::string text, error;
  } bad[] = {
      {"[[1,]]", "trailing comma at line 1 column 5"},
      {"[[1 2]]", "expected `,` or `]` at line 1 column 5"},
      {"{\"a\":{\"b\" 1}}", "expected `:` at line 1 column 11"},
      {"{\"a\":[}", "expected value at line 1 column 7"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[{1:2}]", "key must be a string at line 1 column 3"},
      {"[[[", "EOF while parsing a list at line 1 column 3"},
      {"{\"a\":{", "EOF while parsing an object at line 1 column 6"},
      {"[nul]", "expected ident at line 1 column 5"},
  };
  // skip_value reports the same messages as parse. Columns shift with the extra bracket, e.g. the
  // trailing comma of "[[1,]]" is at column 5 where "[1,]" has it at 4.
  for (const auto& c : bad) {
    json::Reader r(c.text);
    auto s = r.skip_value();
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().to_string(), c.error) << c.text;
  }
}

TEST(Reader, InvalidTypeDescribesTheValueFound) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"null", "invalid type: null, expected X at line 1 column 4"},
      {" true", "invalid type: boolean `true`, expected X at line 1 column 5"},
      {"false", "invalid type: boolean `false`, expected X at line 1 column 5"},
      {"5", "invalid type: integer `5`, expected X at line 1 column 1"},
      {"-7", "invalid type: integer `-7`, expected X at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected X at line 1 column 3"},
      {"2.0", "invalid type: floating point `2.0`, expected X at line 1 column 3"},
      {"1e20", "invalid type: floating point `1e20`, expected X at line 1 column 4"},
      {R"("a\"b")", R"(invalid type: string "a\"b", expected X at line 1 column 6)"},
      {"[1]", "invalid type: sequence, expected X at line 1 column 0"},
      {"{}", "invalid type: map, expected X at line 1 column 0"},
      {"}", "expected value at line 1 column 1"},
  };
  // invalid_type reads the next value only to describe it, with "X" as the expectation. Scalars
  // are reported after their last character, arrays and objects at column 0, and a token that
  // cannot start a value gives the syntax error instead.
  for (const auto& c : cases) {
    json::Reader r(c.text);
    EXPECT_EQ(r.invalid_type("X").to_string(), c.message) << c.text;
  }
}

}  // namespace
