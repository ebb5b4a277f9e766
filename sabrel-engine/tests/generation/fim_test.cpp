/*
 * Tests FimTokens in three ways: finding a fill-in-the-middle token family anywhere in a parsed
 * tokenizer config, laying out a prompt around a prefix and a suffix, and loading the config from
 * a model directory. Detection only counts whole string values, at any depth, and never member
 * names. When both families are complete the first family wins. Loading has two outcomes besides
 * finding tokens: success with no tokens when there is nothing usable, and an error naming the
 * path when the file cannot be read or parsed.
 */
#include "sabrel-engine/generation/fim.h"

#include <gtest/gtest.h>

#include "inference-metadata/tests/temp_dir.h"
#include "lib/json/reader.h"

namespace sabrel::engine {
namespace {

// The fourth member is the suffix_first flag, cleared here, so format_prompt puts the prefix pair
// before the suffix pair.
const FimTokens kQwen{"<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>", false};
const FimTokens kCodeLlama{"<PRE>", "<MID>", "<SUF>", false};

TEST(FimTokens, DetectFamilies) {
  struct Case {
    const char* what;
    const char* json;
    std::optional<FimTokens> tokens;
  } cases[] = {
      {"family 1 among added tokens",
       R"({"added_tokens_decoder": {"5": {"content": "<|fim_prefix|>"}, "6": {"content": "<|fim_middle|>"},
           "7": {"content": "<|fim_suffix|>"}}})",
       kQwen},
      {"family 2 in a list", R"({"additional_special_tokens": ["<PRE>", "<SUF>", "<MID>", "<EOT>"]})", kCodeLlama},
      {"both: family 1 wins", R"(["<PRE>", "<SUF>", "<MID>", [["<|fim_prefix|>"], "<|fim_suffix|>"], "<|fim_middle|>"])",
       kQwen},
      {"family 1 incomplete falls through to 2",
       R"({"a": "<|fim_prefix|>", "b": "<|fim_suffix|>", "c": ["<PRE>", "<MID>", "<SUF>"]})", kCodeLlama},
      {"both incomplete", R"({"a": "<|fim_prefix|>", "b": "<|fim_suffix|>", "c": ["<PRE>", "<MID>"]})", std::nullopt},
      {"member names do not count", R"({"<PRE>": 1, "<SUF>": 2, "<MID>": 3})", std::nullopt},
      {"longer strings do not count", R"(["<PRE> ", "x<SUF>", "<MID>"])", std::nullopt},
      {"scalars", R"(42)", std::nullopt},
  };
  // The "both" case hides one token two arrays deep, which shows detection descends through nested
  // arrays as well as objects.
  for (const Case& c : cases) {
    auto value = json::parse(c.json);
    ASSERT_TRUE(value) << c.what;
    EXPECT_EQ(FimTokens::detect(*value), c.tokens) << c.what;
  }
}

// The layout is prefix marker, prefix, suffix marker, suffix, middle marker. Setting suffix_first
// moves the suffix pair ahead of the prefix pair. Empty texts leave only the three markers.
TEST(FimTokens, FormatPrompt) {
  EXPECT_EQ(kQwen.format_prompt("def f(x):\n", " return x\n"),
            "<|fim_prefix|>def f(x):\n<|fim_suffix|> return x\n<|fim_middle|>");
  EXPECT_EQ(kCodeLlama.format_prompt("", ""), "<PRE><SUF><MID>");
  FimTokens suffix_first = kCodeLlama;
  suffix_first.suffix_first = true;
  EXPECT_EQ(suffix_first.format_prompt("P", "S"), "<SUF>S<PRE>P<MID>");
}

TEST(FimTokens, LoadFromModelDirectory) {
  sabrel::testing::TempDir missing;
  auto none = FimTokens::load(missing.path());
  ASSERT_TRUE(none);
  // Load wraps an optional in a Result, so a missing config is a success that holds no tokens.
  EXPECT_FALSE(*none);

  sabrel::testing::TempDir as_dir;
  // A directory under the config's name is treated like a missing file, not as a read error.
  as_dir.mkdir("tokenizer_config.json");
  EXPECT_FALSE(*FimTokens::load(as_dir.path()));

  sabrel::testing::TempDir plain;
  plain.write("tokenizer_config.json", R"({"eos_token": "</s>"})");
  EXPECT_FALSE(*FimTokens::load(plain.path()));

  sabrel::testing::TempDir fim;
  fim.write("tokenizer_config.json", R"({"additional_special_tokens": ["<PRE>", "<SUF>", "<MID>"]})");
  EXPECT_EQ(*FimTokens::load(fim.path()), kCodeLlama);

  sabrel::testing::TempDir broken;
  const auto path = broken.write("tokenizer_config.json", "{\"eos_token\": ");
  auto bad = FimTokens::load(broken.path());
  ASSERT_FALSE(bad);
  // A truncated document gives a two-link error chain, and the outer message names the file's
  // path.
  ASSERT_EQ(bad.error().chain().size(), 2u);
  EXPECT_EQ(bad.error().message(), "invalid JSON in " + path.string());

  sabrel::testing::TempDir not_utf8;
  // The byte 0xff makes the file invalid UTF-8, and that is reported as a read failure rather than
  // as invalid JSON.
  const auto path2 = not_utf8.write("tokenizer_config.json", "{\"a\": \"\xff\"}");
  auto unreadable = FimTokens::load(not_utf8.path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "failed to read " + path2.string());
}

}  // namespace
}  // namespace sabrel::engine
