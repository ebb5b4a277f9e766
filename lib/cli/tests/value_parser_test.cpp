/*
 * Table-driven tests of the value parsers and of the help-text wrapper. Each test lists input
 * texts with the value or error phrase expected, runs the parser on each one, and streams the
 * input after every check so that a failure names its case. The function-form parsers return
 * `std::expected` of the concrete type, while the `ValueParser` factories return `std::any`, which
 * the tests `any_cast` back. The last test checks `cli::detail::wrap` for line breaking, hanging
 * indent and the `\x1f` separator.
 */
#include "lib/cli/value_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "lib/cli/render.h"

namespace {

// The two long numbers sit on either side of the limit: the first is exactly UINT64_MAX and
// parses, and one more overflows. A leading zero and a single "+" are accepted, while a sign
// alone, "-", doubled signs, spaces, underscores and exponents are not.
TEST(ValueParsers, UnsignedSizes) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
    const char* error;
  } cases[] = {
      {"0", 0, ""},
      {"+7", 7, ""},
      {"007", 7, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"18446744073709551616", {}, "number too large to fit in target type"},
      {"99999999999999999999999", {}, "number too large to fit in target type"},
      {"", {}, "cannot parse integer from empty string"},
      {"+", {}, "invalid digit found in string"},
      {"-1", {}, "invalid digit found in string"},
      {"++1", {}, "invalid digit found in string"},
      {" 1", {}, "invalid digit found in string"},
      {"1 ", {}, "invalid digit found in string"},
      {"1_000", {}, "invalid digit found in string"},
      {"1e3", {}, "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    auto r = cli::parse_unsigned_size(c.text);
    if (c.value) {
      // ASSERT returns from the test on failure, so the dereference on the next line is only
      // reached when `r` holds a value.
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

// Out-of-range magnitudes do not fail: "1e40" becomes an infinity of its sign and "1e-50" becomes
// zero. Hex, a comma, partial words such as "infinit" and "nan(1)" are all rejected.
TEST(ValueParsers, Floats) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* text;
    std::optional<float> value;  // absent: rejected
  } cases[] = {
      {"1.5", 1.5f},       {"-2", -2.0f},        {"+3e2", 300.0f},     {"1E-3", 0.001f},   {".5", 0.5f},
      {"5.", 5.0f},        {"0.1", 0.1f},        {"inf", inf},         {"-Infinity", -inf}, {"+INF", inf},
      {"1e40", inf},       {"-1e40", -inf},      {"1e-50", 0.0f},      {"1e", {}},          {".", {}},
      {"e5", {}},          {"0x10", {}},         {"1,5", {}},          {"", {}},            {" 1", {}},
      {"1 ", {}},          {"nan(1)", {}},       {"+-1", {}},          {"infinit", {}},     {"1.2.3", {}},
      {"1e+", {}},         {"--1", {}},
  };
  for (const Case& c : cases) {
    auto r = cli::parse_float32(c.text);
    if (c.value) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      // gtest streams the message only when the check fails, that is, only when `r` holds a value,
      // so `*r` there reads a real float.
      EXPECT_FALSE(r) << c.text << " parsed as " << *r;
    }
  }
  // NaN is checked with `std::isnan` because NaN never compares equal, so the table's EXPECT_EQ
  // could not express it.
  for (const char* nan : {"nan", "NaN", "-nan", "+NAN"}) {
    auto r = cli::parse_float32(nan);
    ASSERT_TRUE(r) << nan;
    EXPECT_TRUE(std::isnan(*r)) << nan;
  }
  EXPECT_EQ(cli::parse_float32("").error(), "cannot parse float from empty string");
  EXPECT_EQ(cli::parse_float32("x").error(), "invalid float literal");
  // Correct rounding of a value between two floats (the nearest is 16777216).
  EXPECT_EQ(*cli::parse_float32("16777217"), 16777216.0f);
}

