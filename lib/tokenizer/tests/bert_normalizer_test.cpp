// BERT text cleaning: which characters it removes, which it turns into a
// space and which it keeps. The expectations were produced by the reference
// Rust implementation of the format (through its Node binding) on the same
// tokenizer, for every code point: it removes controls, format and
// private-use characters, NUL and U+FFFD, and keeps unassigned code points,
// which then become the unknown token. Its table of format characters is
// Unicode 8's, so format characters assigned later are kept as well.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/utf8.h"
#include "lib/tokenizer/tokenizer.h"

namespace {

constexpr const char* kBertWordLevel = R"({
  "version": "1.0", "truncation": null, "padding": null, "added_tokens": [],
  "normalizer": {"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": false,
                 "strip_accents": false, "lowercase": false},
  "pre_tokenizer": {"type": "WhitespaceSplit"}, "post_processor": null, "decoder": null,
  "model": {"type": "WordLevel", "vocab": {"[UNK]": 0, "a": 1, "b": 2}, "unk_token": "[UNK]"}
})";

TEST(BertNormalizer, TextCleaningByCategory) {
  auto t = tok::Tokenizer::from_json(kBertWordLevel);
  ASSERT_TRUE(t) << t.error().message;
  enum Fate { Removed, Spaced, Kept };
  struct Case {
    char32_t c;
    const char* what;
    Fate fate;
  };
  const std::vector<Case> cases = {
      {0x0000, "NUL", Removed},
      {0x0001, "Cc", Removed},
      {0x007F, "Cc DEL", Removed},
      {0x0085, "Cc that is also white space", Removed},
      {0x0009, "tab", Spaced},
      {0x000A, "newline", Spaced},
      {0x3000, "Zs", Spaced},
      {0x2028, "Zl", Spaced},
      {0x00AD, "Cf soft hyphen", Removed},
      {0x200B, "Cf zero width space", Removed},
      {0xFEFF, "Cf byte order mark", Removed},
      {0xE0001, "Cf language tag", Removed},
      {0x0890, "Cf assigned in Unicode 14", Kept},
      {0x13430, "Cf assigned in Unicode 12", Kept},
      {0xE000, "Co", Removed},
      {0x10FFFD, "Co plane 16", Removed},
      {0xFFFD, "replacement character", Removed},
      {0x0378, "Cn", Kept},
      {0xFDD0, "Cn noncharacter", Kept},
      {0xFFFE, "Cn noncharacter", Kept},
      {0x10FFFF, "Cn last code point", Kept},
      {0x00E9, "Ll", Kept},
  };
  for (const Case& c : cases) {
    std::string text = "a ";
    base::append_utf8(text, c.c);
    text += " b";
    auto ids = t->encode(text, false);
    ASSERT_TRUE(ids) << c.what;
    const std::vector<uint32_t> expected =
        c.fate == Kept ? std::vector<uint32_t>{1, 0, 2} : std::vector<uint32_t>{1, 2};
    EXPECT_EQ(*ids, expected) << c.what << " U+" << std::hex << static_cast<uint32_t>(c.c);
  }
  // A removed character joins its neighbours; a space divides them.
  for (auto [c, expected] : {std::pair<char32_t, std::vector<uint32_t>>{0x200B, {0}},  // "ab"
                             std::pair<char32_t, std::vector<uint32_t>>{0x3000, {1, 2}}}) {
    std::string text = "a";
    base::append_utf8(text, c);
    text += "b";
    auto ids = t->encode(text, false);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, expected) << std::hex << static_cast<uint32_t>(c);
  }
}

}  // namespace
