// Model directory look-ups over directories built here: the decoder search
// with its candidates, twins and links, the metadata file order, and
// component names from configuration that must stay inside the directory.
#include "sabrel-genai-config/model_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "inference-metadata/tests/temp_dir.h"

namespace sabrel::genai {
namespace {

using sabrel::testing::TempDir;
namespace fs = std::filesystem;

// One entry of a directory under test.
struct Entry {
  // Each kind maps to one way build creates the entry. Link and Fifo give names that exist but are
  // not regular files.
  enum Kind { File, Dir, Link, Fifo } kind;
  std::string name;
  std::string target = {};  // Link: where it points, relative to the link
};

// Brace initialization leaves target empty for every kind except Link.
Entry file(std::string name) { return {Entry::File, std::move(name)}; }
Entry dir(std::string name) { return {Entry::Dir, std::move(name)}; }
Entry link(std::string name, std::string target) { return {Entry::Link, std::move(name), std::move(target)}; }
Entry fifo(std::string name) { return {Entry::Fifo, std::move(name)}; }

// Creates entries in list order with paths relative to the directory. A folder must therefore be
// listed before anything inside it, as dir("sub") comes before file("sub/x.onnx").
void build(const TempDir& d, const std::vector<Entry>& entries) {
  for (const auto& e : entries) {
    switch (e.kind) {
      case Entry::File: d.write(e.name, "onnx bytes"); break;
      case Entry::Dir: d.mkdir(e.name); break;
      case Entry::Link: d.symlink(e.target, e.name); break;
      // mkfifo makes a named pipe with owner read and write: an entry that is neither a regular
      // file, a directory nor a link.
      case Entry::Fifo: ASSERT_EQ(::mkfifo((d / e.name).c_str(), 0600), 0) << e.name; break;
    }
  }
}

// The result of a look-up as one text: the chosen file's name relative to
// the directory, or the error's display text with the directory written
// as {dir}.
std::string outcome(const TempDir& d, const ort::OrtResult<fs::path>& r) {
  // A chosen file is shown relative to the directory, so the expected texts need not know the
  // temporary path.
  if (r) return fs::path(*r).lexically_relative(d.path()).native();
  std::string text = r.error().to_string();
  const std::string& root = d.path().native();
  // Every occurrence is replaced, with each search restarting from the beginning. The loop ends
  // because "{dir}" does not contain the root path.
  for (size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "{dir}");
  return text;
}

TEST(FindDecoderModel, SearchOrderCandidatesAndTwins) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string expected;
  };
  // The not-found text is shared by every case that leaves no candidate.
  const std::string none = "IO error: no .onnx model found in {dir}";
  const Case cases[] = {
      {"decoder.onnx wins over any other graph", {file("a.onnx"), file("decoder.onnx"), file("z.onnx")}, "decoder.onnx"},
      {"then decoder.onnx.textproto", {file("other.onnx"), file("decoder.onnx.textproto")}, "decoder.onnx.textproto"},
      {"binary before text form", {file("decoder.onnx.textproto"), file("decoder.onnx")}, "decoder.onnx"},
      {"the fixed names are exact", {file("Decoder.onnx"), file("x.onnx")},
       R"(Invalid argument: multiple .onnx files found in {dir}; expected decoder.onnx or exactly one .onnx file: )"
       R"(["{dir}/Decoder.onnx", "{dir}/x.onnx"])"},
      {"the one ONNX file", {file("model.onnx"), file("tokenizer.json"), file("README")}, "model.onnx"},
      {"extension case is ignored", {file("MODEL.ONNX")}, "MODEL.ONNX"},
      {"text form alone", {file("Model.ONNX.TextProto")}, "Model.ONNX.TextProto"},
      {"a text twin counts once", {file("a.onnx.textproto"), file("a.onnx")}, "a.onnx"},
      {"twins match exactly", {file("x.ONNX"), file("x.ONNX.textproto")}, "x.ONNX"},
      {"differently cased names are no twins", {file("x.ONNX"), file("x.onnx.textproto")},
       R"(Invalid argument: multiple .onnx files found in {dir}; expected decoder.onnx or exactly one .onnx file: )"
       R"(["{dir}/x.ONNX", "{dir}/x.onnx.textproto"])"},
      {"several candidates in byte order", {file("b.onnx.textproto"), file("a.onnx"), file("C.onnx")},
       R"(Invalid argument: multiple .onnx files found in {dir}; expected decoder.onnx or exactly one .onnx file: )"
       R"(["{dir}/C.onnx", "{dir}/a.onnx", "{dir}/b.onnx.textproto"])"},
      {"empty directory", {}, none},
      {"textproto without onnx before it", {file("model.textproto")}, none},
      {"a name that is only an extension", {file(".onnx"), file(".onnx.textproto")}, none},
      {"an ending dot is an empty extension", {file("model.onnx.")}, none},
      {"a folder named decoder.onnx is no file", {dir("decoder.onnx"), dir("decoder.onnx.textproto")}, none},
      {"a folder named decoder.onnx beside one graph", {dir("decoder.onnx"), file("m.onnx")}, "m.onnx"},
      {"subdirectories are not searched", {dir("sub"), file("sub/x.onnx"), dir("y.onnx")}, none},
      {"a link to a graph is a candidate", {dir("blobs"), file("blobs/abc123"), link("model.onnx", "blobs/abc123")},
       "model.onnx"},
      {"a link named decoder.onnx is followed", {file("blob"), link("decoder.onnx", "blob"), file("x.onnx")},
       "decoder.onnx"},
      {"a broken decoder.onnx link is passed over", {link("decoder.onnx", "gone"), file("x.onnx")}, "x.onnx"},
      {"broken links are no candidates", {link("broken.onnx", "nowhere.onnx"), file("m.onnx")}, "m.onnx"},
      {"only broken links", {link("broken.onnx", "nowhere.onnx")}, none},
      {"a link loop is no candidate", {link("loop.onnx", "loop.onnx"), file("m.onnx")}, "m.onnx"},
      {"a link to a folder is no candidate", {dir("d"), link("d.onnx", "d")}, none},
      {"a pipe is no candidate", {fifo("pipe.onnx"), file("m.onnx")}, "m.onnx"},
      {"a non-UTF-8 name is found", {file("\xff\xfe.onnx")}, "\xff\xfe.onnx"},
      {"and escaped in the list of candidates", {file("\xff.onnx"), file("a.onnx")},
       R"(Invalid argument: multiple .onnx files found in {dir}; expected decoder.onnx or exactly one .onnx file: )"
       R"(["{dir}/a.onnx", "{dir}/\xff.onnx"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh directory, so entries of one case never reach the next.
    TempDir d;
    build(d, c.entries);
    EXPECT_EQ(outcome(d, find_decoder_model(d.path())), c.expected);
  }
}

// A directory that cannot be listed gives the system's error text, with NotFound as the kind for a
// missing path.
TEST(FindDecoderModel, DirectoryThatCannotBeListed) {
  TempDir d;
  auto missing = find_decoder_model(d / "absent");
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().io_error());
  EXPECT_EQ(missing.error().io_error()->kind(), ort::IoError::Kind::NotFound);
  EXPECT_EQ(missing.error().to_string(), "IO error: No such file or directory (os error 2)");

