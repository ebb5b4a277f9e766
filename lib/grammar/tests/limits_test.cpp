// Limits on what one grammar may cost: refusals at compile time for size,
// and the parser's budgets of work per token and of items held, counted in
// its own units; and that ordinary grammars keep a flat cost per byte however
// long the output grows.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "lib/grammar/compile.h"
#include "lib/grammar/earley.h"
#include "lib/grammar/matcher.h"

namespace {

using grammar::SourceKind;

std::string repeated(std::string_view part, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += part;
  return out;
}

std::shared_ptr<const grammar::Grammar> must(SourceKind kind, std::string_view text) {
  auto g = grammar::compile(kind, text);
  EXPECT_TRUE(g.has_value()) << text.substr(0, 80) << ": " << (g ? "" : g.error().to_string());
  return g ? *g : nullptr;
}

std::shared_ptr<const grammar::TokenEnv> env_of(std::vector<std::string> vocab) {
  const auto eos = static_cast<uint32_t>(vocab.size());
  vocab.push_back("\xFF<eos>");
  auto env = grammar::TokenEnv::make(vocab, vocab.size(), eos);
  EXPECT_TRUE(env.has_value());
  return env ? *env : nullptr;
}

bool allows(const grammar::StepResult& r, uint32_t id) { return r.mask && (((*r.mask)[id / 64] >> (id % 64)) & 1); }

TEST(Limits, GrammarsBeyondTheSizeLimitsAreRefusedForTheirSize) {
  const struct {
    SourceKind kind;
    std::string source;
    std::string message_part;  // empty: compiles
    bool too_large;
  } cases[] = {
      // Every copy of a part that can be empty is in play at every position.
      {SourceKind::Regex, "(.{0,10000}){0,10000}",
       "nested repetitions of a part that can match the empty text expand to 100000000 copies (the limit is 10000)",
       true},
      {SourceKind::Regex, "((a?){0,100}){0,101}", "expand to 10100 copies", true},
      {SourceKind::Regex, "(x(a{0,200}){0,60})", "expand to 12000 copies", true},
      {SourceKind::JsonSchema, R"({"type":"string","pattern":"^(.{0,10000}){0,10000}$"})",
       "invalid \"pattern\": nested repetitions", true},
      // Unanchored, a search for it is a search for nothing: any string passes.
      {SourceKind::JsonSchema, R"({"type":"string","pattern":"(.{0,10000}){0,10000}"})", "", false},
      {SourceKind::Lark, "start: (\"a\" ~ 0..200) ~ 0..100\n", "expand to 20000 copies", true},
      // The repeated part defined after its use, and further on again.
      {SourceKind::Lark, "start: x ~ 0..10000\nx: /(.{0,10000})/\n", "expand to 100000000 copies", true},
      {SourceKind::Lark, "start: x ~ 0..200\nx: y ~ 0..100\ny: \"a\"?\n", "expand to 20000 copies", true},
      {SourceKind::Regex, "a{99999}", "repetition count too large (the limit is 10000)", true},
      {SourceKind::JsonSchema, R"({"type":"string","maxLength":20000})", "repetition count too large", true},
      {SourceKind::Regex, repeated("a{0,10000}", 53), "more than 1048576 rules", true},
      // Refused for their form, not their size.
      {SourceKind::Regex, "a(b", "missing ')'", false},
      {SourceKind::JsonSchema, R"({"not":{}})", "\"not\" is not supported", false},
      // At the limit, or nesting around parts that cannot be empty: fine.
      {SourceKind::Regex, "(a{0,100}){0,100}", "", false},
      {SourceKind::Regex, "(a{0,10000}b){0,10000}", "", false},
      {SourceKind::Regex, "((25[0-5]|2[0-4]\\d|1?\\d?\\d)\\.){3}(25[0-5]|2[0-4]\\d|1?\\d?\\d)", "", false},
      {SourceKind::JsonSchema,
       R"({"type":"array","items":{"type":"array","items":{"type":"string","maxLength":1000},"maxItems":100},)"
       R"("maxItems":100})",
       "", false},
  };
  for (const auto& c : cases) {
    grammar::Compiled compiled = grammar::compile_source(c.kind, c.source);
    const std::string shown = c.source.substr(0, 60);
    if (c.message_part.empty()) {
      EXPECT_TRUE(compiled.grammar.has_value()) << shown << ": " << compiled.grammar.error().to_string();
      EXPECT_FALSE(compiled.too_large) << shown;
      continue;
    }
    ASSERT_FALSE(compiled.grammar.has_value()) << shown;
    EXPECT_NE(compiled.grammar.error().to_string().find(c.message_part), std::string::npos)
        << shown << " gave: " << compiled.grammar.error().to_string();
    EXPECT_EQ(compiled.too_large, c.too_large) << shown;
  }
}

TEST(Limits, AMatcherPastALimitIsSpentAndSaysWhichOne) {
  std::vector<std::string> pairs;
  for (char c = 'a'; c <= 'z'; ++c) pairs.push_back(std::string(1, c) + c);
  auto env = env_of(pairs);
  ASSERT_TRUE(env);

  // Work: the 26 first bytes the mask tries alone pass a budget of 20 steps.
  auto star = must(SourceKind::Regex, "[a-z]*");
  ASSERT_TRUE(star);
  grammar::Matcher tight(star, env, grammar::ParserLimits{20, grammar::ParserLimits{}.held});
  const std::string work_message =
      "the output constraint is too complex (one token needed more than 20 steps of its parser); simplify the pattern";
  auto r = tight.step();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), work_message);
  EXPECT_TRUE(tight.spent());
  // Spent for good: commits and steps give the same error.
  auto c = tight.commit(0);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().to_string(), work_message);
  ASSERT_FALSE(tight.step().has_value());
  // The same budget suffices one commit at a time.
  grammar::Matcher committing(star, env, grammar::ParserLimits{20, grammar::ParserLimits{}.held});
  for (uint32_t t = 0; t < 200; ++t) ASSERT_TRUE(committing.commit(t % 26).has_value()) << t;

  // Held items: each byte of an ambiguous output keeps a few hundred items.
  auto ambiguous = must(SourceKind::Regex, repeated("[a-z]*", 100));
  ASSERT_TRUE(ambiguous);
  grammar::Matcher small(ambiguous, env, grammar::ParserLimits{grammar::ParserLimits{}.work, 4096});
  size_t committed = 0;
  base::Result<void> last;
  while (committed < 1000 && (last = small.commit(committed % 26))) ++committed;
  ASSERT_FALSE(last.has_value());
  EXPECT_GT(committed, 0u);
  EXPECT_EQ(last.error().to_string(),
            "the output constraint is too complex (its parser needed more than 4096 items for this output); "
            "simplify the pattern");
  EXPECT_TRUE(small.spent());
  EXPECT_LE(small.held(), 4096u);

  // The server's limits stop five thousand parts that can each take any stretch
  // within a few tokens, holding what the limit allows and no more.
  auto stars = must(SourceKind::Regex, repeated(".*", 5000));
  ASSERT_TRUE(stars);
  grammar::Matcher hostile(stars, env);
  std::optional<base::Error> stopped;
  for (int token = 0; token < 8 && !stopped; ++token) {
    auto r = hostile.step();
    auto c = r ? hostile.commit(0) : base::Result<void>(std::unexpected(r.error()));
    if (!c) stopped = c.error();
  }
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->to_string().starts_with("the output constraint is too complex (")) << stopped->to_string();
  EXPECT_TRUE(hostile.spent());
  EXPECT_LE(hostile.held(), grammar::ParserLimits{}.held);
}

