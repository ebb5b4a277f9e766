#include "lib/yaml/document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <variant>
#include <vector>

namespace {

using yaml::EventKind;
using yaml::ScalarStyle;

// One line per event: +MAP/-MAP, +SEQ/-SEQ, =VAL with a style mark and the
// text, *N for an alias to event N, <tag> when tagged, and @line:column.
std::string dump(const yaml::Document& doc) {
  std::string out;
  for (size_t i = 0; i < doc.size(); ++i) {
    const auto& e = doc[i];
    if (!out.empty()) out += ' ';
    switch (e.kind) {
      case EventKind::Scalar: {
        const char* styles = ":'\"|>";
        out += fmt::format("={}{}", styles[static_cast<int>(e.style)], doc.text(e));
        break;
      }
      case EventKind::SequenceStart: out += "+SEQ"; break;
      case EventKind::SequenceEnd: out += "-SEQ"; break;
      case EventKind::MappingStart: out += "+MAP"; break;
      case EventKind::MappingEnd: out += "-MAP"; break;
      case EventKind::Alias: out += fmt::format("*{}", e.target); break;
      case EventKind::NoNode: out += "NONE"; break;
    }
    if (doc.has_tag(e)) out += fmt::format("<{}>", doc.tag(e));
  }
  return out;
}

yaml::Document first(std::string_view text) {
  yaml::Loader loader(text);
  auto doc = loader.next_document();
  EXPECT_TRUE(doc.has_value());
  return doc ? std::move(*doc) : yaml::Document();
}

TEST(Document, EventsWithStylesTagsAndAliases) {
  struct Case {
    std::string text, events;
  } cases[] = {
      {"", "NONE"},
      {"# only a comment\n", "NONE"},
      {"---\n", "=:"},
      {"a: 1\nb:\n", "+MAP =:a =:1 =:b =: -MAP"},
      {"- 'x'\n- \"y\"\n- |\n  lit\n- >-\n  fold\n", "+SEQ ='x =\"y =|lit\n =>fold -SEQ"},
      {"a: !!int 5\nb: !x\nc: !<tag:other> [ ]\nd: !\n", "+MAP =:a =:5<tag:yaml.org,2002:int> =:b =:<!x> =:c +SEQ<tag:other> -SEQ =:d =:<!> -MAP"},
      {"a: &x 1\nb: *x\n", "+MAP =:a =:1 =:b *2 -MAP"},
      // A later anchor of the same name binds it anew; other anchors between
      // and after do not disturb either binding.
      {"- &a 1\n- &b 2\n- *a\n- &a 3\n- &c 4\n- *a\n- *b\n", "+SEQ =:1 =:2 *1 =:3 =:4 *4 *2 -SEQ"},
      // An anchor is bound when its node starts, so a node can hold itself.
      {"&r [*r]\n", "+SEQ *0 -SEQ"},
      {"{? [k] : v}", "+MAP +SEQ =:k -SEQ =:v -MAP"},
  };
  for (const auto& c : cases) {
    auto doc = first(c.text);
    EXPECT_EQ(dump(doc), c.events) << c.text;
    EXPECT_FALSE(doc.failure().has_value()) << c.text;
  }
}

TEST(Document, MarksAreZeroBased) {
  auto doc = first("# c\nkey:\n  - v\n");
  ASSERT_EQ(doc.size(), 6u);  // +MAP =key +SEQ =v -SEQ -MAP
  EXPECT_EQ(doc[0].mark, (yaml::Mark{4, 1, 0}));   // the mapping
  EXPECT_EQ(doc[1].mark, (yaml::Mark{4, 1, 0}));   // key
  EXPECT_EQ(doc[2].mark, (yaml::Mark{11, 2, 2}));  // the sequence
  EXPECT_EQ(doc[3].mark, (yaml::Mark{13, 2, 4}));  // v
}

TEST(Document, NodeEndsAndWeights) {
  auto doc = first("a: [x, {b: yy}]\nc: d\n");
  // +MAP =a +SEQ =x +MAP =b =yy -MAP -SEQ =c =d -MAP
  ASSERT_EQ(doc.size(), 12u);
  EXPECT_EQ(doc[0].end, 12u);
  EXPECT_EQ(doc[2].end, 9u);
  EXPECT_EQ(doc[4].end, 8u);
  EXPECT_EQ(doc[3].end, 4u);
  EXPECT_EQ(doc.weight(2), 7u + 4u);  // seven events, "x", "b", "yy"
  EXPECT_EQ(doc.total_weight(), 12u + 7u);
}

TEST(Document, UnknownAnchorStopsLoadingAtTheAlias) {
  auto doc = first("a: *later\nb: &later 1\n");
  EXPECT_EQ(dump(doc), "+MAP =:a");
  ASSERT_TRUE(doc.failure().has_value());
  EXPECT_EQ(std::get<yaml::UnknownAnchor>(*doc.failure()).mark, (yaml::Mark{3, 0, 3}));
}

TEST(Document, SyntaxErrorKeepsTheEventsBeforeIt) {
  auto doc = first("a: 1\nb: [2\nc: 3\n");
  ASSERT_TRUE(doc.failure().has_value());
  const auto& e = std::get<yaml::SyntaxError>(*doc.failure());
  EXPECT_THAT(dump(doc), testing::StartsWith("+MAP =:a =:1 =:b +SEQ =:2"));
  EXPECT_EQ(e.to_string(),
            "did not find expected ',' or ']' at line 3 column 2, while parsing a flow sequence at line 2 column 4");
}

TEST(SyntaxError, DisplayLeavesOutTheFirstCharacterAndRepeatedPositions) {
  using yaml::Mark;
  using yaml::SyntaxError;
  struct Case {
    SyntaxError error;
    std::string text;
  } cases[] = {
      {{"p", Mark{5, 1, 2}, 0, std::nullopt, {}}, "p at line 2 column 3"},
      {{"p", Mark{}, 0, std::nullopt, {}}, "p"},
      {{"p", Mark{}, 7, std::nullopt, {}}, "p at position 7"},
      {{"p", Mark{5, 1, 2}, 0, "while c", Mark{0, 0, 4}}, "p at line 2 column 3, while c at line 1 column 5"},
      {{"p", Mark{5, 1, 2}, 0, "while c", Mark{5, 1, 2}}, "p at line 2 column 3, while c"},
      {{"p", Mark{5, 1, 2}, 0, "while c", Mark{}}, "p at line 2 column 3, while c"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(Document, NestingDeeperThanTheLimitStopsLoading) {
  // Flow and block collections count alike; the limit holds whether or not
  // anyone reads the deep value.
  const size_t limit = yaml::kMaxNesting;
  struct Case {
    std::string text;
    bool refused;
    yaml::Mark mark;  // of the collection one level too deep
  };
  const Case cases[] = {
      {std::string(limit, '[') + std::string(limit, ']'), false, {}},
      {std::string(limit + 1, '[') + std::string(limit + 1, ']'), true, {limit, 0, limit}},
      {"unread: " + std::string(limit, '{') + std::string(limit, '}') + "\n", true, {8 + limit - 1, 0, 8 + limit - 1}},
      {"a:\n  - " + std::string(limit - 2, '[') + std::string(limit - 2, ']') + "\n", false, {}},
      {"a:\n  - " + std::string(limit - 1, '[') + std::string(limit - 1, ']') + "\n", true,
       {7 + limit - 2, 1, 4 + limit - 2}},
  };
  for (const auto& c : cases) {
    auto doc = first(c.text);
    if (!c.refused) {
      EXPECT_FALSE(doc.failure().has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(doc.failure().has_value()) << c.text;
    ASSERT_TRUE(std::holds_alternative<yaml::NestingTooDeep>(*doc.failure())) << c.text;
    EXPECT_EQ(std::get<yaml::NestingTooDeep>(*doc.failure()).mark, c.mark) << c.text;
  }
}

TEST(Loader, StreamOfDocuments) {
  struct Case {
    std::string text;
    int documents;  // documents the loader gives
  } cases[] = {
      {"", 1},
      {"a: 1\n", 1},
      {"a: 1\n...\n", 1},
      {"a: 1\n---\n", 2},
      {"a: 1\n---\nb: 2\n", 2},
      {"a: 1\n...\nb: 2\n", 2},
      {"--- 1\n--- 2\n--- 3\n", 3},
  };
  for (const auto& c : cases) {
    yaml::Loader loader(c.text);
    int n = 0;
    while (loader.next_document()) ++n;
    EXPECT_EQ(n, c.documents) << c.text;
  }
  // A malformed second document is still a document.
  yaml::Loader loader("a: 1\n---\n[\n");
  ASSERT_TRUE(loader.next_document().has_value());
  auto second = loader.next_document();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->failure().has_value());
  EXPECT_FALSE(loader.next_document().has_value());
}

}  // namespace