// Each accepted text is already in the form `to_string` writes, so the round-trip check at the end
// of the loop must reproduce it byte for byte. The rejected cases cover host names, missing or
// out-of-range ports, signed ports, a leading-zero octet, bracketed IPv4, a missing ']:' and empty
// or non-numeric scope ids.
TEST(ValueParsers, SocketAddresses) {
  struct Case {
    const char* text;
    bool ok;
    bool v6 = false;
    const char* ip = "";
    uint32_t scope = 0;
    uint16_t port = 0;
  } cases[] = {
      {"127.0.0.1:8080", true, false, "127.0.0.1", 0, 8080},
      {"0.0.0.0:0", true, false, "0.0.0.0", 0, 0},
      {"10.1.2.3:65535", true, false, "10.1.2.3", 0, 65535},
      {"[::1]:8080", true, true, "::1", 0, 8080},
      {"[fe80::1%2]:80", true, true, "fe80::1", 2, 80},
      {"[::ffff:1.2.3.4]:1", true, true, "::ffff:1.2.3.4", 0, 1},
      {"localhost:8080", false},
      {"example.com:80", false},
      {"127.0.0.1", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:+80", false},
      {"127.0.0.1:-1", false},
      {"01.0.0.1:80", false},
      {"1.2.3:80", false},
      {"256.0.0.1:80", false},
      {"::1:8080", false},
      {"[::1]", false},
      {"[::1]:", false},
      {"[::1]8080", false},
      {"[::1%]:80", false},
      {"[::1%x]:80", false},
      {"[127.0.0.1]:80", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto r = cli::parse_socket_address(c.text);
    if (!c.ok) {
      ASSERT_FALSE(r) << c.text;
      // Every rejection carries the same phrase, whatever the cause.
      EXPECT_EQ(r.error(), "invalid socket address syntax");
      continue;
    }
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->v6, c.v6) << c.text;
    EXPECT_EQ(r->ip, c.ip) << c.text;
    EXPECT_EQ(r->scope_id, c.scope) << c.text;
    EXPECT_EQ(r->port, c.port) << c.text;
    EXPECT_EQ(r->to_string(), c.text);
  }
}

// `boolean` matches exactly and is case-sensitive. `text` rejects the byte 0xff as invalid UTF-8,
// while `raw_text` and `path` keep that byte unchanged.
TEST(ValueParsers, TextBooleanAndPath) {
  EXPECT_EQ(std::any_cast<bool>(*cli::boolean()("true")), true);
  EXPECT_EQ(std::any_cast<bool>(*cli::boolean()("false")), false);
  for (const char* bad : {"1", "0", "True", "yes", "", " true"})
    EXPECT_EQ(cli::boolean()(bad).error(), "expected 'true' or 'false'") << bad;

  EXPECT_EQ(std::any_cast<std::string>(*cli::text()("h\xC3\xA9llo")), "h\xC3\xA9llo");
  EXPECT_FALSE(cli::text()("bad \xff byte"));
  // Paths and raw text keep any bytes: the operating system allows them.
  EXPECT_EQ(std::any_cast<std::string>(*cli::raw_text()("bad \xff byte")), "bad \xff byte");
  EXPECT_EQ(std::any_cast<std::filesystem::path>(*cli::path()("d/\xff")).string(), "d/\xff");
}

// The width counts the indent on every line, including the first. For "one two three four" with
// indent 4 and width 14, "one two three" would take 4+13=17 columns, so the break comes after
// "two", and "    three four" fills exactly 14. A word longer than the room stays whole on its own
// line. Runs of spaces collapse to one.
TEST(HelpLayout, WrapsDescriptionsAtTheWidthWithHangingIndent) {
  struct Case {
    std::string text;
    size_t indent, width;
    std::string wrapped;
  } cases[] = {
      {"short text", 4, 20, "short text"},
      {"one two three four", 4, 14, "one two\n    three four"},
      {"a  b", 0, 10, "a b"},
      {"unbreakable-word-longer-than-room x", 2, 10, "unbreakable-word-longer-than-room\n  x"},
      {"exactly ten", 0, 11, "exactly ten"},
      {"", 3, 10, ""},
      {"note [env:\x1fNAME=]", 0, 12, "note\n[env: NAME=]"},
  };
  // In the last case the `\x1f` is printed as a space but is never a break point. "[env: NAME=]"
  // is 12 characters, so it fits width 12 only as a whole line after "note".
  for (const Case& c : cases) EXPECT_EQ(cli::detail::wrap(c.text, c.indent, c.width), c.wrapped) << c.text;
}

}  // namespace
