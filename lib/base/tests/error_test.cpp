#include "lib/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

struct ComponentError {
  std::string to_string() const { return "Runtime error: boom"; }
};

base::Result<int> fails() { return std::unexpected(base::Error(ComponentError{})); }

TEST(Error, ChainDisplaysOutermostFirst) {
  auto r = fails();
  ASSERT_FALSE(r);
  base::Error e = std::move(r.error()).context("failed to load decoder").context("loading model `m`");
  EXPECT_EQ(e.to_string(), "loading model `m`: failed to load decoder: Runtime error: boom");
  EXPECT_EQ(e.message(), "loading model `m`");
  ASSERT_EQ(e.chain().size(), 3u);
  base::Error copy = e;
  EXPECT_EQ(copy.context("x").chain().size(), 4u);
  EXPECT_EQ(e.chain().size(), 3u);  // the lvalue context left the original alone
}

TEST(Error, OsErrorText) {
  EXPECT_EQ(base::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(base::os_error_text(std::error_code(EACCES, std::system_category())),
            "Permission denied (os error 13)");
}

}  // namespace