  // d.write returns the path of the written file, so a regular file is passed where a directory is
  // expected.
  auto not_a_dir = find_decoder_model(d.write("plain.txt"));
  ASSERT_FALSE(not_a_dir);
  EXPECT_EQ(not_a_dir.error().to_string(), "IO error: Not a directory (os error 20)");

  // No candidate is a "not found" error too, with the directory as text.
  const auto odd = d.mkdir("caf\xe9-model");
  // The byte 0xE9 in the directory name is not valid UTF-8 by itself and appears in the error text
  // as U+FFFD.
  auto empty = find_decoder_model(odd);
  ASSERT_FALSE(empty);
  ASSERT_TRUE(empty.error().io_error());
  EXPECT_EQ(empty.error().io_error()->kind(), ort::IoError::Kind::NotFound);
  EXPECT_EQ(empty.error().to_string(), "IO error: no .onnx model found in " + d.path().native() + "/caf\uFFFD-model");
}

TEST(FindDecoderModel, DirectoryOfJunk) {
  TempDir d;
  // Only three entries survive. The folders, the pipe, the self-loop, the link to the parent and
  // the dangling link do not resolve to regular files, and "\x01\x7f.txt" and the 255-character
  // name lack the extension. The survivors are listed by byte order ('.' before 'n' before 't'),
  // with newline and tab written as escapes.
  build(d, {dir(".onnx"), dir("x.onnx.textproto"), fifo("f.onnx"), link("self.onnx", "self.onnx"),
            link("up.onnx", ".."), link("dangling.onnx.textproto", "a/b/c"), file("..onnx"), file("name\nwith.onnx"),
            file("\x01\x7f.txt"), file(std::string(255, 'x')), file("tab\t.ONNX.textproto")});
  // "..onnx" is stem "." with extension "onnx": a candidate like any other.
  EXPECT_EQ(outcome(d, find_decoder_model(d.path())),
            "Invalid argument: multiple .onnx files found in {dir}; expected decoder.onnx or exactly one .onnx file: "
            R"(["{dir}/..onnx", "{dir}/name\nwith.onnx", "{dir}/tab\t.ONNX.textproto"])");
}

