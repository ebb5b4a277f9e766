// The per-token bytes that constrained decoding matches against must be what
// the tokens add to a decoded text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/base/utf8.h"
#include "lib/tokenizer/tokenizer.h"

namespace {

TEST(VocabularyBytes, MiddleTokensAddExactlyTheirBytes) {
  for (const char* file : {"byte_level_bpe.json", "sentencepiece_bpe.json", "unigram_precompiled.json",
                           "wordlevel.json", "wordpiece_bert.json"}) {
    SCOPED_TRACE(file);
    auto t = tok::Tokenizer::from_file(std::string(SABREL_SOURCE_DIR) + "/lib/tokenizer/tests/data/" + file);
    ASSERT_TRUE(t.has_value()) << t.error().message;
    const size_t n = t->vocab_size(true);
    auto bytes = t->vocabulary_bytes(n + 1);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
    ASSERT_EQ(bytes->size(), n + 1);
    EXPECT_EQ(bytes->back(), "");  // no token behind the id
    std::vector<uint32_t> plain;
    for (uint32_t id = 0; id < n; ++id) {
      if (t->is_special_id(id)) {
        EXPECT_EQ((*bytes)[id], "\xFF" + *t->id_to_token(id));
      } else {
        plain.push_back(id);
      }
    }
    ASSERT_GE(plain.size(), 2u);
    std::mt19937 rng(99);
    size_t checked = 0;
    for (int round = 0; round < 1000; ++round) {
      // anchor, middle tokens, anchor: the middle adds its bytes after the
      // first anchor's text.
      const uint32_t anchor = plain[rng() % plain.size()];
      if (!base::is_valid_utf8((*bytes)[anchor])) continue;
      std::vector<uint32_t> ids{anchor};
      std::string middle;
      for (size_t k = rng() % 6; k > 0; --k) {
        ids.push_back(plain[rng() % plain.size()]);
        middle += (*bytes)[ids.back()];
      }
      ids.push_back(anchor);
      auto head = t->decode(std::vector<uint32_t>{anchor, anchor}, false);
      auto whole = t->decode(ids, false);
      auto first = t->decode(std::vector<uint32_t>(ids.begin(), ids.begin() + 1), false);
      ASSERT_TRUE(head && whole && first);
      // The first anchor's text is what it gives before another token.
      const std::string anchor_alone = head->substr(0, head->size() - (*bytes)[anchor].size());
      // Invalid UTF-8 is shown differently by decoders (one replacement per
      // byte token, or per bad sequence); only the bytes matter here.
      if (!base::is_valid_utf8(middle)) continue;
      const std::string expected = anchor_alone + middle;
      ASSERT_TRUE(whole->starts_with(expected)) << "round " << round << ": " << *whole << " vs " << expected;
      ++checked;
    }
    EXPECT_GT(checked, 100u);  // the skips above must leave most rounds checked
  }
}

}  // namespace
