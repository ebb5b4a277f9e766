// Loading metadata files by extension, the pipeline section, the capability
// check, and the display forms of the load error.
#include "inference-metadata/loader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "inference-metadata/tests/temp_dir.h"
#include "lib/base/error.h"

namespace sabrel::metadata {
namespace {

using sabrel::testing::TempDir;

// The display text of a load, or "" when it succeeds.
std::string load_error(const std::filesystem::path& path) {
  // Both helpers prefix the reader's message with "Parse error: " so their output can be compared
  // with the loader's display text.
  auto r = load_inference_metadata(path);
  return r ? std::string() : r.error().to_string();
}

// The message the JSON reader gives for `text` on its own. It also fails the test if the reader
// accepts the text.
std::string json_parse_error(std::string_view text) {
  auto r = InferenceMetadata::deserialize_from_json(text);
  EXPECT_FALSE(r) << "the JSON reader accepts: " << text;
  return r ? std::string() : "Parse error: " + r.error().to_string();
}

constexpr std::string_view kJson = R"({"schema_version": "1", "required_capabilities": ["kv_cache"]})";

// The name list covers a bare name, a name starting with a dot, a trailing dot, an upper-case
// extension and an unrelated extension.
TEST(LoadInferenceMetadata, JsonDocumentsUnderEveryName) {
  // A JSON document is read whatever the name says: by the JSON reader when
  // the name says JSON, and through the fallback when it says nothing.
  for (const char* name : {"m.json", "m", ".json", "m.", "model.JSON", "m.txt"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    auto r = load_inference_metadata(dir.write(name, kJson));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->schema_version, "1");
    EXPECT_EQ(r->required_capabilities, std::vector<std::string>{"kv_cache"});
  }
}

TEST(LoadInferenceMetadata, ParseFailuresCarryTheJsonReadersMessage) {
  struct Case {
    const char* name;
    std::string_view text;
  };
  // Where the JSON reader has the last word, its message is the one shown.
  const Case cases[] = {
      {"m.json", "schema_version: \"1\"\n"},  // YAML in a .json file: the YAML reader is not tried
      {"m.json", R"({"schema_version": "1"} {})"},
      {"m.json", ""},
      {"m", "{["},
      {".json", "{["},
      {"m.", "{["},
      {"model.YAML", "{["},
      {"m.json", R"({"required_capabilities": "kv_cache"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + std::string(c.text));
    TempDir dir;
    EXPECT_EQ(load_error(dir.write(c.name, c.text)), json_parse_error(c.text));
  }
  TempDir dir;
  // The column points at the `x`: `[]` and a space take columns 1 to 3.
  EXPECT_EQ(load_error(dir.write("m.json", "[] x")), "Parse error: trailing characters at line 1 column 4");
}

TEST(LoadInferenceMetadata, HugeValuesAreQuotedByAPrefix) {
  // A 20 MB scalar, or a text file linked in the metadata's place, must not
  // come back whole in the message.
  const std::string huge(20 << 20, 'v');
  // The message quotes the first 64 characters and then the full length: 20 << 20 is 20971520
  // bytes.
  const std::string shown = "\"" + std::string(64, 'v') + "\"... (20971520 bytes)";
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // Column 20971566 is the closing quote. The text before the value takes 45 characters, then come
  // 20971520 `v`s, and the quote follows. In the YAML case, `    rewind_safe: ` is 17 characters,
  // so the value starts at column 18.
  const Case cases[] = {
      {"m.yaml", huge, "Parse error: invalid type: string " + shown + ", expected struct InferenceMetadata"},
      {"m.yaml", "kv_cache:\n  operations:\n    rewind_safe: " + huge + "\n",
       "Parse error: kv_cache.operations.rewind_safe: invalid type: string " + shown +
           ", expected a boolean at line 3 column 18"},
      {"m.json", R"({"kv_cache": {"operations": {"rewind_safe": ")" + huge + "\"}}}",
       "Parse error: invalid type: string " + shown + ", expected a boolean at line 1 column 20971566"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    EXPECT_EQ(load_error(dir.write(c.name, c.text)), c.message) << c.name;
  }
}

TEST(LoadInferenceMetadata, DeepNestingIsRefusedEvenWhereNothingReads) {
  // 100,000 levels under a key no reader looks at: refused at the level past
  // the limit, without building the rest.
  const size_t depth = 100'000;
  TempDir dir;
  const auto path =
      dir.write("m.yaml", "schema_version: '1'\nunread: " + std::string(depth, '[') + std::string(depth, ']') + "\n");
  // Column 136 is the 8 characters of `unread: ` plus 128 brackets. The load stops at the 128th
  // `[`, long before the 100,000th.
  EXPECT_EQ(load_error(path), "Parse error: recursion limit exceeded at line 2 column 136");
}

// Like `json_parse_error`, but for the YAML reader alone.
std::string yaml_parse_error(std::string_view text) {
  auto r = InferenceMetadata::from_yaml_str(text);
  EXPECT_FALSE(r) << "the YAML reader accepts: " << text;
  return r ? std::string() : "Parse error: " + r.error().to_string();
}

constexpr std::string_view kYaml = "schema_version: '2'\nrequired_capabilities: [kv_cache, prefix_cache]\n";

TEST(LoadInferenceMetadata, ReadersChosenByExtension) {
  // YAML is read under every name but a .json one; the YAML reader's own
  // complaint is shown only where it is the one reader.
  for (const char* name : {"m.yaml", "m.yml", "m", ".json", "m.", "model.YAML", "m.Yml", "m.txt"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    auto r = load_inference_metadata(dir.write(name, kYaml));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->schema_version, "2");
    EXPECT_EQ(r->required_capabilities, (std::vector<std::string>{"kv_cache", "prefix_cache"}));
  }
  struct Case {
    const char* name;
    std::string_view text;
    bool yaml_only;
  };
  // A second YAML document, or two JSON objects in a `.yml` file, are refused by the YAML reader.
  // `m.yaml.bak` and `m.YML` are not YAML-only names, so on failure the JSON reader's message is
  // the one shown.
  const Case failures[] = {
      {"m.yaml", "{[", true},
      {"m.yaml", "schema_version: '1'\n---\nschema_version: '2'\n", true},
      {"m.yml", R"({"schema_version": "1"} {})", true},
      {"m.yaml.bak", "{[", false},
      {"m.YML", "schema_version: [1\n", false},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(std::string(c.name) + ": " + std::string(c.text));
    TempDir dir;
    EXPECT_EQ(load_error(dir.write(c.name, c.text)), c.yaml_only ? yaml_parse_error(c.text) : json_parse_error(c.text));
  }
}

TEST(LoadInferenceMetadata, EmptyFile) {
  // The JSON reader wants a value; the YAML reader reads a text holding no
  // document as a record with every section absent.
  TempDir dir;
  EXPECT_EQ(load_error(dir.write("m.json", "")), "Parse error: EOF while parsing a value at line 1 column 0");
  // Every non-`.json` name, `.toml` included, reaches the YAML reader. An empty text there reads
  // as a default record.
  for (const char* name : {"m.yaml", "m.yml", "m", "m.toml"}) {
    auto r = load_inference_metadata(dir.write(name, ""));
    ASSERT_TRUE(r) << name << ": " << r.error().to_string();
    EXPECT_EQ(*r, InferenceMetadata{}) << name;
  }
}

TEST(LoadInferenceMetadata, ReadFailuresAreIoErrors) {
  TempDir dir;
  dir.mkdir("folder.json");
  dir.symlink("missing.json", "dangling.json");
  // A dangling link reports the missing target, and a directory reports `Is a directory`. Both
  // come back as IO errors.
  EXPECT_EQ(load_error(dir / "absent.yaml"), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(load_error(dir / "dangling.json"), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(load_error(dir / "folder.json"), "IO error: Is a directory (os error 21)");
  // Not UTF-8: refused before any reader looks at it, whatever the name.
  for (const char* name : {"bad.json", "bad.yaml", "bad"}) {
    auto r = load_inference_metadata(dir.write(name, "{\"schema_version\": \"\xff\"}"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), MetadataLoadError::Kind::Io);
    EXPECT_EQ(r.error().to_string(), "IO error: stream did not contain valid UTF-8");
  }
}

// Three outcomes. A load error comes back unchanged. A missing section is a parse error. A section
// that fails validation lists every violation in one parse error, in the order found.
TEST(LoadPipelineSpec, ValidatedSectionOrParseError) {
  TempDir dir;
  auto missing = load_pipeline_spec(dir / "inference_metadata.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), load_inference_metadata(dir / "inference_metadata.json").error())
      << "a load error comes back unchanged";
  EXPECT_EQ(missing.error().kind(), MetadataLoadError::Kind::Io);

  auto none = load_pipeline_spec(dir.write("plain.json", kJson));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "Parse error: metadata has no pipeline section");

  auto invalid = load_pipeline_spec(dir.write("bad.json", R"({"pipeline": {
      "models": {"d": {"filename": "d.onnx", "type": ""}},
      "strategy": {"kind": "autoregressive", "decoder": "x"}}})"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), MetadataLoadError::Kind::Parse);
  EXPECT_EQ(invalid.error().to_string(),
            R"(Parse error: invalid pipeline spec: ["pipeline model d must declare a type", )"
            R"("strategy.decoder references unknown component: x"])");

  const auto good = dir.write("good.json", R"({"schema_version": "1", "pipeline": {
      "models": {"d": {"filename": "d.onnx", "type": "decoder"}},
      "strategy": {"kind": "autoregressive", "decoder": "d"}}})");
  auto spec = load_pipeline_spec(good);
  ASSERT_TRUE(spec) << spec.error().to_string();
  // A valid section is exactly the pipeline the plain loader returns.
  EXPECT_EQ(*spec, *load_inference_metadata(good)->pipeline);
}

TEST(Capabilities, UnsupportedOnesInOrderWithRepeats) {
  EXPECT_EQ(supported_capabilities(), (std::vector<std::string>{"kv_cache", "grouped_query_attention",
                                                                 "multi_head_attention", "prefix_cache",
                                                                 "continuous_batching"}));
  struct Case {
    std::vector<std::string> required;
    std::vector<std::string> supported;
    std::optional<std::vector<std::string>> expected;
  };
  const std::vector<std::string> none;
  // Matching is exact: case and surrounding spaces count. The unsupported names come back in their
  // given order with repeats kept. Nothing comes back when every required name is supported,
  // including when none is required and the supported list is empty.
  const Case cases[] = {
      {{}, none, std::nullopt},
      {{}, supported_capabilities(), std::nullopt},
      {{"kv_cache", "prefix_cache", "continuous_batching"}, supported_capabilities(), std::nullopt},
      {{"kv_cache", "KV_CACHE", "sliding_window", "sliding_window"},
       supported_capabilities(),
       std::vector<std::string>{"KV_CACHE", "sliding_window", "sliding_window"}},
      {{" kv_cache", "kv_cache"}, supported_capabilities(), std::vector<std::string>{" kv_cache"}},
      {{"kv_cache", "prefix_cache"}, none, std::vector<std::string>{"kv_cache", "prefix_cache"}},
  };
  for (const auto& c : cases) {
    InferenceMetadata m;
    m.required_capabilities = c.required;
    EXPECT_EQ(m.unsupported_capabilities(c.supported), c.expected);
  }
}

// The display forms are meant for people, and the debug forms name the variant. For an OS error,
// the debug form holds the raw code and its message. `context` puts its text and ": " before the
// display form.
TEST(MetadataLoadError, DisplayAndDebugForms) {
  const auto enoent = MetadataLoadError::io(std::error_code(ENOENT, std::system_category()));
  const auto utf8 = MetadataLoadError::io_custom("stream did not contain valid UTF-8");
  const auto parse = MetadataLoadError::parse("EOF while parsing a value at line 1 column 0");
  const auto unsupported = MetadataLoadError::unsupported({"kv_cache", "a\"b"});
  const auto empty = MetadataLoadError::unsupported({});
  EXPECT_EQ(enoent.to_string(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(utf8.to_string(), "IO error: stream did not contain valid UTF-8");
  EXPECT_EQ(parse.to_string(), "Parse error: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(unsupported.to_string(), R"(Unsupported capabilities: ["kv_cache", "a\"b"])");
  EXPECT_EQ(empty.to_string(), "Unsupported capabilities: []");
  EXPECT_EQ(enoent.debug_string(), R"(Io(Os { code: 2, message: "No such file or directory" }))");
  EXPECT_EQ(utf8.debug_string(), R"(Io(Custom { error: "stream did not contain valid UTF-8" }))");
  EXPECT_EQ(parse.debug_string(), R"(Parse("EOF while parsing a value at line 1 column 0"))");
  EXPECT_EQ(unsupported.debug_string(), R"(Unsupported(["kv_cache", "a\"b"]))");
  EXPECT_EQ(base::Error(unsupported).context("cannot load model").to_string(),
            R"(cannot load model: Unsupported capabilities: ["kv_cache", "a\"b"])");
}

}  // namespace
}  // namespace sabrel::metadata
