/*
 * Checks that base64 decoding accepts only canonical padded text and that encoding gives that same
 * text back.
 */
#include "lib/base/base64.h"

#include <gtest/gtest.h>

namespace {

std::string as_text(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

TEST(Base64, DecodesCanonicalTextAndRoundTrips) {
  struct Case {
    const char* encoded;
    const char* decoded;
  } cases[] = {{"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYmFy", "foobar"}, {"+/+/", "\xfb\xff\xbf"}};
  for (const Case& c : cases) {
    auto d = base::base64_decode(c.encoded);
    ASSERT_TRUE(d.has_value()) << c.encoded;
    EXPECT_EQ(as_text(*d), c.decoded);
    const std::string s = c.decoded;
    EXPECT_EQ(base::base64_encode(std::vector<uint8_t>(s.begin(), s.end())), c.encoded);
  }
}

TEST(Base64, RefusesEverythingElse) {
  // The rejected inputs cover short or excess padding, padding before or between data, whitespace
  // and characters outside the standard alphabet.
  for (const char* bad : {"Zg", "Zg=", "Zm9v\n", "Zm 9", "Zh==", "Zm9=", "Z===", "=Zg=", "Zg==Zg==", "Zm-_", "Zm9v===="}) {
    EXPECT_FALSE(base::base64_decode(bad).has_value()) << bad;
  }
}

}  // namespace
