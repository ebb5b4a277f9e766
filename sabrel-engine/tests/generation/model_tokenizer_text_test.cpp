#include "sabrel-engine/generation/model_tokenizer_text.h"

#include <gtest/gtest.h>

#include <fstream>

#include "sabrel-engine/generation/loop.h"
#include "sabrel-engine/logits/chain.h"
#include "sabrel-engine/logits/json_mode.h"
#include "sabrel-engine/tests/fake_engine.h"

namespace sabrel::engine {
namespace {

// The demo model's byte-level BPE tokenizer: 350 model ids, then the special
// tokens <|system|>, <|user|>, <|assistant|> and <|end|> (350-353).
std::shared_ptr<const ort::ModelTokenizer> demo_tokenizer() {
  auto t = ort::ModelTokenizer::load(SABREL_FIXTURE_DIR "/demo/tokenizer.json");
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().to_string());
  return t ? std::make_shared<const ort::ModelTokenizer>(std::move(*t)) : nullptr;
}

TEST(ModelTokenizerText, VocabularyExtentAndPieces) {
  auto tokenizer = demo_tokenizer();
  ASSERT_TRUE(tokenizer);
  ModelTokenizerText text(tokenizer);
  EXPECT_EQ(text.highest_token_id(), 353u);
  auto pieces = text.token_pieces();
  ASSERT_EQ(pieces->size(), 354u);
  EXPECT_EQ(text.token_pieces(), pieces);  // computed once, shared
  EXPECT_EQ((*pieces)[353], "");           // special tokens decode to nothing
  auto ids = tokenizer->encode("hello world");
  ASSERT_TRUE(ids.has_value());
  auto back = text.decode(*ids);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "hello world");
}

// JSON mode over the real vocabulary: a model that spells a JSON document in
// the tokenizer's own pieces is let through, and the generation ends with the
// document's last brace, before the model can add anything.
TEST(ModelTokenizerText, JsonModeLetsTheTokenizedDocumentThrough) {
  auto tokenizer = demo_tokenizer();
  ASSERT_TRUE(tokenizer);
  ModelTokenizerText text(tokenizer);
  const std::string doc = R"({"hello": [1, 2.5, true], "world": null})";
  auto ids = tokenizer->encode(doc);
  ASSERT_TRUE(ids.has_value());
  const TokenId eos = 353;
  std::vector<TokenId> prompt{5};
  // After the document the model would want "x", or else the end; neither is
  // asked for.
  testing::FakeEngine engine(
      [&](const std::vector<TokenId>& history) {
        std::vector<float> row(354, 0.0f);
        size_t at = history.size() - prompt.size();
        if (at < ids->size()) {
          row[(*ids)[at]] = 9.0f;
        } else {
          row[*tokenizer->token_to_id("x")] = 9.0f;
          row[eos] = 5.0f;
        }
        return row;
      },
      prompt);
  GenerateOptions o;
  o.constraint = ConstraintSpec::json();
  o.eos_token_id = eos;
  o.max_new_tokens = 64;
  auto chain = build_logits_processors(o, &text);
  ASSERT_TRUE(chain.has_value());
  GenerationState state(base::ChaCha12Rng::seed_from_u64(1), 0, false);
  auto out = run_generation_loop(engine, state, o, *chain, text, std::nullopt, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->text, doc);
  EXPECT_EQ(out->finish_reason, FinishReason::value_complete());
  EXPECT_TRUE(is_complete_json(out->text));
}

std::shared_ptr<const ort::ModelTokenizer> load_tokenizer(const std::string& path) {
  auto t = ort::ModelTokenizer::load(path);
  EXPECT_TRUE(t.has_value()) << path << ": " << (t ? "" : t.error().to_string());
  return t ? std::make_shared<const ort::ModelTokenizer>(std::move(*t)) : nullptr;
}

// The chunks a streaming caller prints join to the output's text, also where
// a token's text depends on its neighbours: a word after a skipped special
// token keeps its space, a WordLevel tokenizer without a decoder joins tokens
// with spaces, and the bytes a stream holds back reach the last chunk
// whether the generation ends on its budget, on a finish reason or on the
// context limit.
TEST(ModelTokenizerText, StreamedChunksJoinToTheOutputText) {
  // Llama-2 style: byte fallback, and a decoder that strips one leading space.
  // 2 is </s>, 12 <0x09>, 231 <0xE4>, 393 ▁world.
  auto spm = load_tokenizer(SABREL_SOURCE_DIR "/lib/tokenizer/tests/data/sentencepiece_bpe.json");
  const std::string word_level_path = ::testing::TempDir() + "/stream_word_level_tokenizer.json";
  {
    std::ofstream out(word_level_path);
    out << R"({"version": "1.0", "added_tokens": [{"id": 2, "content": "<end>", "single_word": false,
        "lstrip": false, "rstrip": false, "normalized": false, "special": true}],
        "normalizer": null, "pre_tokenizer": {"type": "Whitespace"}, "post_processor": null, "decoder": null,
        "model": {"type": "WordLevel", "vocab": {"<a>": 0, "<b>": 1, "<end>": 2}, "unk_token": "<end>"}})";
  }
  auto word_level = load_tokenizer(word_level_path);
  ASSERT_TRUE(spm && word_level);
  struct Case {
    const char* what;
    std::shared_ptr<const ort::ModelTokenizer> tokenizer;
    std::vector<TokenId> script;
    size_t budget;
    std::optional<TokenId> eos;
    std::string text;
    std::optional<size_t> context_limit = std::nullopt;
  };
  const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
  const std::vector<Case> cases = {
      {"skipped special token after a byte token", spm, {12, 2, 393}, 3, std::nullopt, "\t world"},
      {"budget spent inside a character", spm, {393, 231}, 2, std::nullopt, "world" + bad},
      {"end of sequence inside a character", spm, {393, 231, 2}, 8, TokenId{2}, "world" + bad},
      // 13 is <0x0A>: a line feed is a byte token, held back until the run ends.
      {"context full after a byte token", spm, {393, 13}, 8, std::nullopt, "world\n", size_t{3}},
      {"context full inside a character", spm, {393, 231}, 8, std::nullopt, "world" + bad, size_t{3}},
      {"WordLevel without a decoder", word_level, {0, 1}, 2, std::nullopt, "<a> <b>"},
      {"WordLevel with a skipped special token", word_level, {0, 2, 1}, 3, std::nullopt, "<a> <b>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelTokenizerText text(c.tokenizer);
    const std::vector<TokenId> prompt{1};
    const size_t vocab = static_cast<size_t>(*text.highest_token_id()) + 1;
    testing::FakeEngine engine(testing::scripted_model(vocab, prompt.size(), c.script), prompt);
    GenerateOptions o;
    o.max_new_tokens = c.budget;
    o.eos_token_id = c.eos;
    o.stop_on_eos = c.eos.has_value();
    ProcessorChain none;
    std::string streamed;
    const TokenCallback collect = [&](TokenChunk chunk) -> base::Result<void> {
      streamed += chunk.text;
      return {};
    };
    GenerationState state(base::ChaCha12Rng::seed_from_u64(1), 0, false);
    auto out = run_generation_loop(engine, state, o, none, text, c.context_limit, collect);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(out->tokens, c.script);
    if (c.context_limit) {
      EXPECT_EQ(out->finish_reason, FinishReason::context_limit());
    }
    EXPECT_EQ(out->text, c.text);
    EXPECT_EQ(streamed, out->text);
  }
}

}  // namespace
}  // namespace sabrel::engine
