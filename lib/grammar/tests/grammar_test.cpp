/*
 * Compiles grammars from regex, JSON schema and Lark sources and checks the languages they define,
 * one byte at a time through an EarleyParser and one token at a time through a Matcher. The helper
 * must turns a failed compile into a test failure and a null grammar. The helper accepts feeds
 * every byte and then asks whether the parser is accepting, while viable only checks that no byte
 * was refused. The matcher tests use these helpers as the reference: each mask bit must equal
 * viable(output + token), and the end-of-sequence bit must equal accepts(output).
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/grammar/compile.h"
#include "lib/grammar/earley.h"
#include "lib/grammar/matcher.h"

namespace {

using grammar::SourceKind;

// Returns nullptr after recording the failure, so every caller either ASSERTs on the result or
// skips the case; it never dereferences a null grammar.
std::shared_ptr<const grammar::Grammar> must(SourceKind kind, std::string_view text) {
  auto g = grammar::compile(kind, text);
  // error() is only read when has_value() is false, because reading it from a successful result
  // would be invalid.
  EXPECT_TRUE(g.has_value()) << text << ": " << (g ? "" : g.error().to_string());
  return g ? *g : nullptr;
}

// Whether `text` is a whole sentence of the grammar.
bool accepts(const std::shared_ptr<const grammar::Grammar>& g, std::string_view text) {
  // A fresh parser per call, so one string's bytes never leak into the next check.
  grammar::EarleyParser p(g);
  for (char c : text)
    if (!p.push(static_cast<uint8_t>(c))) return false;
  // Checked only after all bytes are in; a prefix the parser took without refusing may still be
  // incomplete, as "a" is for a(b|c)*d.
  return p.accepting();
}

// Whether `prefix` can still be continued to a sentence.
bool viable(const std::shared_ptr<const grammar::Grammar>& g, std::string_view prefix) {
  grammar::EarleyParser p(g);
  for (char c : prefix)
    if (!p.push(static_cast<uint8_t>(c))) return false;
  // True even for the empty prefix; success means only that push never refused a byte.
  return true;
}

// One grammar source with strings it must accept (yes) and strings it must reject (no).
struct Case {
  SourceKind kind;
  std::string source;
  std::vector<std::string> yes;
  std::vector<std::string> no;
};

// The cases pin down behaviours that are easy to break. "." and negated classes take a whole UTF-8
// code point, so "é" is accepted but its lone lead byte "\xC3" is not. The ref a~1b~0 reaches the
// key "a/b~" by JSON Pointer escaping. A schema pattern without anchors is a search, so "cat"
// accepts "a cat!". Declared properties must come in declared order. Repeated "required" names
// count once.
TEST(Grammar, LanguagesOfEachSourceKind) {
  const Case cases[] = {
      {SourceKind::Regex, "a(b|c)*d", {"ad", "abcbd"}, {"", "a", "abd ", "aed"}},
      {SourceKind::Regex, "^[0-9]{2,3}$", {"12", "123"}, {"1", "1234", "a1"}},
      {SourceKind::Regex, "x{0}y?", {"", "y"}, {"x", "yy"}},
      {SourceKind::Regex, "[^a-c]\\d+", {"z1", "é22", "_0"}, {"a1", "z", "b9"}},
      {SourceKind::Regex, "(?:ab)+|\\w{1,2}", {"abab", "q", "_9"}, {"aba", "abc", "qqq"}},
      {SourceKind::Regex, ".", {"a", "é", "€", "😀"}, {"\n", "ab", "\xC3"}},
      {SourceKind::Regex, "[\\u00e9-\\u00ea\\u4e00-\\u4e01]", {"é", "ê", "一", "丁"}, {"e", "ë", "丂"}},
      {SourceKind::Regex, "a\\.b\\x41\\u{1F600}", {"a.bA😀"}, {"axbA😀"}},
      {SourceKind::JsonSchema, R"({"type":"integer"})", {"0", "-12", "7"}, {"01", "1.5", "-", "\"1\""}},
      {SourceKind::JsonSchema, R"({"type":["string","null"],"maxLength":2})",
       {"\"ab\"", "\"\\n\"", "null", "\"\\u00e9x\""}, {"\"abc\"", "\"a\nb\"", "1"}},
      {SourceKind::JsonSchema, R"({"enum":["a",1,null,{"k":[true]}]})", {"\"a\"", "1", "null", "{\"k\":[true]}"},
       {"\"b\"", "2", "{\"k\":[false]}"}},
      {SourceKind::JsonSchema,
       R"({"type":"object","properties":{"a":{"type":"number"},"b":{"type":"boolean"}},"required":["b"],
           "additionalProperties":false})",
       {"{\"b\":true}", "{\"a\":1.5e3,\"b\":false}", "{ \"a\" : -0.5 , \"b\" : true }"},
       {"{}", "{\"a\":1}", "{\"b\":true,\"a\":1}", "{\"b\":true,\"c\":1}", "{\"b\":true,}"}},
      {SourceKind::JsonSchema, R"({"type":"object","properties":{"a":{"const":1}}})",
       {"{}", "{\"a\":1}", "{\"a\":1,\"z\":[1,{\"y\":null}]}", "{\"z\":\"q\"}", "{\"ab\":2}", "{\"\":0}",
        "{\"\\n\":0}"},
       {"{\"a\":2}", "{,}", "{\"z\":1,\"a\":2}"}},
      {SourceKind::JsonSchema, R"({"type":"array","items":{"type":"integer"},"minItems":1,"maxItems":3})",
       {"[1]", "[1, 2,3]"}, {"[]", "[1,2,3,4]", "[1,]", "[\"a\"]"}},
      {SourceKind::JsonSchema, R"({"type":"array","prefixItems":[{"type":"string"},{"type":"null"}],"items":false})",
       {"[\"x\",null]"}, {"[\"x\"]", "[\"x\",null,1]"}},
      {SourceKind::JsonSchema,
       R"({"$defs":{"node":{"type":"object","properties":{"next":{"anyOf":[{"$ref":"#/$defs/node"},{"type":"null"}]}},
           "required":["next"],"additionalProperties":false}},"$ref":"#/$defs/node"})",
       {"{\"next\":null}", "{\"next\":{\"next\":{\"next\":null}}}"}, {"{\"next\":{}}", "{}"}},
      {SourceKind::JsonSchema, R"({"$defs":{"a/b~":{"type":"boolean"}},"$ref":"#/$defs/a~1b~0"})", {"true"}, {"1"}},
      {SourceKind::JsonSchema, R"({"properties":{"a":{"type":"null"}},"required":["x","a","x","a"],
           "additionalProperties":false})",
       {"{\"a\":null,\"x\":1}"}, {"{\"a\":null,\"x\":1,\"x\":2}", "{\"a\":null}", "{\"x\":1}"}},
      {SourceKind::JsonSchema, R"({"type":"string","pattern":"^[a-z]+-\\d$"})", {"\"ab-1\""}, {"\"ab1\"", "\"x ab-1\""}},
      {SourceKind::JsonSchema, R"({"type":"string","pattern":"cat"})", {"\"a cat!\"", "\"cat\""}, {"\"dog\""}},
      {SourceKind::JsonSchema, "true", {"[1,{\"a\":\"b\"}]", "\"s\"", "-1.5E+2", "false"}, {"[1,", "tru", "'a'"}},
      {SourceKind::Lark,
       "start: \"<tool_call>\\n\" tool \"\\n</tool_call>\"\n"
       "tool: %json {\"type\":\"object\",\"properties\":{\"name\":{\"const\":\"f\"}},\"required\":[\"name\"],"
       "\"additionalProperties\":false}\n",
       {"<tool_call>\n{\"name\":\"f\"}\n</tool_call>"},
       {"<tool_call>\n{\"name\":\"g\"}\n</tool_call>", "<tool_call>{\"name\":\"f\"}</tool_call>"}},
      {SourceKind::Lark,
       "// a list of numbers\n?start: \"[\" [item (\",\" item)*] \"]\"\n"
       "item: SIGNED_NUMBER | WORD\n%import common.SIGNED_NUMBER\n%import common (WORD, WS)\n%ignore WS\n",
       {"[]", "[1, -2.5e3 ,abc]", " [ 1 ] "}, {"[1 2]", "[,]", "[1,]"}},
      {SourceKind::Lark, "start: a\n    | b\na: \"x\"i ~ 2\nb: \"0\"..\"9\" /[a-z]+/i\n",
       {"xX", "XX", "5Ab"}, {"x", "xxx", "5", "55"}},
  };
  for (const Case& c : cases) {
    auto g = must(c.kind, c.source);
    // The failed compile is already reported by must, so only that source's strings are skipped.
    if (!g) continue;
    // The source and the string go into the message, so a failure names the case among the
    // twenty-odd sources.
    for (const std::string& s : c.yes) EXPECT_TRUE(accepts(g, s)) << c.source << " should accept " << s;
    for (const std::string& s : c.no) EXPECT_FALSE(accepts(g, s)) << c.source << " should reject " << s;
  }
}

// Each message is matched as a substring of the error text, so extra context around it, such as
// the line number for Lark, does not break the check.
TEST(Grammar, CompileErrorsSayWhatIsWrong) {
  const struct {
    SourceKind kind;
    std::string source;
    std::string message_part;
  } cases[] = {
      {SourceKind::Regex, "a(b", "missing ')'"},
      {SourceKind::Regex, "(?=a)", "look-ahead is not supported"},
      {SourceKind::Regex, "(a)\\1", "back-references are not supported"},
      {SourceKind::Regex, "a{3,1}", "repetition bounds are reversed"},
      {SourceKind::Regex, "a{99999}", "repetition count too large"},
      {SourceKind::Regex, "*a", "quantifier without anything to repeat"},
      {SourceKind::Regex, "[z-a]", "reversed range"},
      {SourceKind::JsonSchema, "{\"type\":", "EOF while parsing"},
      {SourceKind::JsonSchema, R"({"not":{"type":"string"}})", "\"not\" is not supported"},
      {SourceKind::JsonSchema, R"({"type":"thing"})", "unknown JSON schema type \"thing\""},
      {SourceKind::JsonSchema, R"({"$ref":"#/$defs/missing"})", "points at nothing"},
      {SourceKind::JsonSchema, R"({"$ref":"http://example.com/s"})", "unsupported \"$ref\""},
      {SourceKind::JsonSchema, "false", "accepts no value"},
      {SourceKind::JsonSchema, R"({"type":"object","properties":{"a":false},"required":["a"]})", "accepts no text"},
      {SourceKind::JsonSchema, R"({"$defs":{"a":{"$ref":"#/$defs/a"}},"$ref":"#/$defs/a"})", "accepts no text"},
      {SourceKind::Regex, "[^\\x00-\\u{10FFFF}]", "accepts no text"},
      {SourceKind::Lark, "start: a\na: a \"x\"\n", "accepts no text"},
      {SourceKind::Lark, "start: a\n", "undefined name 'a' (line 1)"},
      {SourceKind::Lark, "begin: \"x\"\n", "there is no rule 'start'"},
      {SourceKind::Lark, "start: \"x\"\n%import os.path\n", "only Lark's common terminals"},
      {SourceKind::Lark, "start: (\"x\"\n", "missing ')'"},
      {SourceKind::Lark, "start: \"x\"\nstart: \"y\"\n", "'start' is defined twice"},
      {SourceKind::Lark, "start: A\nA: b\nb: \"x\"\n", "terminal refers to the rule 'b'"},
      {SourceKind::Lark, "start: %json {\"type\": 5}\n", "\"type\" must be a type name"},
  };
  for (const auto& c : cases) {
    auto g = grammar::compile(c.kind, c.source);
    // ASSERT rather than EXPECT, because the next line reads error(), which exists only on
    // failure.
    ASSERT_FALSE(g.has_value()) << c.source;
    EXPECT_NE(g.error().to_string().find(c.message_part), std::string::npos)
        << c.source << " gave: " << g.error().to_string();
  }
}

// Each source would need thousands of nested levels; compiling must stop with "nesting too deep"
// instead of recursing until the stack overflows.
TEST(Grammar, DeeplyNestedInputsFailInsteadOfOverflowingTheStack) {
  // Stacked quantifiers nest as deeply as groups do.
  const struct {
    SourceKind kind;
    std::string source;
  } deep[] = {
      {SourceKind::Regex, std::string(5000, '(') + "a" + std::string(5000, ')')},
      {SourceKind::Regex, "a" + std::string(300000, '*')},
      {SourceKind::Regex, "(a" + std::string(200000, '?') + ")"},
      {SourceKind::JsonSchema, R"({"type":"string","pattern":"a)" + std::string(300000, '+') + "\"}"},
  };
  for (const auto& c : deep) {
    auto g = grammar::compile(c.kind, c.source);
    // Only the first 40 characters are printed, since the sources run to hundreds of thousands of
    // characters.
    ASSERT_FALSE(g.has_value()) << c.source.substr(0, 40);
    EXPECT_NE(g.error().to_string().find("nesting too deep"), std::string::npos) << g.error().to_string();
  }
  // A few stacked quantifiers are still read.
  auto few = must(SourceKind::Regex, "(ab){2}?{1,2}");
  ASSERT_TRUE(few);
  EXPECT_TRUE(accepts(few, "abababab"));
  EXPECT_FALSE(accepts(few, "ababab"));
  std::string schema;
  // 1000 array schemas nested through "items"; the JSON reader itself refuses this depth with a
  // recursion-limit error.
  for (int i = 0; i < 1000; ++i) schema += R"({"type":"array","items":)";
  schema += "true" + std::string(1000, '}');
  auto g = grammar::compile(SourceKind::JsonSchema, schema);
  ASSERT_FALSE(g.has_value());
  EXPECT_NE(g.error().to_string().find("recursion limit exceeded"), std::string::npos) << g.error().to_string();
}

TEST(Grammar, LargeInputsCompileQuickly) {
  // An object of many properties, each required, named in reverse: matching
  // names by scanning lists made this quadratic.
  constexpr size_t kProperties = 100000;
  std::string properties, required;
  for (size_t i = 0; i < kProperties; ++i) {
    // Only the first entry lacks a leading comma; for i = 0 this gives "p0":{"type":"null"}.
    properties += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":{\"type\":\"null\"}";
    // Required names run from p99999 down to p0, the reverse of the property order.
    required += (i ? ",\"p" : "\"p") + std::to_string(kProperties - 1 - i) + "\"";
  }
  auto object = must(SourceKind::JsonSchema, "{\"properties\":{" + properties + "},\"required\":[" + required +
                                                 "],\"additionalProperties\":false}");
  ASSERT_TRUE(object);
  // p0 then p1 follows declared order; "{\"p1\"" is not viable because p0 is required and must
  // come before it.
  EXPECT_TRUE(viable(object, "{\"p0\":null,\"p1\":null"));
  EXPECT_FALSE(viable(object, "{\"p1\""));
  // A single member is not a whole object here, because all 100000 names are required.
  EXPECT_FALSE(accepts(object, "{\"p0\":null}"));


  // Every other code point from U+10000 on, spelled in descending order and
  // with class escapes in between, so no member merges with its neighbour.
  // Rebuilding the set per member made this take minutes.
  constexpr char32_t kCount = 150000;
  std::string members;
  // Four-byte UTF-8, valid only for code points from U+10000 to U+10FFFF. For example, 0x10000
  // gives F0 90 80 80. The largest member used, 0x10000 + 2·149999 = 0x593DE, stays in that range.
  auto utf8 = [](char32_t c) {
    return std::string{static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
  };
  // Counts i from kCount − 1 down to 0, so the members appear in descending order.
  for (char32_t i = kCount; i-- > 0;) {
    members += utf8(0x10000 + 2 * i);
    // A \d after every second member keeps adjacent members from being read as one run.
    if (i % 2 == 0) members += "\\d";
  }
  for (const std::string& pattern : {"[" + members + "]", "[^" + members + "]"}) {
    // The second character tells the negated class from the plain one, and the expectations below
    // flip with it.
    const bool negated = pattern[1] == '^';
    auto g = must(SourceKind::Regex, pattern);
    ASSERT_TRUE(g);
    // The lowest, a middle and the highest member must be in the plain class and out of the
    // negated one.
    for (char32_t c : {char32_t{0x10000}, char32_t{0x10000 + 2 * 777}, char32_t{0x10000 + 2 * (kCount - 1)}})
      EXPECT_NE(accepts(g, utf8(c)), negated) << static_cast<uint32_t>(c);
    // 0x10001 falls between two members and 0x10000 + 2·kCount is one step past the last, so
    // neither is a member.
    for (char32_t c : {char32_t{0x10001}, char32_t{0x10000 + 2 * kCount}})
      EXPECT_EQ(accepts(g, utf8(c)), negated) << static_cast<uint32_t>(c);
    EXPECT_EQ(accepts(g, "a"), negated);
    // "7" is in the class only through the \d escapes.
    EXPECT_NE(accepts(g, "7"), negated);
  }
}

// ---- matcher -------------------------------------------------------------

std::vector<bool> bits(const std::vector<uint64_t>& mask, size_t n) {
  // Bit i sits in word i / 64 at position i % 64; for example, token 65 is bit 1 of word 1.
  std::vector<bool> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = (mask[i / 64] >> (i % 64)) & 1;
  return out;
}

TEST(Matcher, MaskEqualsTheTokensThatKeepTheOutputViable) {
  auto g = must(SourceKind::JsonSchema,
                R"({"type":"object","properties":{"id":{"type":"integer"},"tags":{"type":"array",
                    "items":{"enum":["red","green"]}}},"required":["id"],"additionalProperties":false})");
  ASSERT_TRUE(g);
  std::vector<std::string> vocab = {"{",  "}",     "\"",    "id",  "\":", "1",   "23",      ",",   "\"tags\":[",
                                    "[",  "]",     "red",   "re",  "d\"", "\"green\"", " ",  "{\"id\":",
                                    "x",  "\"id",  "\xFF<special>", "",  "0", "\"red\"", "e"};
  const uint32_t eos = static_cast<uint32_t>(vocab.size());
  vocab.push_back("\xFF<eos>");
  // The second argument is the vocabulary size and the third is the end-of-sequence id, here the
  // last one.
  auto env = grammar::TokenEnv::make(vocab, vocab.size(), eos);
  ASSERT_TRUE(env.has_value());
  grammar::Matcher m(g, *env);
  std::string out;
  // A fixed seed makes the random walk through the grammar the same on every run.
  std::mt19937 rng(7);
  for (int step = 0; step < 40; ++step) {
    auto r = m.step();
    ASSERT_TRUE(r.has_value());
    // A step without a mask means the grammar has ended, so no further token can be checked.
    if (!r->mask) break;  // ended
    auto allowed = bits(*r->mask, vocab.size());
    for (uint32_t id = 0; id < eos; ++id) {
      const bool expect = !vocab[id].empty() && vocab[id][0] != '\xFF' && viable(g, out + vocab[id]);
      EXPECT_EQ(allowed[id], expect) << "after " << out << " token " << vocab[id];
    }
    // End-of-sequence is allowed exactly when the output so far is a whole sentence.
    EXPECT_EQ(allowed[eos], accepts(g, out)) << out;
    std::vector<uint32_t> choices;
    for (uint32_t id = 0; id < vocab.size(); ++id)
      if (allowed[id]) choices.push_back(id);
    // A viable output always has some continuation, even if it is only end-of-sequence, so an
    // empty choice list points to a wrong mask.
    ASSERT_FALSE(choices.empty()) << out;
    const uint32_t pick = choices[rng() % choices.size()];
    ASSERT_TRUE(m.commit(pick).has_value());
    // After end-of-sequence no more text is appended, so out stays the sentence that was accepted.
    if (pick == eos) break;
    out += vocab[pick];
  }
  // Whatever route the walk took, the committed text must still be a viable prefix.
  EXPECT_TRUE(viable(g, out));
}

TEST(Matcher, CommitsAndTheEndOfTheGrammar) {
  auto g = must(SourceKind::Regex, "ab");
  ASSERT_TRUE(g);
  // The size is 6 but only 5 strings are given, so id 5 exists with no bytes; id 4 is
  // end-of-sequence.
  auto env = grammar::TokenEnv::make({"a", "b", "ab", "x", "\xFF<eos>"}, 6, 4);
  ASSERT_TRUE(env.has_value());
  grammar::Matcher m(g, *env);
  // A token that does not fit, the end too early, ids out of range: errors
  // that change nothing.
  EXPECT_FALSE(m.commit(3).has_value());
  EXPECT_FALSE(m.commit(4).has_value());
  EXPECT_FALSE(m.commit(6).has_value());
  EXPECT_FALSE(m.commit(5).has_value());  // no bytes
  ASSERT_TRUE(m.commit(0).has_value());
  // After "a", the token "ab" would make "aab", which the grammar refuses.
  EXPECT_FALSE(m.commit(2).has_value());
  auto r = m.step();
  ASSERT_TRUE(r && r->mask);
  // Only "b" completes "ab"; end-of-sequence is not yet allowed, and the byte-less id 5 never is.
  EXPECT_EQ(bits(*r->mask, 6), (std::vector<bool>{false, true, false, false, false, false}));
  ASSERT_TRUE(m.commit(1).has_value());
  // "ab" is complete and nothing may follow: the grammar has ended.
  r = m.step();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->mask.has_value());
  // Nothing is forced after the end either.
  EXPECT_TRUE(r->forced.empty());
  ASSERT_TRUE(m.commit(4).has_value());
  EXPECT_TRUE(m.finished());
  // Once end-of-sequence is committed, every later commit fails.
  EXPECT_FALSE(m.commit(0).has_value());

  // An end-of-sequence id equal to the size lies outside the vocabulary, so no environment is
  // made.
  EXPECT_FALSE(grammar::TokenEnv::make({"a"}, 1, 1).has_value());  // end-of-sequence outside
  EXPECT_FALSE(grammar::TokenEnv::make({"a", "b"}, 1, std::nullopt).has_value());
}

}  // namespace
