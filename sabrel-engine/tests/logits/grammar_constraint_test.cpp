#include "sabrel-engine/logits/grammar_constraint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "sabrel-engine/logits/chain.h"
#include "sabrel-engine/tests/fake_tokenizer.h"

namespace {

using namespace sabrel::engine;
using sabrel::engine::testing::FakeTokenizer;

// A tokenizer double that also offers a byte view, to tell the two attempts
// apart: its bytes differ from its decoded pieces.
class ByteViewTokenizer final : public TokenTextDecoder {
 public:
  ByteViewTokenizer(std::vector<std::string> pieces, std::vector<std::string> bytes)
      : fake_(std::move(pieces)), bytes_(std::move(bytes)) {}
  base::Result<std::string> decode(std::span<const TokenId> ids) const override { return fake_.decode(ids); }
  std::optional<TokenId> highest_token_id() const override { return fake_.highest_token_id(); }
  base::Result<std::vector<std::string>> vocabulary_bytes(size_t count) const override {
    std::vector<std::string> out = bytes_;
    out.resize(count);
    return out;
  }

 private:
  FakeTokenizer fake_;
  std::vector<std::string> bytes_;
};

// Runs the constraint over `generated` and returns the allowed ids.
std::vector<TokenId> allowed_after(TokenConstraint& c, const std::vector<TokenId>& generated, size_t vocab,
                                   std::optional<TokenId> eos) {
  std::vector<TokenCandidate> candidates;
  for (TokenId id = 0; id < vocab; ++id) candidates.push_back({"", id, eos && *eos == id});
  ProcessingContext ctx{generated, generated, "", generated.size()};
  std::vector<uint8_t> flags;
  c.allowed_tokens(ctx, candidates, flags);
  std::vector<TokenId> out;
  for (size_t i = 0; i < flags.size(); ++i)
    if (flags[i]) out.push_back(static_cast<TokenId>(i));
  return out;
}

std::unique_ptr<TokenConstraint> make(const TokenTextDecoder& tok, GrammarConstraint::Kind kind, std::string text,
                                      std::optional<TokenId> eos) {
  auto pieces = tok.token_pieces();
  auto c = GrammarConstraint::create(kind, text, tok, *pieces, eos);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
  return c ? std::move(*c) : nullptr;
}

TEST(GrammarConstraint, FallbackFollowsTheDecodedPiecesStepByStep) {
  // ids:                a    b    c    ab    x    </s>
  FakeTokenizer tok({"a", "b", "c", "ab", "x", "</s>"});
  auto c = make(tok, GrammarConstraint::Kind::Regex, "(ab|c)+", 5);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name(), "regex_constraint");
  const struct {
    std::vector<TokenId> generated;
    std::vector<TokenId> allowed;
  } steps[] = {
      {{}, {0, 2, 3}},
      {{0}, {1}},
      {{0, 1}, {0, 2, 3, 5}},      // complete: the end is allowed
      {{0, 1, 2}, {0, 2, 3, 5}},
      {{0, 1, 2, 4}, {}},          // a token the grammar refuses: nothing allowed ...
      {{0, 1, 2, 4, 2}, {}},       // ... and later steps retry it from the same place
  };
  for (const auto& s : steps) EXPECT_EQ(allowed_after(*c, s.generated, 6, 5), s.allowed) << s.generated.size();
  // Fewer generated tokens than already committed: nothing allowed.
  auto fresh = make(tok, GrammarConstraint::Kind::Regex, "(ab|c)+", 5);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(allowed_after(*fresh, {0, 1}, 6, 5), (std::vector<TokenId>{0, 2, 3, 5}));
  EXPECT_EQ(allowed_after(*fresh, {0}, 6, 5), std::vector<TokenId>{});
}

TEST(GrammarConstraint, TheEndOfSequenceNeverMatchesAsText) {
  // Its decoded text is exactly what the grammar wants, but in the fallback it
  // stands for the end, not for that text.
  FakeTokenizer tok({"<", "/s>", "</s>"});
  auto c = make(tok, GrammarConstraint::Kind::Regex, "</s>", 2);
  ASSERT_TRUE(c);
  EXPECT_EQ(allowed_after(*c, {}, 3, 2), std::vector<TokenId>{0});
  EXPECT_EQ(allowed_after(*c, {0, 1}, 3, 2), std::vector<TokenId>{2});
}

TEST(GrammarConstraint, EndedGrammarAllowsOnlyTheEnd) {
  FakeTokenizer tok({"y", "es", "no", "."});
  auto with_eos = make(tok, GrammarConstraint::Kind::Lark, "start: \"y\" \"es\" | \"no\"", 3);
  ASSERT_TRUE(with_eos);
  EXPECT_EQ(with_eos->name(), "lark_constraint");
  EXPECT_EQ(allowed_after(*with_eos, {2}, 4, 3), std::vector<TokenId>{3});
  // Without an end-of-sequence id, id 0 stands for the end in the fallback;
  // with no end among the candidates an ended grammar allows nothing.
  auto without = make(tok, GrammarConstraint::Kind::Lark, "start: \"y\" \"es\" | \"no\"", std::nullopt);
  ASSERT_TRUE(without);
  EXPECT_EQ(allowed_after(*without, {2}, 4, std::nullopt), std::vector<TokenId>{});
}

