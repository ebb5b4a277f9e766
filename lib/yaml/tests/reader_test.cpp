/*
 * Checks the reading layer over loaded documents: how Path and Error render, and how
 * YamlDocumentReader walks events under its limits. count_scalars is a generic walker that enters
 * collections through nested and replays aliases through follow. Its totals and errors expose the
 * 128-level depth budget, the limits on alias replay, and load failures surfacing at the end of
 * the events. Other tests drive skip on a ReadSession and check invalid_type's wording for each
 * kind of node.
 */
#include "lib/yaml/reader.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace {

using yaml::Error;
using yaml::EventKind;
using yaml::Path;
using yaml::Result;
using yaml::YamlDocumentReader;

// The root prints "." alone and before an index, but adds nothing before a key; unknown keys show
// as "?".
TEST(Path, RendersKeysIndexesAndUnknownKeys) {
  const Path& root = Path::root();
  Path gen = root.key("generation");
  Path top_k = gen.key("top_k");
  Path stages = gen.key("stages");
  Path first = stages.index(1);
  Path name = first.key("name");
  Path unknown = root.unknown_key();
  Path under_unknown = gen.unknown_key();
  Path root_elem = root.index(0);
  EXPECT_EQ(root.to_string(), ".");
  EXPECT_EQ(gen.to_string(), "generation");
  EXPECT_EQ(top_k.to_string(), "generation.top_k");
  EXPECT_EQ(name.to_string(), "generation.stages[1].name");
  EXPECT_EQ(unknown.to_string(), "?");
  EXPECT_EQ(under_unknown.to_string(), "generation.?");
  EXPECT_EQ(root_elem.to_string(), ".[0]");
}

