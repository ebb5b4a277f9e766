/*
 * Tests turning token ids and engine logprob records into response logprobs, using a small test
 * tokenizer. It covers single-token text, top alternatives, per-token pieces, the chat and
 * completion shapes, checks on the record count, and cutting pieces at stop strings.
 */
#include "sabrel-server/api/logprobs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sabrel-server/tests/api_test_tokenizer.h"

namespace sabrel::server {
namespace {

using testing::kImEnd;

class LogprobsTest : public ::testing::Test {
 protected:
  // Every test needs the tokenizer, so a failed load stops the test before the null pointer is
  // dereferenced.
  void SetUp() override { ASSERT_TRUE(tok_) << "test tokenizer did not load"; }
  std::shared_ptr<const ort::ModelTokenizer> tok_ = testing::test_tokenizer();
};

engine::GenerationOutput output_of(std::vector<TokenId> tokens, std::vector<TokenLogprobs> records) {
  engine::GenerationOutput out;
  out.tokens = std::move(tokens);
  out.logprobs = std::move(records);
  return out;
}

TEST_F(LogprobsTest, TokenText) {
  EXPECT_EQ(token_text(*tok_, 3).value(), "ü");
  // Decoding skips the special token; its stored string stands in.
  EXPECT_EQ(token_text(*tok_, kImEnd).value(), "<|im_end|>");
  auto missing = token_text(*tok_, 99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "token id 99 is not in the tokenizer vocabulary");
}

TEST_F(LogprobsTest, TopEntriesLookOnlyAtTheFirstN) {
  const std::vector<std::pair<TokenId, float>> alts = {{1, -0.1f}, {2, -0.2f}, {99, -0.3f}, {4, -0.4f}, {5, -0.5f}};
  // Only the first n alternatives are read, so id 99 at index 2 is never looked up for n = 2 but
  // makes the read fail for n = 3.
  auto two = top_logprob_entries(alts, 2, *tok_);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].token, "a");
  EXPECT_EQ((*two)[1].token, "b");
  EXPECT_EQ((*two)[1].logprob, -0.2f);
  EXPECT_EQ((*two)[1].bytes, std::vector<uint8_t>{'b'});
  EXPECT_TRUE(top_logprob_entries(alts, 0, *tok_)->empty());
  EXPECT_FALSE(top_logprob_entries(alts, 3, *tok_));
  EXPECT_EQ(completion_top_alternatives(alts, 2, *tok_)->size(), 2u);
  EXPECT_FALSE(completion_top_alternatives(alts, 5, *tok_));
  EXPECT_EQ(top_logprob_entries(alts, 100, *tok_).error().message(), "token id 99 is not in the tokenizer vocabulary");
}

TEST_F(LogprobsTest, TokenPieces) {
  const std::vector<TokenId> ids = {1, 3, kImEnd, 2};
  // Unlike token_text, the piece for the special token is its decoded text, which is empty.
  EXPECT_EQ(token_pieces(ids, *tok_).value(), (std::vector<std::string>{"a", "ü", "", "b"}));
  EXPECT_TRUE(token_pieces({}, *tok_)->empty());
}

TEST_F(LogprobsTest, ChatShape) {
  auto out = output_of({7, kImEnd}, {TokenLogprobs{{{7, -0.25f}, {1, -1.5f}, {2, -3.0f}}, 7, -0.25f},
                                     TokenLogprobs{{{kImEnd, -0.5f}}, kImEnd, -0.5f}});
  // With logprobs off, no list is produced even when top_logprobs asks for 5.
  auto none = chat_logprobs(out, *tok_, false, 5);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // With no top_logprobs count, each entry gets an empty list of alternatives.
  auto no_top = chat_logprobs(out, *tok_, true, std::nullopt);
  ASSERT_TRUE(no_top && *no_top);
  EXPECT_TRUE((**no_top)[0].top_logprobs.empty());

  auto two = chat_logprobs(out, *tok_, true, 2);
  ASSERT_TRUE(two && *two);
  const auto& first = (**two)[0];
  // bytes holds the UTF-8 bytes of the token text.
  EXPECT_EQ(first.token, "é");
  EXPECT_EQ(first.bytes, (std::vector<uint8_t>{0xc3, 0xa9}));
  ASSERT_EQ(first.top_logprobs.size(), 2u);
  EXPECT_EQ(first.top_logprobs[1].token, "a");
  EXPECT_EQ((**two)[1].token, "<|im_end|>");
}