TEST(GrammarConstraint, TheTokenizersByteViewComesFirst) {
  // Pieces would allow "a"; the byte view says id 0 adds " a".
  ByteViewTokenizer tok({"a", "b"}, {" a", "b"});
  auto c = make(tok, GrammarConstraint::Kind::Regex, " ab", std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(allowed_after(*c, {}, 2, std::nullopt), std::vector<TokenId>{0});
  auto schema = make(tok, GrammarConstraint::Kind::JsonSchema, R"({"type":"string"})", std::nullopt);
  ASSERT_TRUE(schema);
  EXPECT_EQ(schema->name(), "json_schema_constraint");
}

TEST(GrammarConstraint, ConstructionErrorsNameBothAttempts) {
  FakeTokenizer tok({"a"});
  auto pieces = tok.token_pieces();
  auto bad_json = GrammarConstraint::create(GrammarConstraint::Kind::JsonSchema, "{not json", tok, *pieces, 0);
  ASSERT_FALSE(bad_json.has_value());
  const std::string text = bad_json.error().to_string();
  EXPECT_TRUE(text.starts_with("initialising the grammar engine failed with the model tokenizer (this tokenizer "
                               "offers no byte-level view of its vocabulary) and with the decoded-token fallback: "))
      << text;
  auto bad_regex = GrammarConstraint::create(GrammarConstraint::Kind::Regex, "(", tok, *pieces, 0);
  ASSERT_FALSE(bad_regex.has_value());
  EXPECT_NE(bad_regex.error().to_string().find("missing ')'"), std::string::npos);
}

TEST(GrammarConstraint, ASpentMatcherFailsTheRequestOtherErrorsOnlyTheStep) {
  std::vector<std::string> pieces;
  for (char c = 'a'; c <= 'z'; ++c) pieces.push_back(std::string(1, c) + c);
  pieces.push_back("</s>");
  FakeTokenizer tok(pieces);
  // A token the grammar refuses only disallows the step.
  auto plain = make(tok, GrammarConstraint::Kind::Regex, "a+", 26);
  ASSERT_TRUE(plain);
  EXPECT_EQ(allowed_after(*plain, {1}, 27, 26), std::vector<TokenId>{});
  EXPECT_FALSE(plain->failure());
  // Five thousand parts that can each take any stretch of the text pass the
  // parser's limits within a few tokens: nothing more is allowed, and the
  // constraint says why the request cannot go on.
  std::string stars;
  for (int i = 0; i < 5000; ++i) stars += ".*";
  auto hostile = make(tok, GrammarConstraint::Kind::Regex, stars, 26);
  ASSERT_TRUE(hostile);
  std::vector<TokenId> generated;
  while (!hostile->failure() && generated.size() < 8) {
    const std::vector<TokenId> allowed = allowed_after(*hostile, generated, 27, 26);
    if (hostile->failure()) {
      EXPECT_EQ(allowed, std::vector<TokenId>{});
      break;
    }
    ASSERT_FALSE(allowed.empty());
    generated.push_back(allowed.front());
  }
  auto failure = hostile->failure();
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->to_string().starts_with("the output constraint is too complex (")) << failure->to_string();
  EXPECT_TRUE(failure->to_string().ends_with("; simplify the pattern")) << failure->to_string();
  EXPECT_EQ(allowed_after(*hostile, generated, 27, 26), std::vector<TokenId>{});
}

TEST(GrammarConstraint, AGrammarCompiledAheadIsTheOneFollowed) {
  FakeTokenizer tok({"yes", "no", "x"});
  auto pieces = tok.token_pieces();
  // The text is kept for display; the compiled grammar decides.
  const CompiledGrammar yes = grammar::compile(grammar::SourceKind::Regex, "yes");
  auto c = GrammarConstraint::create(GrammarConstraint::Kind::Regex, "no", tok, *pieces, 2, &yes);
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ(allowed_after(**c, {}, 3, 2), std::vector<TokenId>{0});
  // A compile error found ahead fails construction as compiling here would.
  const grammar::Compiled bad = compile_constraint(ConstraintSpec::Kind::Regex, "(");
  ASSERT_FALSE(bad.grammar.has_value());
  EXPECT_FALSE(bad.too_large);
  auto refused = GrammarConstraint::create(GrammarConstraint::Kind::Regex, "(", tok, *pieces, 2, &bad.grammar);
  auto here = GrammarConstraint::create(GrammarConstraint::Kind::Regex, "(", tok, *pieces, 2);
  ASSERT_FALSE(refused.has_value());
  ASSERT_FALSE(here.has_value());
  EXPECT_EQ(refused.error().to_string(), here.error().to_string());
  EXPECT_TRUE(compile_constraint(ConstraintSpec::Kind::Regex, "(.{0,10000}){0,10000}").too_large);
}

TEST(GrammarConstraint, ProcessorMasksTheLogits) {
  FakeTokenizer tok({"1", "2", "x"});
  GenerateOptions o;
  o.constraint = ConstraintSpec::regex("[12]+");
  o.eos_token_id = 2;
  auto chain = build_logits_processors(o, &tok);
  ASSERT_TRUE(chain.has_value()) << chain.error().to_string();
  ASSERT_EQ(chain->size(), 1u);
  std::vector<float> logits = {0.5f, 1.0f, 2.0f, 3.0f};  // one more logit than pieces
  std::vector<TokenId> none;
  (*chain)[0]->process(logits, ProcessingContext{none, none, "", 0});
  EXPECT_EQ(logits[0], 0.5f);
  EXPECT_EQ(logits[1], 1.0f);
  EXPECT_TRUE(std::isinf(logits[2]) && logits[2] < 0);  // the end: nothing generated yet
  EXPECT_TRUE(std::isinf(logits[3]) && logits[3] < 0);
}

}  // namespace
