// Reading tokenizer.json from disk: oversized files are refused unread, and
// malformed ones fail at their first bad byte whatever follows it.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lib/tokenizer/tokenizer.h"

namespace {

namespace fs = std::filesystem;

class TokenizerFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "sabrel_tokfile_XXXXXX").native();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file of `size` bytes beginning with `head`; the rest reads as zeros
  // (a sparse file, so the large ones cost no disk).
  std::string write(const std::string& name, const std::string& head, uint64_t size) {
    const std::string path = (dir_ / name).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    return path;
  }

  fs::path dir_;
};

TEST_F(TokenizerFile, OversizedAndMalformedFiles) {
  const uint64_t cap = tok::Tokenizer::kMaxFileBytes;
  struct Case {
    const char* name;
    std::string head;
    uint64_t size;
    std::string error;  // after "<path>"
  };
  const Case cases[] = {
      {"zeros_512m", "", uint64_t{512} << 20,
       " is 536870912 bytes, more than the 268435456 bytes (256 MiB) a tokenizer file may have"},
      {"one_past_the_cap", "{", cap + 1,
       " is 268435457 bytes, more than the 268435456 bytes (256 MiB) a tokenizer file may have"},
      {"zeros_at_the_cap", "", cap, ": expected value at line 1 column 1"},
      {"bad_byte_after_a_prefix", "{\"version\": \"1.0\", ", cap, ": key must be a string at line 1 column 20"},
  };
  for (const Case& c : cases) {
    const std::string path = write(c.name, c.head, c.size);
    auto t = tok::Tokenizer::from_file(path);
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().message, path + c.error) << c.name;
  }
  auto missing = tok::Tokenizer::from_file((dir_ / "missing.json").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "cannot read " + (dir_ / "missing.json").string() + ": No such file or directory (os error 2)");
}

}  // namespace
