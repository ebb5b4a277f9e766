#include <gtest/gtest.h>

#include "sabrel-server/http/sse_stop_buffer.h"

namespace sabrel::server {
namespace {

TEST(StopSequenceBuffer, ReleasesTextBeforeStopsAndHoldsPossibleStarts) {
  struct Case {
    std::vector<std::string> stops;
    std::vector<std::string> pushes;
    std::vector<std::string> released;
    std::string pending;
  };
  const std::vector<Case> cases = {
      {{}, {"a", "b\n\n"}, {"a", "b\n\n"}, ""},
      {{"", ""}, {"x"}, {"x"}, ""},
      {{"\n\n"}, {"Hello\n", "\nWorld"}, {"Hello", ""}, ""},
      {{"END", "ND"}, {"xxEND"}, {"xx"}, ""},
      {{"abc"}, {"xab", "d"}, {"x", "abd"}, ""},
      {{"ab"}, {"a", "b"}, {"", ""}, ""},
      {{"ab"}, {"a", "b", "later"}, {"", "", "later"}, ""},
      {{"!"}, {"hi", "!"}, {"hi", ""}, ""},  // a one-character stop never holds
      {{"\xc3\xa9!"}, {"caf\xc3\xa9"}, {"caf"}, "\xc3\xa9"},
      {{"stop"}, {"s", "t", "x"}, {"", "", "stx"}, ""},
      {{"abcd", "cde"}, {"xxabc"}, {"xx"}, "abc"},
  };
  for (const Case& c : cases) {
    StopSequenceBuffer b(c.stops);
    ASSERT_EQ(c.pushes.size(), c.released.size());
    for (size_t i = 0; i < c.pushes.size(); ++i)
      EXPECT_EQ(b.push(c.pushes[i]), c.released[i]) << "push " << i << " of case " << c.pushes[0];
    EXPECT_EQ(b.pending(), c.pending);
  }
}

TEST(StopSequenceBuffer, DiscardAndFlushEmptyThePendingText) {
  StopSequenceBuffer b({"</s>"});
  EXPECT_EQ(b.push("text </"), "text ");
  EXPECT_EQ(b.flush(), "</");
  EXPECT_EQ(b.pending(), "");
  EXPECT_EQ(b.push("<"), "");
  b.discard();
  EXPECT_EQ(b.pending(), "");
}

TEST(StopSequenceBuffer, AHoldNeverSplitsACharacterOfTheStop) {
  // The stop's first character is two bytes; a pending text that ends with
  // only the first of them is not a boundary prefix and is released.
  StopSequenceBuffer b({"\xc3\xa9!"});
  EXPECT_EQ(b.push("a\xc3"), "a\xc3");
  EXPECT_EQ(b.pending(), "");
}

}  // namespace
}  // namespace sabrel::server