TEST(Error, TextsWithPathAndPosition) {
  Path gen = Path::root().key("generation");
  Path temp = gen.key("temperature");
  struct Case {
    Error error;
    std::string text;
  } cases[] = {
      {Error::message("m"), "m"},
      {Error::recursion_limit({10, 2, 4}), "recursion limit exceeded at line 3 column 5"},
      {Error::recursion_limit({}), "recursion limit exceeded"},
      {Error::unknown_anchor({3, 0, 3}), "unknown anchor at line 1 column 4"},
      {Error::repetition_limit(), "repetition limit exceeded"},
      {Error::more_than_one_document(), "deserializing from YAML containing more than one document is not supported"},
      {Error::end_of_stream(), "EOF while parsing a value"},
      {Error::missing_field("kind"), "missing field `kind`"},
      {Error::duplicate_field("top_k"), "duplicate field `top_k`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);

  // locate puts the path in front and the one-based line and column after; a second locate changes
  // neither.
  Error e = Error::invalid_type("string \"hot\"", "f32");
  e.locate({40, 2, 15}, temp);
  EXPECT_EQ(e.to_string(), "generation.temperature: invalid type: string \"hot\", expected f32 at line 3 column 16");
  e.locate({0, 0, 0}, Path::root());  // the first position sticks
  EXPECT_EQ(e.path(), "generation.temperature");

  Error at_root = Error::duplicate_field("model");
  at_root.locate({0, 0, 0}, Path::root());
  EXPECT_EQ(at_root.to_string(), "duplicate field `model`");
  Error line2 = Error::duplicate_field("model");
  line2.locate({4, 1, 0}, Path::root());
  EXPECT_EQ(line2.to_string(), "duplicate field `model` at line 2 column 1");

  Error fixed = Error::recursion_limit({10, 2, 4});
  fixed.locate({0, 5, 5}, temp);  // fixed kinds keep what they have
  EXPECT_EQ(fixed.to_string(), "recursion limit exceeded at line 3 column 5");

}

// Reads any node into a count of the scalars it holds, following aliases
// and taking one depth level per collection, as a typed reader would.
Result<uint64_t> count_scalars(YamlDocumentReader& r) {
  // Each call reads exactly one whole node, so on return the reader stands on the next sibling or
  // on the parent's end event.
  auto ev = r.next();
  if (!ev) return yaml::fail(ev.error());
  const yaml::Event& e = **ev;
  switch (e.kind) {
    // follow runs the callback on a reader replaying the anchored node, so an alias counts that
    // node's scalars again.
    case EventKind::Alias: return r.follow(e, [](YamlDocumentReader& a) { return count_scalars(a); });
    case EventKind::Scalar: return 1;
    case EventKind::NoNode: return 0;
    case EventKind::SequenceStart:
    case EventKind::MappingStart:
      // nested takes one level of the depth budget for this collection and ties a recursion-limit
      // error to e.mark, as the 129-bracket test shows.
      return r.nested(e.mark, [&]() -> Result<uint64_t> {
        uint64_t n = 0;
        for (;;) {
          auto peek = r.peek();
          if (!peek) return yaml::fail(peek.error());
          if ((*peek)->kind == EventKind::SequenceEnd || (*peek)->kind == EventKind::MappingEnd) {
            (void)r.next();
            return n;
          }
          auto inner = count_scalars(r);
          if (!inner) return inner;
          n += *inner;
        }
      });
    default: return yaml::fail(Error::message("unexpected end"));
  }
}

Result<uint64_t> count(std::string_view text) {
  return yaml::read_single_document(text, [](YamlDocumentReader& r) { return count_scalars(r); });
}

std::string nested_sequences(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The 129th bracket sits at zero-based column 128, reported one-based as column 129.
TEST(Reader, DepthBudgetIs128Levels) {
  EXPECT_EQ(count(nested_sequences(128)).value(), 0u);
  auto too_deep = count(nested_sequences(129));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().to_string(), "recursion limit exceeded at line 1 column 129");
  // Self-reference ends at a limit instead of looping.
  auto recursive = count("&r [*r]");
  ASSERT_FALSE(recursive.has_value());
  // Each replay of *r opens another sequence inside the last, so the depth budget is what runs
  // out.
  EXPECT_EQ(recursive.error().kind(), Error::Kind::RecursionLimit);
}

TEST(Reader, AliasesReplayTheirAnchoredNodes) {
  // Keys a, b and c give 3, and the sequence gives 3 where anchored plus 3 for each of its two
  // aliases.
  EXPECT_EQ(count("a: &x [1, 2, 3]\nb: *x\nc: *x\n").value(), 3u + 3u + 3u + 3u);
}

TEST(Reader, AliasBombIsRefusedBeforeItIsBuilt) {
  // Each level lists ten aliases of the level before: 10^8 scalars if replayed.
  std::string bomb = "l0: &l0 [a, b, c, d, e, f, g, h, i, j]\n";
  for (int i = 1; i <= 8; ++i) {
    bomb += fmt::format("l{}: &l{} [", i, i);
    for (int k = 0; k < 10; ++k) bomb += fmt::format("{}*l{}", k ? ", " : "", i - 1);
    bomb += "]\n";
  }
  auto r = count(bomb);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "repetition limit exceeded");

  // One wide level: few jumps, but each replays a large node.
  std::string wide = "big: &big [";
  for (int i = 0; i < 5000; ++i) wide += fmt::format("{}v{}", i ? ", " : "", i);
  wide += "]\nrefs: [";
  for (int i = 0; i < 200; ++i) wide += fmt::format("{}*big", i ? ", " : "");
  wide += "]\n";
  auto w = count(wide);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().to_string(), "repetition limit exceeded");

  // A few replays of the same node are ordinary reuse.
  std::string reuse = "big: &big [";
  for (int i = 0; i < 5000; ++i) reuse += fmt::format("{}v{}", i ? ", " : "", i);
  reuse += "]\nrefs: [*big, *big, *big]\n";
  // Four copies of the 5000 scalars (the anchored one and three aliases) plus the keys big and
  // refs.
  EXPECT_EQ(count(reuse).value(), 4u * 5000u + 2u);
}

TEST(Reader, JumpBudgetIsHundredPerEvent) {
  // Aliases of aliases of a one-character scalar: the replayed weight stays
  // small, the number of jumps does not.
  auto levels = [](int n) {
    std::string text = "s: &s x\n";
    for (int i = 1; i <= n; ++i) {
      std::string prev = i == 1 ? "s" : fmt::format("l{}", i - 1);
      text += fmt::format("l{}: &l{} [*{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}]\n", i, i,
                          fmt::arg("p", prev));
    }
    return text;
  };
  // 45 events: up to 4500 jumps. Three levels take 1110 jumps.
  EXPECT_EQ(count(levels(3)).value(), 1u + 10u + 100u + 1000u + 4u);
  auto four = count(levels(4));  // 11110 jumps
  ASSERT_FALSE(four.has_value());
  EXPECT_EQ(four.error().to_string(), "repetition limit exceeded");
}