// A name qualifies when it names an existing regular file and its last extension is onnx, or its
// last two are onnx.textproto, in any case. As the cases show, ".onnx" counts as having no
// extension, and "m.onnx." ends in an empty one.
TEST(IsOnnxModelPath, ExtensionRules) {
  TempDir d;
  struct Case {
    const char* name;
    bool expected;
  };
  const Case cases[] = {
      {"m.onnx", true},       {"m.Onnx", true},         {"m.onnx.textproto", true}, {"m.ONNX.TEXTPROTO", true},
      {"a.b.onnx", true},     {"..onnx", true},         {".onnx", false},           {".onnx.textproto", false},
      {"m.textproto", false}, {"m.onnx.txt", false},    {"m.onnx.", false},         {"onnx", false},
      {"m.onnxx", false},     {"m.pb.textproto", false}, {"m.onnx.textproto.bak", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_onnx_model_path(d.write(c.name)), c.expected) << c.name;
  }
  // A folder and a missing path are refused despite matching names, so the path is checked on disk
  // and not by name alone.
  d.mkdir("folder.onnx");
  EXPECT_FALSE(is_onnx_model_path(d / "folder.onnx"));
  EXPECT_FALSE(is_onnx_model_path(d / "missing.onnx"));
}

// find_inference_metadata tries inference_metadata.yaml, .yml and .json in that order. It returns
// the first that is a regular file after following links, and names must match exactly, case
// included.
TEST(FindInferenceMetadata, FirstRegularFileInOrder) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* expected;  // nullptr: none
  };
  const Case cases[] = {
      {"YAML before JSON", {file("inference_metadata.json"), file("inference_metadata.yaml")}, "inference_metadata.yaml"},
      {"yml before JSON", {file("inference_metadata.json"), file("inference_metadata.yml")}, "inference_metadata.yml"},
      {"JSON alone", {file("inference_metadata.json")}, "inference_metadata.json"},
      {"folders are skipped", {dir("inference_metadata.yaml"), file("inference_metadata.json")},
       "inference_metadata.json"},
      {"broken links are skipped", {link("inference_metadata.yaml", "gone"), file("inference_metadata.yml")},
       "inference_metadata.yml"},
      {"links are followed", {file("meta"), link("inference_metadata.json", "meta")}, "inference_metadata.json"},
      {"names are exact", {file("Inference_Metadata.yaml"), file("inference_metadata.YAML"), file("metadata.json")},
       nullptr},
      {"none", {file("genai_config.json")}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    build(d, c.entries);
    auto found = find_inference_metadata(d.path());
    if (c.expected) {
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, d / c.expected);
    } else {
      // gtest streams the message only when the check fails, which is when a path was found, so
      // *found is read only while it holds a value.
      EXPECT_FALSE(found) << *found;
    }
  }
  TempDir d;
  // The content is never parsed, so an invalid YAML file is still returned. A directory that does
  // not exist yields no result rather than an error.
  d.write("inference_metadata.yaml", "{[ not yaml");
  EXPECT_EQ(find_inference_metadata(d.path()), d / "inference_metadata.yaml") << "the file is not opened";
  EXPECT_FALSE(find_inference_metadata(d / "absent"));
}

