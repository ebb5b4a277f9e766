/*
 * Tests ModelTokenizer: loading from a tokenizer.json, resolving end-of-sequence ids, encoding,
 * decoding, streaming decode, and choosing a tokenizer per component. word_level_json writes a
 * minimal WordLevel tokenizer.json as text, so each test controls every id exactly. ModelDir gives
 * each test a temporary directory where generation_config.json and tokenizer_config.json may sit
 * beside that file. load reads those neighbour files to build the eos id list, and an unreadable
 * or malformed one fails the load. Successful results are unwrapped with ok, which aborts the
 * binary on an error, so a later step never runs without a tokenizer.
 */
#include "sabrel-ort/text/tokenizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/json/reader.h"
#include "sabrel-ort/tests/test_util.h"

namespace sabrel::ort {
namespace {

namespace fs = std::filesystem;
using testing::error_text;
using testing::ok;

// A WordLevel tokenizer.json whose vocabulary is `vocab` in id order; the
// tokens listed in `specials` are added special tokens, and "<s>" is put in
// front of every encoded text when present.
std::string word_level_json(const std::vector<std::string>& vocab, const std::vector<std::string>& specials) {
  // Ids are positions in vocab. For kVocab this makes "<unk>" 0, "<s>" 1 and "</s>" 2. Tokens are
  // pasted into the JSON without escaping.
  std::string v, added;
  for (size_t i = 0; i < vocab.size(); ++i) {
    v += (i ? "," : "") + ("\"" + vocab[i] + "\":" + std::to_string(i));
  }
  for (size_t i = 0; i < specials.size(); ++i) {
    // The special's id is found by its position in vocab, so each special must also be listed in
    // vocab.
    size_t id = std::find(vocab.begin(), vocab.end(), specials[i]) - vocab.begin();
    added += (i ? "," : "") + ("{\"id\":" + std::to_string(id) + ",\"content\":\"" + specials[i] +
                               "\",\"single_word\":false,\"lstrip\":false,\"rstrip\":false,"
                               "\"normalized\":false,\"special\":true}");
  }
  // When "<s>" is in the vocabulary, a TemplateProcessing post-processor puts its id before every
  // single sequence, which is why "hello world" encodes to 1, 4, 5. Without "<s>", post_processor
  // is null.
  bool bos = std::find(vocab.begin(), vocab.end(), "<s>") != vocab.end();
  std::string post = bos ? R"({"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"<s>","type_id":0}},)"
                           R"({"Sequence":{"id":"A","type_id":0}}],"pair":[],"special_tokens":{"<s>":{"id":"<s>","ids":[)" +
                               std::to_string(std::find(vocab.begin(), vocab.end(), "<s>") - vocab.begin()) +
                               R"(],"tokens":["<s>"]}}})"
                         : "null";
  // Text is split on whitespace, and "<unk>" is named the unknown token, so every vocabulary here
  // lists it.
  return R"({"version":"1.0","truncation":null,"padding":null,"added_tokens":[)" + added +
         R"(],"normalizer":null,"pre_tokenizer":{"type":"WhitespaceSplit"},"post_processor":)" + post +
         R"(,"decoder":null,"model":{"type":"WordLevel","unk_token":"<unk>","vocab":{)" + v + "}}}";
}

