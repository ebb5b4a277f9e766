/*
 * Tests the three ways the server obtains model specs: scanning a models directory, reading a
 * models config file in TOML or JSON, and building one spec from a single path with an optional
 * id. Config cases are written into a TempDir, and each result or exact error text is compared.
 * Expected messages use "{}" for the written file's path, which is substituted before comparing.
 */
#include "sabrel-server/registry/model_sources.h"

#include <gtest/gtest.h>

#include <string>

#include "sabrel-server/tests/server_test_support.h"

namespace {

namespace fs = std::filesystem;
using sabrel::server::list_models_dir;
using sabrel::server::load_models_config;
using sabrel::server::single_model_spec;
using sabrel::server::ModelSpec;

using sabrel::server::testing::TempDir;

// Links to directories are followed and dangling ones are dropped. Marker entries are checked for
// existence, so a marker that is a directory counts and a link to a missing file does not.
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
  fs::create_directory_symlink(t.path() / "real", t.path() / "linked");
  fs::create_directory_symlink(t.path() / "missing", t.path() / "dangling");
  t.dir("g");
  fs::create_symlink(t.path() / "missing.onnx", t.path() / "g" / "model.onnx");  // a broken marker is absent

  // The argument is the root itself, so ids are the child names.
  auto specs = list_models_dir(t.path());
  ASSERT_TRUE(specs) << specs.error().to_string();
  std::vector<ModelSpec> want;
  for (const char* id : {"B", "a", "ab", "b", "e", "linked", "real"}) want.push_back({id, t.path() / id, true});
  EXPECT_EQ(*specs, want);
}

// Read errors carry the OS text and error number; the marker list appears only when the directory
// was readable but nothing qualified.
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

TEST(ListModelsDir, PathsKeepTheGivenForm) {
  TempDir t;
  t.file("m/tokenizer.json");
  // The empty last element adds a trailing separator, and the returned path keeps it.
  const fs::path given = t.path() / "." / "";
  auto specs = list_models_dir(given);
  ASSERT_TRUE(specs) << specs.error().to_string();
  ASSERT_EQ(specs->size(), 1u);
  EXPECT_EQ((*specs)[0].path, given / "m");
}

// All four files describe the same two models and must yield identical specs in file order, not
// sorted by id. Unknown keys are ignored, id whitespace is kept as written, eager defaults to
// true, and paths are not resolved. The extension matches whatever its case. JSON also accepts a
// positional form: the outer array holds the models list, and each model is [id, path, eager].
TEST(LoadModelsConfig, ReadsBothFormatsInFileOrder) {
  TempDir t;
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"models.toml",
       "version = 3\n[[models]]\nid = \"b\"\npath = \"dirs/b\"\ndescription = \"ignored\"\n"
       "[[models]]\nid = \" a \"\npath = \"/abs/a\"\neager = false\n"},
      {"inline.TOML",
       "models = [{ id = \"b\", path = \"dirs/b\" }, { id = \" a \", path = \"/abs/a\", eager = false }]\n"},
      {"models.Json",
       R"({"version": 3, "models": [{"id": "b", "path": "dirs/b", "note": [1, 2]},)"
       R"( {"id": " a ", "path": "/abs/a", "eager": false}]})"},
      {"arrays.json", R"([[["b", "dirs/b"], [" a ", "/abs/a", false]]])"},
  };
  const std::vector<ModelSpec> want = {{"b", "dirs/b", true}, {" a ", "/abs/a", false}};
  for (const Case& c : cases) {
    // t.file writes the text and returns its path, which is what gets loaded.
    auto specs = load_models_config(t.file(c.name, c.text));
    ASSERT_TRUE(specs) << c.name << ": " << specs.error().to_string();
    EXPECT_EQ(*specs, want) << c.name;
  }
}

