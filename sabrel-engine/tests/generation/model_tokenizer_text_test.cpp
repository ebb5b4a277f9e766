#include "sabrel-engine/generation/model_tokenizer_text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sabrel::engine