// Each instance is a new directory named by pid and a counter, removed with its contents on
// destruction. tokenizer() is the path passed to load, and the config files are written beside it.
class ModelDir {
 public:
  ModelDir() {
    path_ = fs::temp_directory_path() / ("sabrel_tok_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~ModelDir() { fs::remove_all(path_); }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
  }
  fs::path tokenizer() const { return path_ / "tokenizer.json"; }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Ids 0 to 7 follow this order. "</s>" 2, "<eos>" 3 and "[EOS]" 6 are the fallback eos names, and
// "stop" 7 is the word used by the tokenizer_config cases.
const std::vector<std::string> kVocab = {"<unk>", "<s>", "</s>", "<eos>", "hello", "world", "[EOS]", "stop"};

struct EosCase {
  const char* name;
  const char* generation_config;  // nullptr: no file
  const char* tokenizer_config;   // nullptr: no file
  std::vector<uint32_t> expected;
};

// eos_token_id from generation_config comes first, as an integer or nested arrays of integers, and
// a repeated id is kept once. eos_token from tokenizer_config, a string or an object's content, is
// then looked up in the vocabulary and appended if new. Only when both add nothing do the fallback
// names apply. Example: 2 from the first file and "stop" (7) from the second give {2, 7}.
TEST(ModelTokenizer, ResolvesEndOfSequenceIds) {
  // Only non-negative integers that fit in u32 count: 4294967296, one past the maximum, is
  // dropped, while 4294967295 is kept.
  const std::vector<EosCase> cases = {
      {"repeated ids once", R"({"eos_token_id": [2, 2, 3]})", nullptr, {2, 3}},
      {"nested arrays", R"({"eos_token_id": [[1], [2]]})", nullptr, {1, 2}},
      // A negative, fractional or quoted id adds nothing, so the fallback names apply.
      {"negative ignored", R"({"eos_token_id": -1})", nullptr, {2, 3, 6}},
      {"decimal point ignored", R"({"eos_token_id": 2.0})", nullptr, {2, 3, 6}},
      {"exponent ignored", R"({"eos_token_id": 2e0})", nullptr, {2, 3, 6}},
      {"string ignored", R"({"eos_token_id": "2"})", nullptr, {2, 3, 6}},
      {"beyond u32 ignored", R"({"eos_token_id": [4294967296, 4294967295]})", nullptr, {4294967295u}},
      {"not an object", R"([7])", nullptr, {2, 3, 6}},
      {"both files in order", R"({"eos_token_id": 2})", R"({"eos_token": "stop"})", {2, 7}},
      {"same id once", R"({"eos_token_id": 7})", R"({"eos_token": "stop"})", {7}},
      {"eos token object", nullptr, R"({"eos_token": {"content": "<eos>", "lstrip": false, "special": true}})", {3}},
      {"unknown eos token adds nothing", nullptr, R"({"eos_token": "missing"})", {2, 3, 6}},
      {"eos token of another shape", nullptr, R"({"eos_token": 5})", {2, 3, 6}},
      {"fallback names, every one present", nullptr, nullptr, {2, 3, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelDir dir;
    // Every case uses the same vocabulary with "<s>" and "</s>" as special tokens; only the two
    // config files vary.
    dir.write("tokenizer.json", word_level_json(kVocab, {"<s>", "</s>"}));
    if (c.generation_config) dir.write("generation_config.json", c.generation_config);
    if (c.tokenizer_config) dir.write("tokenizer_config.json", c.tokenizer_config);
    ModelTokenizer t = ok(ModelTokenizer::load(dir.tokenizer()));
    EXPECT_EQ(t.eos_token_ids(), c.expected);
  }
}

// Fallback names keep their own order, not id order: "</s>" at id 3 comes before "<eos>" at id 1,
// and the absent "[EOS]" is skipped. When no name is present the list is empty rather than an
// error.
TEST(ModelTokenizer, FallbackNamesInTheirOrderAndAnEmptyList) {
  ModelDir dir;
  dir.write("tokenizer.json", word_level_json({"<unk>", "<eos>", "x", "</s>"}, {}));
  EXPECT_EQ(ok(ModelTokenizer::load(dir.tokenizer())).eos_token_ids(), (std::vector<uint32_t>{3, 1}));

  ModelDir none;
  none.write("tokenizer.json", word_level_json({"<unk>", "x"}, {}));
  EXPECT_TRUE(ok(ModelTokenizer::load(none.tokenizer())).eos_token_ids().empty());
}

TEST(ModelTokenizer, ConfigurationFileErrors) {
  {
    ModelDir dir;
    dir.write("tokenizer.json", word_level_json(kVocab, {}));
    // Only generation_config is broken, yet the whole load fails. The message names that file and
    // ends with the parser's own message for the same text.
    dir.write("generation_config.json", "{\"eos_token_id\": 2,");
    dir.write("tokenizer_config.json", R"({"eos_token": "stop"})");
    auto t = ModelTokenizer::load(dir.tokenizer());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), OrtError::Kind::InvalidArgument);
    EXPECT_EQ(t.error().message(), "invalid JSON in " + (dir.path() / "generation_config.json").string() + ": " +
                                       json::parse("{\"eos_token_id\": 2,").error().to_string());
  }
  {
    ModelDir dir;
    dir.write("tokenizer.json", word_level_json(kVocab, {}));
    // The \xff byte inside a JSON string is not UTF-8, so reading the file fails as an Io error
    // rather than a JSON one.
    dir.write("tokenizer_config.json", "{\"eos_token\": \"\xff\"}");
    auto t = ModelTokenizer::load(dir.tokenizer());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), OrtError::Kind::Io);
  }
  {
    // A directory where a file is expected is skipped.
    ModelDir dir;
    dir.write("tokenizer.json", word_level_json(kVocab, {}));
    fs::create_directory(dir.path() / "generation_config.json");
    // The result is the fallback list 2, 3, 6, the same as with no file at all.
    EXPECT_EQ(ok(ModelTokenizer::load(dir.tokenizer())).eos_token_ids(), (std::vector<uint32_t>{2, 3, 6}));
  }
}