TEST(ResolveModelFile, RelativeNamesOfRegularFilesOnly) {
  TempDir d;
  // "..x.onnx" is a file name beginning with two dots, showing that only whole '..' components are
  // refused.
  build(d, {file("x.onnx"), dir("sub"), file("sub/x.onnx"), file("..x.onnx"), link("broken.onnx", "gone"),
            dir("sub/deeper")});
  // The link points to an absolute path in another directory. It is accepted because only the
  // written name is checked, not where a link leads.
  TempDir outside;
  const auto elsewhere = outside.write("shared.onnx");
  d.symlink(elsewhere.native(), "linked.onnx");

  struct Case {
    std::string file;
    std::string expected;
  };
  // The label given as the third argument opens the refusal text. Any '..' component is refused
  // even when the path would stay inside, and so is any absolute name, including one inside the
  // directory. Names that reach no regular file give not-found instead: a folder, the empty name,
  // a broken link, or a file with a trailing slash.
  const std::string escape = "Invalid argument: pipeline model path must be relative to the model directory without '..': ";
  const Case cases[] = {
      {"x.onnx", "x.onnx"},
      {"./x.onnx", "x.onnx"},
      {"sub/x.onnx", "sub/x.onnx"},
      {"sub//x.onnx", "sub/x.onnx"},
      {"sub/./x.onnx", "sub/x.onnx"},
      {"..x.onnx", "..x.onnx"},
      // A link the package itself holds is the package's own choice.
      {"linked.onnx", "linked.onnx"},
      {"sub/../x.onnx", escape + "sub/../x.onnx"},
      {"../x.onnx", escape + "../x.onnx"},
      {"..", escape + ".."},
      {"sub/..", escape + "sub/.."},
      {"/etc/passwd", escape + "/etc/passwd"},
      {"//x.onnx", escape + "//x.onnx"},
      {d.path().native() + "/x.onnx", escape + "{dir}/x.onnx"},
      {"missing.onnx", "IO error: pipeline model file not found: {dir}/missing.onnx"},
      {"sub", "IO error: pipeline model file not found: {dir}/sub"},
      {"sub/deeper/", "IO error: pipeline model file not found: {dir}/sub/deeper/"},
      {"", "IO error: pipeline model file not found: {dir}/"},
      {"broken.onnx", "IO error: pipeline model file not found: {dir}/broken.onnx"},
      {"x.onnx/", "IO error: pipeline model file not found: {dir}/x.onnx/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = resolve_model_file(d.path(), c.file, "pipeline model");
    if (r) {
      // The normalized relative form is compared here. The next check shows the returned path is d
      // / name without normalization, so "sub//x.onnx" comes back with its double slash.
      EXPECT_EQ(fs::path(*r).lexically_normal().lexically_relative(d.path()).native(), c.expected);
      EXPECT_EQ(*r, d / c.file) << "the name is joined as written";
    } else {
      EXPECT_EQ(outcome(d, r), c.expected);
      // Where an IoError is attached, as for the not-found texts, its kind must be NotFound.
      if (r.error().io_error()) {
        EXPECT_EQ(r.error().io_error()->kind(), ort::IoError::Kind::NotFound);
      }
    }
  }

  // A NUL would end the name early at the system and select another file.
  auto nul = resolve_model_file(d.path(), std::string("x.onnx\0.bak", 11), "component tokenizer");
  // The string is built with length 11, keeping the NUL and ".bak". Since x.onnx exists, a refusal
  // shows the name was not cut at the NUL.
  ASSERT_FALSE(nul);
  ASSERT_TRUE(nul.error().io_error());
  EXPECT_EQ(nul.error().io_error()->kind(), ort::IoError::Kind::NotFound);
}

}  // namespace
}  // namespace sabrel::genai
