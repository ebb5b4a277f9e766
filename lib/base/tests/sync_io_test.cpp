/*
 * Tests PoisonMutex and the memory-mapped file helpers. A guard destroyed while an exception
 * unwinds is expected to poison the mutex, yet later locks still succeed and see the last written
 * value. The MappedFile cases use a temporary directory with a regular file, an empty file, a
 * missing file and the directory itself, and compare errors by errno value.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "lib/base/mmap_file.h"
#include "lib/base/poison_mutex.h"

namespace {

TEST(PoisonMutex, PoisonedWhenHolderLeavesByException) {
  base::PoisonMutex<int> m(1);
  {
    auto g = m.lock();
    EXPECT_FALSE(g.poisoned());
    *g = 2;
  }
  EXPECT_FALSE(m.is_poisoned());
  try {
    auto g = m.lock();
    // The guard is destroyed while this exception unwinds, and that is what marks the mutex
    // poisoned.
    throw std::runtime_error("half-way");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  auto g = m.lock();
  EXPECT_TRUE(g.poisoned());
  // Poisoning does not roll anything back: the 2 written earlier is still there.
  EXPECT_EQ(*g, 2);
}

TEST(MappedFile, MapsContentsAndReportsErrors) {
  auto dir = std::filesystem::temp_directory_path() / "sabrel_mmap_test";
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "data.bin") << "hello";
    // Closing the scope destroys both streams, so "hello" is flushed before the file is mapped.
    std::ofstream(dir / "empty.bin");
  }
  auto m = base::MappedFile::open((dir / "data.bin").string());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text(), "hello");
  base::MappedFile moved = std::move(*m);
  EXPECT_EQ(moved.size(), 5u);
  // The moved-from object is expected to report size 0.
  EXPECT_EQ(m->size(), 0u);

  auto e = base::MappedFile::open((dir / "empty.bin").string());
  ASSERT_TRUE(e);
  // An empty file is expected to open successfully, not fail.
  EXPECT_EQ(e->size(), 0u);

  auto missing = base::MappedFile::open((dir / "missing.bin").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().value(), ENOENT);
  auto d = base::read_file(dir.string());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().value(), EISDIR);
  EXPECT_EQ(*base::read_file((dir / "data.bin").string()), "hello");
  std::filesystem::remove_all(dir);
}

}  // namespace