// Both failures are reported with kind Tokenizer and keep the underlying message: the OS error
// text for the missing file and the unknown model type.
TEST(ModelTokenizer, TokenizerLoadFailuresNameTheProblem) {
  ModelDir dir;
  auto missing = ModelTokenizer::load(dir.tokenizer());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), OrtError::Kind::Tokenizer);
  EXPECT_NE(missing.error().message().find("No such file or directory (os error 2)"), std::string::npos)
      << error_text(missing);

  dir.write("tokenizer.json", R"({"model":{"type":"Mystery","vocab":{}}})");
  auto unknown = ModelTokenizer::load(dir.tokenizer());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), OrtError::Kind::Tokenizer);
  EXPECT_NE(unknown.error().message().find("unknown type \"Mystery\""), std::string::npos) << error_text(unknown);
}

TEST(ModelTokenizer, EncodesWithSpecialTokensAndDecodesWithoutThem) {
  ModelDir dir;
  dir.write("tokenizer.json", word_level_json(kVocab, {"<s>", "</s>"}));
  ModelTokenizer t = ok(ModelTokenizer::load(dir.tokenizer()));
  // "<s>" is prepended by the post-processor. Decoding drops special tokens, so "<s>" and "</s>"
  // vanish, and a list of only specials decodes to "".
  EXPECT_EQ(ok(t.encode("hello world")), (std::vector<uint32_t>{1, 4, 5}));
  EXPECT_EQ(ok(t.decode(std::vector<uint32_t>{1, 4, 2, 5})), "hello world");
  EXPECT_EQ(ok(t.decode(std::vector<uint32_t>{1, 2, 2})), "");
  EXPECT_EQ(t.token_to_id("</s>"), 2u);
  EXPECT_EQ(t.token_to_id("world"), 5u);
  // Lookup is exact: "World" differs in case and has no id.
  EXPECT_EQ(t.token_to_id("World"), std::nullopt);

  TokenStream stream = t.stream();
  std::string text;
  // Feeding the same ids one at a time and adding what finish flushes gives the same string as
  // decode.
  for (uint32_t id : {1u, 4u, 2u, 5u}) text += ok(stream.step(id));
  text += ok(stream.finish());
  EXPECT_EQ(text, "hello world");

  // "\xff" is not valid UTF-8, so encoding fails with kind Tokenizer.
  auto bad = t.encode("\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), OrtError::Kind::Tokenizer);
}

TEST(ModelTokenizer, ComponentTokenizerLookup) {
  ModelDir dir;
  dir.write("tokenizer.json", word_level_json(kVocab, {}));
  // Two tokenizers loaded separately from the same file, so the pointer comparisons below tell
  // them apart by identity.
  auto shared = std::make_shared<const ModelTokenizer>(ok(ModelTokenizer::load(dir.tokenizer())));
  auto own = std::make_shared<const ModelTokenizer>(ok(ModelTokenizer::load(dir.tokenizer())));
  ComponentTokenizers by_name{{"text_decoder", own}};
  // A component's own tokenizer is found only by exact name. Any other name gets the shared one,
  // which is returned even when it is null.
  EXPECT_EQ(tokenizer_for_component(by_name, shared, "text_decoder"), own);
  EXPECT_EQ(tokenizer_for_component(by_name, shared, "Text_decoder"), shared);
  EXPECT_EQ(tokenizer_for_component(by_name, nullptr, "vision"), nullptr);
}

}  // namespace
}  // namespace sabrel::ort