TEST_F(LogprobsTest, RecordCountErrors) {
  // Five tokens with only four records make both shapes fail, and the message states both counts.
  auto mismatched = output_of({1, 2, 3, 4, 5}, std::vector<TokenLogprobs>(4, TokenLogprobs{{}, 1, -1.0f}));
  EXPECT_EQ(chat_logprobs(mismatched, *tok_, true, 0).error().message(),
            "engine returned 4 logprob records for 5 generated tokens");
  EXPECT_EQ(completion_logprobs(mismatched, *tok_, true, 0).error().message(),
            "engine returned 4 logprob records for 5 generated tokens");
  engine::GenerationOutput bare;
  bare.tokens = {1};
  // With no records at all, chat fails when logprobs are requested, while completion with logprobs
  // off returns an empty result.
  EXPECT_EQ(chat_logprobs(bare, *tok_, true, 0).error().message(), "engine did not return requested logprobs");
  EXPECT_FALSE(completion_logprobs(bare, *tok_, false, 0).value());
}

TEST_F(LogprobsTest, CompletionShape) {
  // "ü" is two bytes: offsets count bytes. Ids 8 ("ab") and 1 ("a") differ,
  // but 1 appearing twice leaves one key holding the later value.
  auto out = output_of({3, 4, 5}, {TokenLogprobs{{{2, -0.1f}, {1, -2.0f}, {1, -2.5f}, {8, -3.0f}}, 3, -0.1f},
                                   TokenLogprobs{{}, 4, -0.2f}, TokenLogprobs{{}, 5, -0.3f}});
  // Only the first 3 alternatives count, so id 8 is left out; id 1 appears twice and its key keeps
  // -2.5, the later value; offsets run 0, then 2 after the two-byte ü, then 5 after the three-byte
  // ber.
  auto lp = completion_logprobs(out, *tok_, true, 3);
  ASSERT_TRUE(lp && *lp);
  EXPECT_EQ((*lp)->tokens, (std::vector<std::string>{"ü", "ber", "!"}));
  EXPECT_EQ((*lp)->text_offset, (std::vector<uint64_t>{0, 2, 5}));
  EXPECT_EQ((*lp)->token_logprobs, (std::vector<float>{-0.1f, -0.2f, -0.3f}));
  CompletionResponse r{"cmpl-1", 1, "m", {{"übe!", 0, kFinishStop, std::move(**lp)}}, {}};
  const std::string body = std::move(r).into_response().body;
  // The top map writes its keys in sorted order, so a comes before b.
  EXPECT_NE(body.find(R"("top_logprobs":[{"a":-2.5,"b":-0.1},{},{}])"), std::string::npos) << body;
}

TEST(TruncatePiecesAtStop, CutsAtTheEarliestMatch) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> stops;
    std::vector<std::string> expected;
  };
  // Pieces are joined and cut at the earliest stop match across all stops. A piece that straddles
  // the cut is shortened and later pieces are dropped, an empty stop is ignored, and an empty
  // piece at the cut point is not kept.
  const std::vector<Case> cases = {
      {{"ab", "cd", "ef"}, {"de"}, {"ab", "c"}},
      {{"ab", "cd", "ef"}, {"ab"}, {}},
      {{"ab", "cd", "ef"}, {"zz", ""}, {"ab", "cd", "ef"}},
      {{"ab", "cd", "ef"}, {"f", "cd"}, {"ab"}},
      {{"xé", "!"}, {"\xa9!"}, {"x"}},  // a cut inside "é" backs up to its start
      {{"a", "", "b"}, {"b"}, {"a"}},
      {{}, {"a"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_pieces_at_stop(c.pieces, c.stops), c.expected);
  }
}

}  // namespace
}  // namespace sabrel::server
