/*
 * Tests parse_resource_limit on text that must parse to a given ResourceLimit and on text that
 * must fail with a given trimmed input and message. Whitespace is trimmed before any check. "auto"
 * in any case, unitless integers, unitless decimals and numbers with a byte unit each take their
 * own path, and the rejected cases show which path produced each message.
 */
#include "sabrel-scheduler/resource_limit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace sabrel::scheduler;

// A leading + is allowed. A unitless value with a dot is a fraction; one without is a byte count.
// With a unit, the number may be a decimal; it is multiplied by the unit and rounded away from
// zero, so 1.0005 KB is 1000.5 bytes and becomes 1001. KB is 1000 bytes and KiB is 1024, in any
// letter case, and leading zeros and -0 are accepted.
TEST(ParseResourceLimit, AcceptedForms) {
  struct Case {
    const char* in;
    ResourceLimit want;
  } cases[] = {
      {" Auto ", ResourceLimit::automatic()},
      {"AUTO", ResourceLimit::automatic()},
      {"4096", ResourceLimit::of_bytes(4096)},
      {"+4096", ResourceLimit::of_bytes(4096)},
      {"0", ResourceLimit::of_bytes(0)},
      {"1", ResourceLimit::of_bytes(1)},  // a byte count, not the whole tier
      {"2", ResourceLimit::of_bytes(2)},
      {"18446744073709551615", ResourceLimit::of_bytes(18446744073709551615ull)},
      {"0.25", ResourceLimit::of_fraction(0.25f)},
      {".5", ResourceLimit::of_fraction(0.5f)},
      {"+0.5", ResourceLimit::of_fraction(0.5f)},
      {"1.0", ResourceLimit::of_fraction(1.0f)},
      {"0.9", ResourceLimit::of_fraction(0.9f)},
      {"8GiB", ResourceLimit::of_bytes(8589934592ull)},
      {"8gib", ResourceLimit::of_bytes(8589934592ull)},
      {"\t3MiB\n", ResourceLimit::of_bytes(3145728)},
      {"1.5kb", ResourceLimit::of_bytes(1500)},
      {"+1.5KB", ResourceLimit::of_bytes(1500)},
      {"1.0005KB", ResourceLimit::of_bytes(1001)},  // 1000.5 rounds away from zero
      {"0.5KiB", ResourceLimit::of_bytes(512)},
      {"2.MB", ResourceLimit::of_bytes(2000000)},
      {"-0MB", ResourceLimit::of_bytes(0)},
      {"007GB", ResourceLimit::of_bytes(7000000000ull)},
  };
  for (const auto& c : cases) {
    auto r = parse_resource_limit(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

// Unitless decimals outside [0, 1] fail as fractions, including "5." and an integer too large for
// u64. Spaces between number and unit are not skipped: "8 GiB" leaves "8 " as the number. Trailing
// letters such as e9 are read as a unit, so exponents are rejected. Overflow is reported
// separately for the integer, the unit product and the decimal quantity; 20000000000 GB is 2e19
// bytes, past the u64 maximum of about 1.8e19.
TEST(ParseResourceLimit, RejectedFormsSayWhy) {
  struct Case {
    const char* in;
    const char* input;  // the trimmed text the error carries
    const char* message;
  } cases[] = {
      {"1.5", "1.5", "a unitless decimal is a fraction, but this value is outside [0, 1]"},
      {"-0.5", "-0.5", "a unitless decimal is a fraction, but this value is outside [0, 1]"},
      {"5.", "5.", "a unitless decimal is a fraction, but this value is outside [0, 1]"},
      {"99999999999999999999", "99999999999999999999",
       "a unitless decimal is a fraction, but this value is outside [0, 1]"},
      {"", "", "the value is neither an integer byte count nor a numeric fraction"},
      {"   ", "", "the value is neither an integer byte count nor a numeric fraction"},
      {".", ".", "the value is neither an integer byte count nor a numeric fraction"},
      {"1.2.3", "1.2.3", "the value is neither an integer byte count nor a numeric fraction"},
      {"-", "-", "the value is neither an integer byte count nor a numeric fraction"},
      {"1 000", "1 000", "the value is neither an integer byte count nor a numeric fraction"},
      {"8 GiB", "8 GiB", "the numeric part 8  is not a valid non-negative number"},
      {"1..5KB", "1..5KB", "the numeric part 1..5 is not a valid non-negative number"},
      {"10TB", "10TB", "the unit TB is not supported"},
      {"1e9", "1e9", "the unit e9 is not supported"},
      {"4 GiB extra", "4 GiB extra", "the unit GiB extra is not supported"},
      {"GB", "GB", "the integral byte quantity  does not fit in u64"},
      {"99999999999999999999GB", "99999999999999999999GB",
       "the integral byte quantity 99999999999999999999 does not fit in u64"},
      {"18446744073709551615KiB", "18446744073709551615KiB",
       "multiplying 18446744073709551615 by the KiB unit size (1024 bytes) overflows u64; use a smaller byte "
       "quantity or a smaller unit"},
      {"-1MB", "-1MB", "the byte quantity is negative, non-finite, or exceeds u64"},
      {"20000000000.0GB", "20000000000.0GB", "the byte quantity is negative, non-finite, or exceeds u64"},
  };
  for (const auto& c : cases) {
    auto r = parse_resource_limit(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error(), (ResourceLimitParseError{c.input, c.message})) << c.in;
  }
  // to_string quotes the trimmed input and appends the accepted forms.
  EXPECT_EQ(parse_resource_limit(" 10TB ").error().to_string(),
            "invalid resource limit \"10TB\": the unit TB is not supported; use a byte count (for example "
            "8589934592), a binary/decimal byte string (for example 8GiB or 8GB), a fraction in [0, 1] (for example "
            "0.9), or \"auto\"");
}

}  // namespace