TEST(Reader, SkipTakesWholeNodesWithoutFollowingAliases) {
  // *unused names no anchor, so loading stops there and the events end inside the first item.
  yaml::Loader loader("- {a: [1, {b: *unused}], c: 2}\n- next\n");
  auto doc = loader.next_document();
  ASSERT_TRUE(doc);
  // The alias names no anchor, so loading stops there.
  ASSERT_TRUE(doc->failure());
  yaml::ReadSession session(*doc);
  auto r = session.root();
  ASSERT_TRUE(r.next());  // the outer sequence
  // skip runs into the end of the truncated events and returns the load failure; the alias at
  // zero-based column 14 shows as column 15.
  auto skipped = r.skip();
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error().to_string(), "unknown anchor at line 1 column 15");

  // With the sequence and the mapping around it, within the nesting loading allows.
  const std::string text = "- &a {a: [1, {b: *a}], c: " + nested_sequences(125) + "}\n- next\n";
  yaml::Loader ok_loader(text);
  auto ok = ok_loader.next_document();
  ASSERT_TRUE(ok && !ok->failure());
  yaml::ReadSession s2(*ok);
  auto r2 = s2.root();
  ASSERT_TRUE(r2.next());
  ASSERT_TRUE(r2.skip().has_value());  // skipping takes none of the reader's depth
  auto after = r2.next();
  ASSERT_TRUE(after.has_value());
  // After the skip the reader stands on the second item of the outer sequence.
  EXPECT_EQ(r2.text(**after), "next");
}

TEST(Reader, EventsRunningOutReportTheLoadFailure) {
  // The unclosed flow sequence reaches the reader as a Syntax error once the events run out.
  auto syntax = count("a: [1, 2\n");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().kind(), Error::Kind::Syntax);
  auto anchor = count("a: [1, *nope]\n");
  ASSERT_FALSE(anchor.has_value());
  EXPECT_EQ(anchor.error().to_string(), "unknown anchor at line 1 column 8");
}

TEST(Reader, SingleDocumentOnly) {
  EXPECT_EQ(count("").value(), 0u);
  EXPECT_EQ(count(std::string_view()).value(), 0u);  // an empty view without storage
  // A "..." end marker with nothing after it is still one document; the key a and value 1 give 2.
  EXPECT_EQ(count("a: 1\n...\n").value(), 2u);
  // In the third text the second document is malformed, yet the error is about there being two
  // documents, not about its syntax.
  for (const char* text : {"a: 1\n---\n", "a: 1\n---\nb: 2\n", "a: 1\n...\n]\n", "--- 1\n--- 2\n"}) {
    auto r = count(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), Error::Kind::MoreThanOneDocument) << text;
  }
  // An error in the first document comes before the second document.
  auto first_error = count("[*x]\n---\n");
  ASSERT_FALSE(first_error.has_value());
  EXPECT_EQ(first_error.error().kind(), Error::Kind::UnknownAnchor);
}

// Quoted and !!str scalars read as strings, !!int forces an integer, !local leaves plain typing
// alone, and a tag whose text does not fit it gives "invalid value" instead of "invalid type".
TEST(Reader, NodesOfTheWrongKindAreDescribed) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"x", "invalid type: string \"x\", expected T"},
      {"'5'", "invalid type: string \"5\", expected T"},
      {"\"5\"", "invalid type: string \"5\", expected T"},
      {"!!int \"5\"", "invalid type: integer `5`, expected T"},
      {"!!int abc", "invalid value: string \"abc\", expected an integer"},
      {"!!float x", "invalid value: string \"x\", expected a float"},
      {"!!bool yes", "invalid value: string \"yes\", expected a boolean"},
      {"!!null ''", "invalid value: string \"\", expected null"},
      {"!!null ~", "unit value"},
      {"!!str 5", "invalid type: string \"5\", expected T"},
      {"!local 5", "invalid type: integer `5`, expected T"},
      {"!local '5'", "invalid type: string \"5\", expected T"},
      {"~", "invalid type: unit value, expected T"},
      {"[1]", "invalid type: sequence, expected T"},
      {"{}", "invalid type: map, expected T"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto r = yaml::read_single_document(c.text, [](YamlDocumentReader& r) -> Result<int> {
      auto ev = r.next();
      if (!ev) return yaml::fail(ev.error());
      return yaml::fail(r.invalid_type(**ev, "T"));
    });
    ASSERT_FALSE(r.has_value());
    std::string text = r.error().to_string();
    // The "unit value" row is shorthand: "!!null ~" must yield the full invalid-type message for a
    // null.
    if (std::string_view(c.error) == "unit value") {
      EXPECT_EQ(text, "invalid type: unit value, expected T") << c.text;
    } else {
      EXPECT_EQ(text, c.error) << c.text;
    }
  }
}

}  // namespace
