// Per-layer name expansion and the conversion of declared vision input
// dimensions.
#include "sabrel-genai-config/layer_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sabrel::genai {
namespace {

// Runs expand_layer_names over the half-open index range [first, end) and returns what it
// appended. Room is reserved only when end > first, because end - first would wrap around for an
// empty or reversed range such as 6..5.
std::vector<std::string> expand(std::string_view pattern, uint64_t first, uint64_t end) {
  std::vector<std::string> names;
  if (end > first) names.reserve(end - first);
  const size_t capacity = names.capacity();
  expand_layer_names(pattern, first, end, names);
  // An unchanged capacity shows the appends never needed a reallocation. For an empty range the
  // vector stays without room and nothing may be added; the exact names are compared by the
  // caller.
  EXPECT_EQ(names.capacity(), capacity) << "the list must not grow beyond the reserved room";
  return names;
}

TEST(LayerNames, EveryMarkerIsReplacedByTheIndex) {
  struct Case {
    std::string_view pattern;
    uint64_t first, end;
    std::vector<std::string> names;
  };
  // Only the two-character sequence %d is replaced, at each occurrence, by the decimal index. %%
  // is no escape, so "%%d" at index 3 gives "%3", and other % forms stay as written. The ranges
  // 5..5 and 6..5 yield no names, and the last case prints the largest index as a full unsigned
  // value.
  const Case cases[] = {
      {"layer%d", 8, 11, {"layer8", "layer9", "layer10"}},
      {"layer%d", 5, 5, {}},
      {"layer%d", 6, 5, {}},
      {"%d_%d", 7, 8, {"7_7"}},
      {"%dd", 3, 4, {"3d"}},
      {"%%d", 3, 4, {"%3"}},
      {"a%5d%D%s%", 0, 2, {"a%5d%D%s%", "a%5d%D%s%"}},
      {"fixed", 0, 2, {"fixed", "fixed"}},
      {"", 0, 2, {"", ""}},
      {"k.%d.%", 9, 11, {"k.9.%", "k.10.%"}},
      {"%d", UINT64_MAX - 1, UINT64_MAX, {"18446744073709551614"}},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(c.pattern, c.first, c.end), c.names) << c.pattern;
}

TEST(LayerNames, VisionDimensionsConvertToSignedSizes) {
  // A missing dimension becomes -1, and declared values convert while they fit in int64_t.
  // INT64_MAX passes, while one more is refused as MissingSemantics, with the input name quoted
  // verbatim, inner quotes included.
  EXPECT_EQ(vision_input_dimension("pixel_values", std::nullopt), -1);
  EXPECT_EQ(vision_input_dimension("pixel_values", 0), 0);
  EXPECT_EQ(vision_input_dimension("pixel_values", 9223372036854775807u), INT64_MAX);
  const auto too_big = vision_input_dimension("pixel 'values'", 9223372036854775808u);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind, GenAiConfigError::Kind::MissingSemantics);
  EXPECT_EQ(too_big.error().detail, "vision pixel input 'pixel 'values'' dimension 9223372036854775808 fits in i64");
  // to_string puts the fixed heading for missing semantics in front of the detail.
  EXPECT_TRUE(too_big.error().to_string().starts_with(
      "cannot synthesize compatibility pipeline metadata: missing required semantics: vision pixel input"));

  // vision_input_shape converts element by element and reports the first dimension that does not
  // fit. UINT64_MAX comes before 9223372036854775808 here, so it is the one named.
  EXPECT_EQ(vision_input_shape("pv", {std::nullopt, 3, 384, 384}), (std::vector<int64_t>{-1, 3, 384, 384}));
  EXPECT_EQ(vision_input_shape("pv", {}), std::vector<int64_t>{});
  const auto first_fault = vision_input_shape("pv", {2, UINT64_MAX, 9223372036854775808u});
  ASSERT_FALSE(first_fault);
  EXPECT_EQ(first_fault.error().detail, "vision pixel input 'pv' dimension 18446744073709551615 fits in i64");
}

}  // namespace
}  // namespace sabrel::genai
