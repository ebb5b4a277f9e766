#include "sabrel-engine/logits/json_mode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "sabrel-engine/logits/chain.h"
#include "sabrel-engine/tests/fake_tokenizer.h"

namespace sabrel::engine {
namespace {

enum class Verdict { Invalid, Prefix, Complete };

Verdict judge(std::string_view text) {
  if (!scan_json(text)) return Verdict::Invalid;
  return is_complete_json(text) ? Verdict::Complete : Verdict::Prefix;
}

const char* show(Verdict v) { return v == Verdict::Invalid ? "invalid" : v == Verdict::Prefix ? "prefix" : "complete"; }

TEST(ScanJson, ValidBeginningsAndCompleteObjects) {
  // Values are checked as members of an object: only an object is a whole
  // answer, and nothing may follow it.
  struct Case {
    std::string text;
    Verdict verdict;
  } cases[] = {
      {"", Verdict::Prefix},
      {"{", Verdict::Prefix},
      {"  {", Verdict::Prefix},
      {"{}", Verdict::Complete},
      {" \n\t\r{ }", Verdict::Complete},
      {R"({"k": [1, 2.5e-3, true, null, {}]})", Verdict::Complete},
      {"{\"k\"\n:\t[1,\r\n 2.5e-3 ,true,null,{ }] }", Verdict::Complete},
      {R"({"v":"str"})", Verdict::Complete},
      {R"({"v":0})", Verdict::Complete},
      {R"({"v":-12.5E+3})", Verdict::Complete},
      {R"({"v":12  })", Verdict::Complete},
      {R"({"v":-)", Verdict::Prefix},
      {R"({"v":1.)", Verdict::Prefix},
      {R"({"v":1e)", Verdict::Prefix},
      {R"({"v":1e+)", Verdict::Prefix},
      {R"({"v":tru)", Verdict::Prefix},
      {R"({"a")", Verdict::Prefix},
      {R"({"a":)", Verdict::Prefix},
      {R"({"a":1)", Verdict::Prefix},
      {R"({"a":1,)", Verdict::Prefix},
      {R"({"v":[1)", Verdict::Prefix},
      {R"({"v":"abc)", Verdict::Prefix},
      {R"({"v":"\)", Verdict::Prefix},
      {R"({"v":"\u00)", Verdict::Prefix},
      // Only an object may be the answer.
      {"true", Verdict::Invalid},
      {"12", Verdict::Invalid},
      {"\"str\"", Verdict::Invalid},
      {"[1]", Verdict::Invalid},
      {"[", Verdict::Invalid},
      // Nothing follows the object, not even whitespace.
      {"{} ", Verdict::Invalid},
      {"{}\n", Verdict::Invalid},
      {"{} {}", Verdict::Invalid},
      {"{}x", Verdict::Invalid},
      // JSON's four whitespace characters only.
      {"\f{}", Verdict::Invalid},
      {"{\f}", Verdict::Invalid},
      {"\xc2\xa0{}", Verdict::Invalid},                   // no-break space
      {"{\"v\":1\xe3\x80\x80}", Verdict::Invalid},     // ideographic space
      {"{\xe2\x80\xa8}", Verdict::Invalid},             // line separator
      {"{\"v\":\"\xc2\xa0\"}", Verdict::Complete},      // inside a string it is text
      {R"({"v":trux})", Verdict::Invalid},
      {R"({"v":01})", Verdict::Invalid},
      {R"({"v":1.e5})", Verdict::Invalid},
      {R"({"v":-a})", Verdict::Invalid},
      {R"({"v":[1,]})", Verdict::Invalid},
      {R"({"v":[1 2]})", Verdict::Invalid},
      {"{,}", Verdict::Invalid},
      {R"({"a":1,})", Verdict::Invalid},
      {R"({"a" 1})", Verdict::Invalid},
      {R"({"a":1]})", Verdict::Invalid},
      {R"({"v":[1}})", Verdict::Invalid},
      {"{1:2}", Verdict::Invalid},
      {"}", Verdict::Invalid},
      {"{\"v\":\"line\nbreak\"}", Verdict::Invalid},
      {R"({"v":"\u00e9"})", Verdict::Complete},
      {R"({"v":"\x"})", Verdict::Invalid},
      {R"({"v":"\u00g0"})", Verdict::Invalid},
      {R"({"v":"\ud800"})", Verdict::Complete},  // surrogates are not checked
      {"{\"v\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}", Verdict::Complete},
      {R"({"v":[-]})", Verdict::Invalid},
      {R"({"v":[1e5,0.25,-0]})", Verdict::Complete},
      {R"({"v":[[[]]]})", Verdict::Complete},
      {R"({"v":[[[]])", Verdict::Prefix},
      {R"({"v":[[[]]]]})", Verdict::Invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(show(judge(c.text)), show(c.verdict)) << c.text;
}

TEST(ScanJson, ReportsWhereItStands) {
  auto s = scan_json(R"({"a": [1, {"b": tr)");
  ASSERT_TRUE(s.has_value());
  using E = std::pair<uint8_t, uint8_t>;
  // The array went back to "value expected" at the comma; the inner object
  // does not change it until it closes.
  std::vector<E> stack{{0, 4}, {1, 4}, {0, 4}};
  EXPECT_EQ(s->stack, stack);
  EXPECT_EQ(s->mode, 3);
  EXPECT_EQ(s->literal, "true");
  EXPECT_EQ(s->literal_matched, 2);
  EXPECT_FALSE(s->root_done);

  auto key = scan_json(R"({"ab)");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->mode, 1);
  EXPECT_EQ(key->is_value, 0);
  auto number = scan_json(R"({"n":1.5e)");
  ASSERT_TRUE(number.has_value());
  EXPECT_EQ(number->mode, 2);
  EXPECT_EQ(number->sub, 5);
  auto escape = scan_json(R"({"s":"\u0)");
  ASSERT_TRUE(escape.has_value());
  EXPECT_EQ(escape->sub, 3);
}

// Vocabulary of the constraint tests; id 0 is the end-of-sequence token.
const std::vector<std::string> kPieces = {"<eos>", "{", "}", "\"a\"", ":", "1", "2", " ", ",", "[", "]", "tr", "ue",
                                          "3", "<pad>", "\"", "x"};
constexpr TokenId kEos = 0, kPad = 14;

std::vector<uint8_t> flags_after(std::string_view text) {
  std::vector<TokenCandidate> candidates;
  for (size_t id = 0; id < kPieces.size(); ++id) {
    bool special = id == kEos || id == kPad;
    candidates.push_back({special ? std::string_view() : std::string_view(kPieces[id]), TokenId(id), id == kEos});
  }
  ProcessingContext ctx{{}, {}, text, 0};
  std::vector<uint8_t> allowed;
  JsonModeConstraint().allowed_tokens(ctx, candidates, allowed);
  return allowed;
}

std::string allowed_pieces(std::string_view text) {
  auto flags = flags_after(text);
  std::string out;
  for (size_t id = 0; id < flags.size(); ++id) {
    if (flags[id]) out += "|" + kPieces[id];
  }
  return out;
}

TEST(JsonModeConstraint, AllowsExactlyTheTokensThatKeepAValidBeginning) {
  struct Case {
    std::string text;
    std::string allowed;
  } cases[] = {
      {"", "|{| "},
      {" ", "|{| "},
      {"{}", "|<eos>"},  // complete: nothing but the end may follow
      {"{", "|}|\"a\"| |\""},
      {R"({"a")", "|:| "},
      {R"({"a":)", "|{|\"a\"|1|2| |[|tr|3|\""},
      {R"({"a":[tr)", "|ue"},
      {R"({"a":12)", "|}|1|2| |,|3"},
      {R"({"a":[1)", "|1|2| |,|]|3"},
      {R"({"a":")", "|{|}|:|1|2| |,|[|]|tr|ue|3|\"|x"},  // "a" would close the string and go on
      {"{]", ""},  // an invalid committed text allows nothing, not even the end
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_pieces(c.text), c.allowed) << c.text;
}

// Extending the committed scan per candidate must agree with rescanning the
// whole text per candidate, whatever the committed text.
TEST(JsonModeConstraint, IncrementalAnswersEqualFullRescans) {
  const std::vector<std::string> alphabet = {"{", "}", "[", "]", "\"", "\\", "u", "0", "a", ":", ",", "1", "-",
                                             ".", "e", "+", "t", "r", " ", "\n", "n", "l", "\xc2\xa0", "\""};
  std::mt19937 gen(11);
  std::vector<std::string> texts = {"", "{\"a\":[1,{\"b\":", "[[[", "\"\\u00", "-1.5e", "{\"k\":tr"};
  for (int i = 0; i < 300; ++i) {
    std::string t;
    int len = gen() % 12;
    for (int j = 0; j < len; ++j) t += alphabet[gen() % alphabet.size()];
    texts.push_back(t);
  }
  std::vector<std::string> pieces;
  for (int i = 0; i < 200; ++i) {
    std::string p;
    int len = 1 + gen() % 5;
    for (int j = 0; j < len; ++j) p += alphabet[gen() % alphabet.size()];
    pieces.push_back(p);
  }
  std::vector<TokenCandidate> candidates;
  for (size_t i = 0; i < pieces.size(); ++i) candidates.push_back({pieces[i], TokenId(i), false});
  JsonModeConstraint constraint;
  for (const auto& text : texts) {
    std::vector<uint8_t> allowed;
    ProcessingContext ctx{{}, {}, text, 0};
    constraint.allowed_tokens(ctx, candidates, allowed);
    ASSERT_EQ(allowed.size(), pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
      bool full = scan_json(text + pieces[i]).has_value();
      ASSERT_EQ(bool(allowed[i]), full) << "text " << text << " piece " << pieces[i];
    }
  }
}

TEST(JsonModeConstraint, ProcessorMasksWhatTheConstraintRejects) {
  testing::FakeTokenizer tok(kPieces, {kEos, kPad});
  GenerateOptions o;
  o.constraint = ConstraintSpec::json();
  o.eos_token_id = kEos;
  auto chain = build_logits_processors(o, &tok);
  ASSERT_TRUE(chain.has_value());
  ASSERT_EQ(chain->size(), 1u);
  // A row longer than the vocabulary: the extra ids have no text and are masked.
  std::vector<float> row(kPieces.size() + 2, 1.0f);
  ProcessingContext ctx{{}, {}, "{}", 0};
  (*chain)[0]->process(row, ctx);
  const float ninf = -std::numeric_limits<float>::infinity();
  for (size_t id = 0; id < row.size(); ++id) {
    bool allowed = id == kEos;  // the object is complete: only the end may follow
    EXPECT_EQ(row[id], allowed ? 1.0f : ninf) << id;
  }
  // Nothing allowed: the whole row becomes negative infinity.
  std::vector<float> dead(kPieces.size(), 1.0f);
  ProcessingContext broken{{}, {}, "}", 0};
  (*chain)[0]->process(dead, broken);
  for (float v : dead) EXPECT_EQ(v, ninf);
}

}  // namespace
}  // namespace sabrel::engine
