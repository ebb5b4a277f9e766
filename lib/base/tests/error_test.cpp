/*
 * Checks base::Error, a chain of messages built by wrapping with context. The chain is shown
 * outermost first, joined by ": ", and a cause whose text the wrapper already includes is shown
 * only once. The operating-system error text is checked as well.
 */
#include "lib/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

struct ComponentError {
  std::string to_string() const { return "Runtime error: boom"; }
};

base::Result<int> fails() { return std::unexpected(base::Error(ComponentError{})); }

TEST(Error, ChainDisplaysOutermostFirst) {
  auto r = fails();
  ASSERT_FALSE(r);
  // Context on an rvalue consumes the error and returns it with the new message outermost.
  base::Error e = std::move(r.error()).context("failed to load decoder").context("loading model `m`");
  EXPECT_EQ(e.to_string(), "loading model `m`: failed to load decoder: Runtime error: boom");
  EXPECT_EQ(e.message(), "loading model `m`");
  ASSERT_EQ(e.chain().size(), 3u);
  base::Error copy = e;
  EXPECT_EQ(copy.context("x").chain().size(), 4u);
  EXPECT_EQ(e.chain().size(), 3u);  // the lvalue context left the original alone
}

TEST(Error, EachCauseIsShownOnce) {
  // A wrapper that formatted its cause into its own text stands for it.
  struct Case {
    std::vector<std::string> outer_first;
    std::string shown;
  };
  const Case cases[] = {
      {{"Failed to resolve model directory: Invalid argument: no dir /x", "Invalid argument: no dir /x"},
       "Failed to resolve model directory: Invalid argument: no dir /x"},
      {{"Failed to load tokenizer: Tokenizer error: bad (see x)", "Tokenizer error: bad (see x)"},
       "Failed to load tokenizer: Tokenizer error: bad (see x)"},
      {{"loading model `m`", "Failed to load: io: gone", "io: gone"}, "loading model `m`: Failed to load: io: gone"},
      {{"a", "b", "c"}, "a: b: c"},
      {{"outer quotes b: c", "b", "c"}, "outer quotes b: c"},
      {{"only"}, "only"},
  };
  for (const Case& c : cases) {
    base::Error e(c.outer_first.back());
    // Wraps from the innermost outward: i starts at size - 1 and is decremented before use, so a
    // one-message case runs no iterations.
    for (size_t i = c.outer_first.size() - 1; i-- > 0;) e = std::move(e).context(c.outer_first[i]);
    EXPECT_EQ(e.to_string(), c.shown);
    EXPECT_EQ(e.chain(), c.outer_first) << "the chain keeps every message";
  }
  base::Error wrapped = base::Error("inner").context("outer");
  // cause() is the error with the outermost message removed; for a single message it has an empty
  // chain.
  EXPECT_EQ(wrapped.cause().to_string(), "inner");
  EXPECT_TRUE(base::Error("alone").cause().chain().empty());
}

TEST(Error, OsErrorText) {
  // The text is the C library's message followed by the errno number, for a plain int or a system
  // error_code.
  EXPECT_EQ(base::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(base::os_error_text(std::error_code(EACCES, std::system_category())),
            "Permission denied (os error 13)");
}

}  // namespace