TEST(Limits, BoundedRepetitionsCostTheSameAtEveryLength) {
  // Right-recursive chains (bounded repetitions, bounded arrays): without
  // following forced completions to their end every byte would complete
  // through all earlier ones, and every set would be kept.
  const struct {
    SourceKind kind;
    std::string source;
    std::string open, unit, close;
  } cases[] = {
      {SourceKind::JsonSchema, R"({"type":"string","maxLength":10000})", "\"", "ab", "\""},
      {SourceKind::Regex, "(ab|cd){0,5000}x", "", "cd", "x"},
      {SourceKind::JsonSchema, R"({"type":"array","items":{"type":"integer"},"maxItems":5000})", "[1", ",1", "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto g = must(c.kind, c.source);
    ASSERT_TRUE(g);
    auto env = env_of({c.open, c.unit, c.close});
    ASSERT_TRUE(env);
    grammar::Matcher m(g, env);
    if (!c.open.empty()) {
      ASSERT_TRUE(m.commit(0).has_value());
    }
    size_t worst = 0;
    for (int i = 0; i < 4000; ++i) {
      ASSERT_TRUE(m.commit(1).has_value()) << i;
      worst = std::max(worst, m.work());
    }
    EXPECT_LT(worst, 200u);
    EXPECT_LT(m.held(), 10u * 4000 * c.unit.size());
    auto r = m.step();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(allows(*r, 1));
    EXPECT_TRUE(allows(*r, 2));
    ASSERT_TRUE(m.commit(2).has_value());
  }
}

TEST(Limits, RealWorldPatternsAcceptWhatStdRegexMatches) {
  // An oracle outside this parser for the patterns of real tool definitions,
  // over strings that match, nearly match and do not.
  const std::vector<std::string> patterns = {
      "\\d{4}-\\d{2}-\\d{2}",
      "([01]\\d|2[0-3]):[0-5]\\d(:[0-5]\\d)?",
      "[a-zA-Z0-9._%+-]{1,64}@[a-zA-Z0-9.-]{1,63}\\.[a-zA-Z]{2,24}",
      "[a-zA-Z_][a-zA-Z0-9_]{0,63}",
      "((25[0-5]|2[0-4]\\d|1?\\d?\\d)\\.){3}(25[0-5]|2[0-4]\\d|1?\\d?\\d)",
      "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}",
      "(0|[1-9]\\d{0,5})\\.(0|[1-9]\\d{0,5})\\.(0|[1-9]\\d{0,5})(-[0-9A-Za-z.-]{1,20})?",
      "\\+?\\d{1,3}[ -]?\\(?\\d{3}\\)?[ -]?\\d{3}[ -]?\\d{4}",
  };
  const std::vector<std::string> seeds = {
      "2024-05-14", "23:59", "07:05:09", "ana.b@example.com", "a@b.co", "_id9", "room_4b", "192.168.0.1",
      "255.255.255.255", "256.1.1.1", "123e4567-e89b-12d3-a456-426614174000", "1.20.3", "1.2.3-rc.1",
      "+1 (555) 123-4567", "5551234567", "", "a", "x@", "1.2", "24:00"};
  const std::string alphabet = "0123456789abcdefxyz_.-@:+() AZ";
  std::mt19937 rng(11);
  for (const std::string& pattern : patterns) {
    SCOPED_TRACE(pattern);
    auto g = must(SourceKind::Regex, pattern);
    ASSERT_TRUE(g);
    const std::regex oracle(pattern);
    std::vector<std::string> texts = seeds;
    for (int i = 0; i < 300; ++i) {
      // Mutations of the seeds, and random strings.
      std::string t = i % 2 ? seeds[rng() % seeds.size()] : std::string();
      for (int k = rng() % 4; k >= 0; --k) {
        const size_t at = t.empty() ? 0 : rng() % (t.size() + 1);
        if (rng() % 3 == 0 && !t.empty()) {
          t.erase(at == t.size() ? at - 1 : at, 1);
        } else {
          t.insert(at, 1, alphabet[rng() % alphabet.size()]);
        }
      }
      if (i % 10 == 0) t = repeated(t.substr(0, 3), 1 + rng() % 30);
      texts.push_back(t);
    }
    for (const std::string& t : texts) {
      grammar::EarleyParser p(g);
      bool ok = true;
      for (char ch : t) ok = ok && p.push(static_cast<uint8_t>(ch));
      EXPECT_EQ(ok && p.accepting(), std::regex_match(t, oracle)) << "'" << t << "'";
    }
  }
}

TEST(Limits, UnanchoredPatternsFindWhatStdRegexSearchFindsAtAFlatCost) {
  // A schema's pattern is a search: any text may stand around the match.
  // Compiled as written, `[a-z0-9-]+` kept a partial match open from every
  // earlier position, so its cost grew with the output until the budget ran
  // out 32 tokens into an ordinary slug.
  const std::vector<std::string> patterns = {
      "[a-z0-9-]+", "https?://.+", "[a-zA-Z_][a-zA-Z0-9_]*", "\\d{2,4}-x+", "(ab|c)+d?", "a{3,5}", "(x+|y)z*",
      "^ab+", "ab+$", "^a+b?$", ".*foo.*", "(a?b?)+c", "", "x(ab){2,3}", "(ab{2,}|c)(d|e*)"};
  const std::string alphabet = "abcdexyz019-:/.fopthsAZ_";
  std::mt19937 rng(5);
  for (const std::string& pattern : patterns) {
    SCOPED_TRACE(pattern);
    std::string quoted;
    for (char ch : pattern) quoted += ch == '\\' ? "\\\\" : std::string(1, ch);
    auto g = must(SourceKind::JsonSchema, R"({"type":"string","pattern":")" + quoted + "\"}");
    ASSERT_TRUE(g);
    const std::regex oracle(pattern);
    for (int i = 0; i < 400; ++i) {
      std::string t;
      for (int k = rng() % 12; k > 0; --k) t += alphabet[rng() % alphabet.size()];
      if (i % 4 == 0) t.insert(t.empty() ? 0 : rng() % t.size(), i % 8 ? "abbc" : "https://x");
      grammar::EarleyParser p(g);
      bool ok = true;
      for (char ch : "\"" + t + "\"") ok = ok && p.push(static_cast<uint8_t>(ch));
      EXPECT_EQ(ok && p.accepting(), std::regex_search(t, oracle)) << "'" << t << "'";
    }
  }

  // The cost of a step stays flat along a long matching run.
  for (const std::string schema : {R"({"type":"string","pattern":"[a-z0-9-]+"})",
                                   R"({"type":"string","pattern":"https?://.+"})"}) {
    SCOPED_TRACE(schema);
    auto g = must(SourceKind::JsonSchema, schema);
    ASSERT_TRUE(g);
    auto env = env_of({"\"https://", "ab-", "9x", "\""});
    ASSERT_TRUE(env);
    grammar::Matcher m(g, env);
    ASSERT_TRUE(m.commit(0).has_value());
    size_t worst = 0;
    for (int i = 0; i < 4000; ++i) {
      auto c = m.commit(1 + i % 2);
      ASSERT_TRUE(c.has_value()) << i << ": " << c.error().to_string();
      worst = std::max(worst, m.work());
    }
    EXPECT_LT(worst, 200u);
    EXPECT_LT(m.held(), 60000u);
    auto r = m.step();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(allows(*r, 3));
  }
}

TEST(Limits, MasksOfOrdinarySchemasHoldAlongLongOutputs) {
  // The matcher's parser compacts what it no longer needs after each commit;
  // a parser that keeps everything judges every token of the vocabulary.
  const std::string schemas[] = {
      R"({"type":"object","properties":{"date":{"type":"string","pattern":"^\\d{4}-\\d{2}-\\d{2}$"},)"
      R"("email":{"type":"string","pattern":"^[a-z0-9._%+-]+@[a-z0-9.-]+\\.[a-z]{2,}$"},)"
      R"("id":{"type":"string","pattern":"^[a-z_][a-z0-9_]{0,63}$"},"note":{"type":"string","maxLength":300}},)"
      R"("required":["date","email","id","note"],"additionalProperties":false})",
      R"({"type":"object","properties":{"items":{"type":"array","maxItems":50,"items":{"type":"object",)"
      R"("properties":{"kind":{"enum":["a","bb","abc"]},"n":{"type":"integer"},"tags":{"type":"array",)"
      R"("items":{"type":"string","maxLength":5}}},"required":["kind"]}}},"required":["items"]})",
  };
  std::vector<std::string> vocab = {
      "{", "}", "[", "]", "\"", ":", ",", " ", "\":\"", "\",\"", "\"}", "0", "1", "2", "9", "12", "-", "-0", "_", "ab",
      "bb", "abc", "a1", "@", ".", ".com", "@ex", "\\n", "date", "email", "id", "note", "items", "kind", "tags",
      "\"kind\":", "\"n\":", "\"tags\":[", "{\"kind\":\"abc\"", "\xC3\xA9"};
  for (char c = 'a'; c <= 'z'; ++c) vocab.emplace_back(1, c);
  auto env = env_of(vocab);
  ASSERT_TRUE(env);
  const auto eos = static_cast<uint32_t>(vocab.size());
  for (const std::string& schema : schemas) {
    auto g = must(SourceKind::JsonSchema, schema);
    ASSERT_TRUE(g);
    for (uint32_t seed = 0; seed < 3; ++seed) {
      grammar::Matcher m(g, env);
      grammar::EarleyParser reference(g);
      std::mt19937 rng(seed);
      std::string out;
      for (int step = 0; step < 250; ++step) {
        auto r = m.step();
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        if (!r->mask) break;
        std::vector<uint32_t> choices;
        for (uint32_t id = 0; id < vocab.size(); ++id) {
          size_t pushed = 0;
          for (char ch : vocab[id]) {
            if (!reference.push(static_cast<uint8_t>(ch))) break;
            ++pushed;
          }
          const bool viable = pushed == vocab[id].size();
          for (; pushed > 0; --pushed) reference.pop();
          ASSERT_EQ(allows(*r, id), viable) << "after " << out << " token " << vocab[id];
          if (viable) choices.push_back(id);
        }
        ASSERT_EQ(allows(*r, eos), reference.accepting()) << out;
        if (choices.empty()) break;
        // Mostly tokens that keep the output going, so it grows long.
        uint32_t pick = choices[rng() % choices.size()];
        for (int k = 0; k < 4 && vocab[pick].find_first_of("}]") != std::string::npos; ++k)
          pick = choices[rng() % choices.size()];
        ASSERT_TRUE(m.commit(pick).has_value());
        for (char ch : vocab[pick]) ASSERT_TRUE(reference.push(static_cast<uint8_t>(ch)));
        out += vocab[pick];
      }
      EXPECT_GT(out.size(), 100u) << out;
    }
  }
}

// A textbook Earley recognizer that keeps every item and knows nothing of
// nullable tables or chains: an empty completion in a set advances the items
// waiting there, those found before it and those found after.
class PlainEarley {
 public:
  explicit PlainEarley(std::shared_ptr<const grammar::Grammar> g) : g_(std::move(g)) {
    sets_.emplace_back();
    for (uint32_t r : g_->rules_of[g_->start]) add(0, {r, 0, 0});
    close(0);
  }
  bool push(uint8_t b) {
    sets_.emplace_back();
    const size_t k = sets_.size() - 1;
    for (const Item& it : sets_[k - 1].items)
      if (const grammar::Sym s = next_of(it);
          grammar::is_terminal(s) && g_->terminals[grammar::terminal_index(s)].test(b))
        add(k, {it[0], it[1] + 1, it[2]});
    if (sets_[k].items.empty()) {
      sets_.pop_back();
      return false;
    }
    close(k);
    return true;
  }
  void pop() { sets_.pop_back(); }
  grammar::ByteSet next_bytes() const {
    grammar::ByteSet out;
    for (const Item& it : sets_.back().items)
      if (const grammar::Sym s = next_of(it); grammar::is_terminal(s)) out |= g_->terminals[grammar::terminal_index(s)];
    return out;
  }
  bool accepting() const {
    for (const Item& it : sets_.back().items)
      if (g_->rules[it[0]].lhs == g_->start && it[2] == 0 && next_of(it) == kEnd) return true;
    return false;
  }

 private:
  using Item = std::array<uint32_t, 3>;  // rule, dot, origin
  struct Set {
    std::vector<Item> items;
    std::unordered_set<uint64_t> seen;
    std::map<grammar::Sym, std::vector<Item>> waiting;
    std::set<grammar::Sym> empty_here;  // completed within this set
  };
  static constexpr grammar::Sym kEnd = INT32_MAX;
  grammar::Sym next_of(const Item& it) const {
    const auto& rhs = g_->rules[it[0]].rhs;
    return it[1] < rhs.size() ? rhs[it[1]] : kEnd;
  }
  void add(size_t k, Item it) {
    if (sets_[k].seen.insert(uint64_t{it[0]} | uint64_t{it[1]} << 24 | uint64_t{it[2]} << 40).second)
      sets_[k].items.push_back(it);
  }
  void close(size_t k) {
    for (size_t i = 0; i < sets_[k].items.size(); ++i) {
      const Item it = sets_[k].items[i];
      const grammar::Sym s = next_of(it);
      if (s == kEnd) {
        const auto lhs = static_cast<grammar::Sym>(g_->rules[it[0]].lhs);
        if (it[2] == k) sets_[k].empty_here.insert(lhs);
        const auto w = sets_[it[2]].waiting.find(lhs);
        if (w == sets_[it[2]].waiting.end()) continue;
        const std::vector<Item> parents = w->second;
        for (const Item& p : parents) add(k, {p[0], p[1] + 1, p[2]});
      } else if (!grammar::is_terminal(s)) {
        sets_[k].waiting[s].push_back(it);
        for (uint32_t r : g_->rules_of[static_cast<uint32_t>(s)]) add(k, {r, 0, static_cast<uint32_t>(k)});
        if (sets_[k].empty_here.count(s)) add(k, {it[0], it[1] + 1, it[2]});
      }
    }
  }
  std::shared_ptr<const grammar::Grammar> g_;
  std::vector<Set> sets_;
};

// A small random grammar over the bytes a, b, c: empty rules, unit rules and
// their cycles, left and right recursion, and bounded repetitions (the
// right-recursive chains the parser shortcuts).
std::shared_ptr<const grammar::Grammar> random_grammar(std::mt19937& rng) {
  grammar::GrammarBuilder b;
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::vector<grammar::Sym> terminals;
  for (const char* set : {"a", "b", "c", "ab", "bc"}) {
    grammar::ByteSet s;
    for (const char* p = set; *p; ++p) s.set(static_cast<uint8_t>(*p));
    terminals.push_back(b.terminal(s));
  }
  const size_t n = 2 + pick(5);
  std::vector<uint32_t> nts;
  for (size_t i = 0; i < n; ++i) nts.push_back(b.add_nonterminal("n"));
  auto symbol = [&]() -> grammar::Sym {
    return pick(100) < 45 ? terminals[pick(terminals.size())] : static_cast<grammar::Sym>(nts[pick(nts.size())]);
  };
  for (size_t i = 0; i < n; ++i) {
    for (size_t r = 1 + pick(3); r-- > 0;) {
      std::vector<grammar::Sym> rhs;
      for (size_t len = pick(100) < 15 ? 0 : 1 + pick(3); len-- > 0;) rhs.push_back(symbol());
      if (pick(100) < 25) {
        auto rep = b.repeat(symbol(), pick(2), pick(4) == 0 ? std::nullopt : std::optional<size_t>(2 + pick(5)));
        if (!rep) return nullptr;
        rhs.insert(rhs.begin() + static_cast<std::ptrdiff_t>(pick(rhs.size() + 1)), *rep);
      }
      if (!b.add_rule(nts[i], std::move(rhs))) return nullptr;
    }
  }
  auto g = std::move(b).build(static_cast<grammar::Sym>(nts[0]));
  return g ? std::make_shared<const grammar::Grammar>(std::move(*g)) : nullptr;
}

TEST(Limits, MasksOfRandomGrammarsEqualAPlainParsersAlongCompactedOutputs) {
  // Every string of one or two of the bytes a, b, c is a token, and a few of three.
  std::vector<std::string> vocab = {"abc", "bca", "cab", "aaa", "ccb"};
  for (char x : std::string("abc")) {
    vocab.emplace_back(1, x);
    for (char y : std::string("abc")) vocab.push_back(std::string{x, y});
  }
  auto env = env_of(vocab);
  ASSERT_TRUE(env);
  const auto eos = static_cast<uint32_t>(vocab.size());
  std::mt19937 rng(2024);
  int grammars = 0;
  while (grammars < 100) {
    auto g = random_grammar(rng);
    if (!g) continue;
    ++grammars;
    grammar::Matcher m(g, env);
    PlainEarley plain(g);
    std::string out;
    for (int step = 0; step < 24; ++step) {
      auto r = m.step();
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      if (!r->mask) {
        ASSERT_TRUE(plain.accepting() && plain.next_bytes().empty()) << "grammar " << grammars << " after " << out;
        break;
      }
      // Tokens are judged a byte at a time: a token is viable when the plain
      // parser takes its bytes before the last and may take the last.
      std::vector<uint8_t> viable(vocab.size(), 0);
      for (uint32_t id = 0; id < vocab.size(); ++id) {
        const std::string& t = vocab[id];
        size_t pushed = 0;
        while (pushed + 1 < t.size() && plain.push(static_cast<uint8_t>(t[pushed]))) ++pushed;
        viable[id] = pushed + 1 == t.size() && plain.next_bytes().test(static_cast<uint8_t>(t.back()));
        for (; pushed > 0; --pushed) plain.pop();
      }
      std::vector<uint32_t> choices, refused;
      for (uint32_t id = 0; id < vocab.size(); ++id) {
        ASSERT_EQ(allows(*r, id), viable[id] != 0)
            << "grammar " << grammars << " after '" << out << "' token " << vocab[id];
        (viable[id] ? choices : refused).push_back(id);
      }
      ASSERT_EQ(allows(*r, eos), plain.accepting()) << "grammar " << grammars << " after '" << out << "'";
      if (choices.empty()) break;
      // A token that does not fit changes nothing, even past the settled bytes.
      if (!refused.empty()) {
        ASSERT_FALSE(m.commit(refused[rng() % refused.size()]).has_value());
      }
      const uint32_t pick = choices[rng() % choices.size()];
      ASSERT_TRUE(m.commit(pick).has_value());
      for (char ch : vocab[pick]) ASSERT_TRUE(plain.push(static_cast<uint8_t>(ch)));
      out += vocab[pick];
    }
  }
}

}  // namespace