// Syntax and type errors carry the parser's message and position. Entry checks then run entry by
// entry, reporting the index: in "order.json" the empty path of entry 0 is reported before the
// blank id of entry 1. In "dup.json", "A" and "a " do not clash with "a", so ids are compared
// exactly. "models.yaml" exists yet fails on its extension, and invalid UTF-8 fails at reading.
TEST(LoadModelsConfig, Failures) {
  TempDir t;
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // "{}" stands for the file's path
  } cases[] = {
      {"empty.json", R"({"models": []})", "models config must contain at least one entry"},
      {"empty.toml", "models = []", "models config must contain at least one entry"},
      {"nomodels.json", "{}", "invalid JSON in '{}': missing field `models` at line 1 column 2"},
      {"nomodels.toml", "x = 1", "invalid TOML in '{}': missing field `models`"},
      {"twice.json", R"({"models": [{"id": "a", "id": "b", "path": "p"}]})",
       "invalid JSON in '{}': duplicate field `id` at line 1 column 28"},
      {"twice.toml", "[[models]]\nid = \"a\"\nid = \"b\"\npath = \"p\"\n", ""},
      {"notext.toml", "[[models]]\nid = 3\npath = \"p\"\n",
       "invalid TOML in '{}': invalid type: integer `3`, expected a string at line 2 column 6"},
      {"nopath.toml", "[[models]]\nid = \"a\"\n", "invalid TOML in '{}': missing field `path` at line 1 column 1"},
      {"eager.toml", "[[models]]\nid = \"a\"\npath = \"p\"\neager = \"yes\"\n",
       "invalid TOML in '{}': invalid type: string \"yes\", expected a boolean at line 4 column 9"},
      {"table.toml", "[models]\nid = \"a\"\n",
       "invalid TOML in '{}': invalid type: map, expected a sequence at line 1 column 1"},
      {"blank.json", R"({"models": [{"id": "   ", "path": ""}]})",
       "models[0]: id must not be empty or whitespace-only"},
      {"tabs.toml", "[[models]]\nid = \"\\t\\u3000\"\npath = \"p\"\n",
       "models[0]: id must not be empty or whitespace-only"},
      {"nopath.json", R"({"models": [{"id": "a", "path": "a"}, {"id": "b", "path": "b"}, {"id": "c", "path": ""}]})",
       "models[2] (id='c'): path must not be empty"},
      {"order.json", R"({"models": [{"id": "a", "path": ""}, {"id": " ", "path": "b"}]})",
       "models[0] (id='a'): path must not be empty"},
      {"dup.json", R"({"models": [{"id": "a", "path": "1"}, {"id": "A", "path": "2"}, {"id": "a ", "path": "3"},)"
                   R"( {"id": "a", "path": "4"}]})",
       "duplicate model id: 'a'"},
      {"models.yaml", "models: []", "unsupported config file format '.yaml': expected '.toml' or '.json'"},
      {"models", "{}", "unsupported config file format '.': expected '.toml' or '.json'"},
      {"bad.json", "\xff", "failed to read config file '{}': stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    fs::path path = t.file(c.name, c.text);
    auto r = load_models_config(path);
    ASSERT_FALSE(r) << c.name;
    std::string want = c.message;
    // Only the first "{}" is replaced, which is enough because each message names the path at most
    // once.
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, path.string());
    // An empty expected message marks the repeated-key TOML case. Only the prefix and the line
    // number of that error are checked.
    if (c.message.empty()) {
      // toml++'s own wording for a key defined twice.
      EXPECT_TRUE(r.error().to_string().starts_with("invalid TOML in '" + path.string() + "': ")) << r.error().to_string();
      EXPECT_NE(r.error().to_string().find("line 3"), std::string::npos) << r.error().to_string();
    } else {
      EXPECT_EQ(r.error().to_string(), want) << c.name;
    }
  }
  // A missing file is unreadable whatever its extension.
  auto missing = load_models_config(t.path() / "missing.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "failed to read config file '" + (t.path() / "missing.yaml").string() +
                "': No such file or directory (os error 2)");
}

// Without an option, the id is the path's last non-empty component, so a trailing slash is
// ignored. When that component is missing, ".", ".." or not UTF-8, the id falls back to
// "sabrel-model". A given id wins even when empty, and the path is stored exactly as passed.
TEST(SingleModelSpec, IdFromOptionOrPath) {
  struct Case {
    const char* path;
    std::optional<std::string> model_id;
    const char* id;
  } cases[] = {
      {"/models/llama/", std::nullopt, "llama"},
      {"/models/llama", std::nullopt, "llama"},
      {"models/demo", std::nullopt, "demo"},
      {"/models/llama", "chosen", "chosen"},
      {"/", std::nullopt, "sabrel-model"},
      {"models/..", std::nullopt, "sabrel-model"},
      {".", std::nullopt, "sabrel-model"},
      {"/x/\xff", std::nullopt, "sabrel-model"},
      {"/", "", ""},
  };
  for (const Case& c : cases) {
    ModelSpec spec = single_model_spec(c.path, c.model_id);
    // Every case here expects eager to be true.
    EXPECT_EQ(spec, (ModelSpec{c.id, c.path, true})) << c.path;
  }
}

}  // namespace
