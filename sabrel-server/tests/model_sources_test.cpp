/*
 * Tests list_models_dir, which looks one level into a directory and returns a ModelSpec for each
 * child directory holding a marker entry, ordered by the raw bytes of its name. A TempDir builds
 * each tree under the system temporary folder. The tests check three things: the full result list,
 * the exact error text for unreadable or marker-less directories, and that returned paths are
 * joined onto the argument exactly as it was given.
 */
#include "sabrel-server/model_sources.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using sabrel::server::list_models_dir;
using sabrel::server::ModelSpec;

// A fresh directory under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  // mkdtemp rewrites the six trailing X characters of the writable buffer in place, creates that
  // directory and returns the same buffer, so the pattern must be a mutable string.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "sabrel-models-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // The error_code overload keeps remove_all from throwing in a destructor. Symlinks inside the
  // tree are removed rather than followed, so a link's target is deleted only once, as its own
  // entry.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Parent directories are created first, then a single "x" is written so the file exists and is
  // non-empty; the temporary stream closes at the end of the statement.
  void file(const fs::path& rel) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel) << "x";
  }
  void dir(const fs::path& rel) const { fs::create_directories(path_ / rel); }

 private:
  fs::path path_;
};

// Only direct children that are directories, or links that resolve to directories, with a marker
// directly inside are kept. The expected list leaves out c, d.onnx, f, g, dangling and the
// non-UTF-8 name.
TEST(ListModelsDir, KeepsModelDirectoriesSortedByBytes) {
  TempDir t;
  t.file("b/model.onnx");
  t.file("a/genai_config.json");
  t.dir("c");                      // no marker file
  t.file("d.onnx");                // a plain file
  t.dir("e/tokenizer.json");       // a marker that is itself a directory still exists
  t.file("B/tokenizer.json");      // capitals sort before lower case
  t.file("ab/tokenizer.json");     // a longer id after its prefix
  t.file("f/sub/model.onnx");      // markers are not searched below the top level
  t.file(fs::path("\xff\xfe") / "model.onnx");  // a name that is not UTF-8
  t.file("real/model.onnx");
  // linked resolves to real, so both ids appear, each with its own path under the temporary
  // directory rather than the resolved target.
  fs::create_directory_symlink(t.path() / "real", t.path() / "linked");
  fs::create_directory_symlink(t.path() / "missing", t.path() / "dangling");
  t.dir("g");
  fs::create_symlink(t.path() / "missing.onnx", t.path() / "g" / "model.onnx");  // a broken marker is absent

  auto specs = list_models_dir(t.path());
  ASSERT_TRUE(specs) << specs.error().to_string();
  std::vector<ModelSpec> want;
  // Every expected spec is {id, root / id, true}.
  for (const char* id : {"B", "a", "ab", "b", "e", "linked", "real"}) want.push_back({id, t.path() / id, true});
  EXPECT_EQ(*specs, want);
}

// A missing path and a regular file fail while reading, with the OS message and error number. A
// directory with no qualifying child, whether empty or holding only files, fails afterwards with
// the marker list.
TEST(ListModelsDir, Failures) {
  TempDir t;
  t.dir("empty");
  t.file("plain.txt");
  t.file("only-files/readme.md");
  struct Case {
    fs::path dir;
    std::string message;
  } cases[] = {
      {t.path() / "missing",
       "failed to read models directory '" + (t.path() / "missing").string() +
           "': No such file or directory (os error 2)"},
      {t.path() / "plain.txt",
       "failed to read models directory '" + (t.path() / "plain.txt").string() + "': Not a directory (os error 20)"},
      {t.path() / "only-files",
       "no model directories found in '" + (t.path() / "only-files").string() +
           "' (a model directory must contain tokenizer.json, model.onnx, or genai_config.json)"},
      {t.path() / "empty",
       "no model directories found in '" + (t.path() / "empty").string() +
           "' (a model directory must contain tokenizer.json, model.onnx, or genai_config.json)"},
  };
  for (const Case& c : cases) {
    auto r = list_models_dir(c.dir);
    ASSERT_FALSE(r) << c.dir;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

// given ends in "." followed by an empty element, which is a trailing separator. The result is
// given / "m", so the function appends to its argument without normalising it.
TEST(ListModelsDir, PathsKeepTheGivenForm) {
  TempDir t;
  t.file("m/tokenizer.json");
  const fs::path given = t.path() / "." / "";
  auto specs = list_models_dir(given);
  ASSERT_TRUE(specs) << specs.error().to_string();
  ASSERT_EQ(specs->size(), 1u);
  EXPECT_EQ((*specs)[0].path, given / "m");
}

}  // namespace
