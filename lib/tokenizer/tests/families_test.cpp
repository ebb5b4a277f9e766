// One hand-made tokenizer.json per family of tokenizers that models ship,
// checked on tricky text. The fixtures are written by data/make_fixtures.py;
// the expected ids and texts below were produced by the reference Rust
// implementation of the format (the tokenizers library, through its Node
// binding) on those same files, with special tokens added on encode.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/tokenizer/tokenizer.h"

namespace {

// One input text with the ids the reference produced when special tokens are added, and the two
// texts it gives back for those ids.
struct Case {
  std::string text;
  std::vector<uint32_t> ids;
  std::string decoded;          // decode(ids) keeping special tokens
  std::string decoded_skipped;  // decode(ids) skipping special tokens
};

// A fixture file name under the test data directory, and the cases checked against it.
struct Family {
  const char* file;
  std::vector<Case> cases;
};

// The path is built from SABREL_SOURCE_DIR, so tests find the fixtures from any working directory;
// a load failure is reported with the file name and the error message.
tok::Tokenizer load(const std::string& file) {
  auto t = tok::Tokenizer::from_file(std::string(SABREL_SOURCE_DIR) + "/lib/tokenizer/tests/data/" + file);
  EXPECT_TRUE(t.has_value()) << file << ": " << (t ? "" : t.error().message);
  return *t;
}

// This checks only the lengths that lead bytes announce: it rejects a continuation byte where a
// lead byte is expected and a sequence cut off at the end, for example "\xE6\x9D" (0xE6 announces
// 3 bytes, only 2 remain). It does not check the continuation bytes themselves. The empty string
// passes.
bool tok_test_is_complete_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if ((b & 0xC0) == 0x80 || i + n > s.size()) return false;
    i += n;
  }
  return true;
}

// Feeds the ids one at a time, requires every piece to end on a character boundary, and appends
// whatever finish() still holds, so the result can be compared with one whole-list decode.
std::string stream_decode(const tok::Tokenizer& t, const std::vector<uint32_t>& ids, bool skip) {
  tok::DecodeStream stream(t, skip);
  std::string out;
  for (uint32_t id : ids) {
    auto piece = stream.step(id);
    EXPECT_TRUE(piece.has_value()) << (piece ? "" : piece.error().message);
    // After a failed step, the partial text is returned so that the comparison in the caller also
    // fails.
    if (!piece) return out;
    EXPECT_TRUE(tok_test_is_complete_utf8(*piece)) << "a streamed piece splits a character";
    out += *piece;
  }
  auto rest = stream.finish();
  EXPECT_TRUE(rest.has_value());
  if (rest) out += *rest;
  return out;
}

// The table is a function-local static, built once on first call and shared by every test and
// thread below. The empty-text case of each family shows what encoding adds by itself: one leading
// id for byte_level_bpe.json, [CLS] and [SEP] for wordpiece_bert.json, and nothing for
// wordlevel.json.
const std::vector<Family>& families() {
  static const std::vector<Family> all = {
    {"byte_level_bpe.json",
     {
      {"Hello world",
       {625, 72, 101, 283, 289},
       "<|begin_of_text|>Hello world",
       "Hello world"},
      {"naïve café — “quotes”",
       {625, 110, 97, 195, 175, 331, 517, 607, 440, 439, 602, 297, 157},
       "<|begin_of_text|>naïve café — “quotes”",
       "naïve café — “quotes”"},
      {"e\u0301 and a\u0308\u0323",
       {625, 277, 264, 32, 225, 186, 161, 204, 136},
       "<|begin_of_text|>é and ạ\u0308",
       "é and ạ\u0308"},
      {"東京は日本の首都です。",
       {625, 576, 296},
       "<|begin_of_text|>東京は日本の首都です。",
       "東京は日本の首都です。"},
      {"emoji 🎉 👩\u200d👩\u200d👧 👍🏽",
       {625, 101, 109, 111, 106, 105, 32, 240, 159, 142, 137, 32, 240, 159, 145, 169, 297, 141, 240, 159, 145, 169, 297, 141, 240, 159, 145, 167, 32, 240, 159, 145, 141, 240, 159, 143, 189},
       "<|begin_of_text|>emoji 🎉 👩\u200d👩\u200d👧 👍🏽",
       "emoji 🎉 👩\u200d👩\u200d👧 👍🏽"},
      {"digits 1234567 3.14",
       {625, 100, 105, 103, 105, 116, 115, 32, 49, 50, 51, 52, 53, 54, 55, 32, 51, 46, 49, 52},
       "<|begin_of_text|>digits 1234567 3.14",
       "digits 1234567 3.14"},
      {"tabs\tand\n\nnewlines   spaced  ",
       {625, 116, 97, 98, 115, 9, 97, 110, 100, 351, 110, 101, 119, 299, 110, 101, 115, 266, 292, 112, 97, 99, 101, 100, 266},
       "<|begin_of_text|>tabs\tand\n\nnewlines   spaced  ",
       "tabs\tand\n\nnewlines   spaced  "},
      {"x<|im_start|>user\nhi<|im_end|>",
       {625, 120, 623, 117, 115, 273, 10, 104, 105, 624},
       "<|begin_of_text|>x<|im_start|>user\nhi<|im_end|>",
       "xuser\nhi"},
      {"<s>begin</s> [CLS] mid [SEP]",
       {625, 60, 115, 62, 98, 101, 103, 105, 110, 60, 47, 115, 62, 564, 67, 76, 83, 93, 551, 105, 100, 564, 83, 69, 80, 93},
       "<|begin_of_text|><s>begin</s> [CLS] mid [SEP]",
       "<s>begin</s> [CLS] mid [SEP]"},
      {"\u00a0ﬁ① ²\u3000ｃ\u200b",
       {625, 194, 160, 239, 172, 129, 226, 145, 160, 32, 194, 178, 227, 128, 128, 239, 189, 131, 297, 139},
       "<|begin_of_text|>\u00a0ﬁ① ²\u3000ｃ\u200b",
       "\u00a0ﬁ① ²\u3000ｃ\u200b"},
      {"",
       {625},
       "<|begin_of_text|>",
       ""},
     }},
    {"sentencepiece_bpe.json",
     {
      {"Hello world",
       {1, 338, 75, 288, 386, 393},
       "<s> Hello world",
       "Hello world"},
      {"naïve café — “quotes”",
       {1, 626, 552, 289, 316, 588, 586},
       "<s> naïve café — “quotes”",
       "naïve café — “quotes”"},
      {"e\u0301 and a\u0308\u0323",
       {1, 338, 288, 207, 132, 371, 367, 207, 139, 207, 166},
       "<s> e\u0301 and a\u0308\u0323",
       "e\u0301 and a\u0308\u0323"},
      {"東京は日本の首都です。",
       {1, 338, 233, 160, 180, 231, 189, 175, 345, 355, 356, 344, 236, 169, 153, 236, 134, 192, 342, 341, 339},
       "<s> 東京は日本の首都です。",
       "東京は日本の首都です。"},
      {"emoji 🎉 👩\u200d👩\u200d👧 👍🏽",
       {1, 338, 288, 296, 298, 293, 292, 338, 243, 162, 145, 140, 338, 243, 162, 148, 172, 229, 131, 144, 243, 162, 148, 172, 229, 131, 144, 243, 162, 148, 170, 338, 243, 162, 148, 144, 243, 162, 146, 192},
       "<s> emoji 🎉 👩\u200d👩\u200d👧 👍🏽",
       "emoji 🎉 👩\u200d👩\u200d👧 👍🏽"},
      {"digits 1234567 3.14",
       {1, 377, 292, 290, 292, 303, 302, 655, 269, 270, 271, 272, 57, 58, 651},
       "<s> digits 1234567 3.14",
       "digits 1234567 3.14"},
      {"tabs\tand\n\nnewlines   spaced  ",
       {1, 364, 284, 285, 302, 12, 284, 297, 287, 13, 13, 297, 288, 306, 399, 297, 288, 302, 338, 338, 396, 299, 284, 286, 288, 287, 338, 338},
       "<s> tabs\tand\n\nnewlines   spaced  ",
       "tabs\tand\n\nnewlines   spaced  "},
      {"x<|im_start|>user\nhi<|im_end|>",
       {1, 338, 307, 63, 127, 292, 296, 98, 420, 284, 301, 303, 127, 65, 304, 302, 380, 13, 291, 292, 63, 127, 292, 296, 98, 288, 297, 287, 127, 65},
       "<s> x<|im_start|>user\nhi<|im_end|>",
       "x<|im_start|>user\nhi<|im_end|>"},
      {"<s>begin</s> [CLS] mid [SEP]",
       {1, 1, 285, 288, 290, 292, 297, 2, 641, 70, 79, 86, 283, 627, 292, 287, 641, 86, 72, 83, 283},
       "<s><s>begin</s> [CLS] mid [SEP]",
       "begin [CLS] mid [SEP]"},
      {"\u00a0ﬁ① ²\u3000ｃ\u200b",
       {1, 338, 197, 163, 242, 175, 132, 229, 148, 163, 338, 197, 181, 230, 131, 131, 242, 192, 134, 229, 131, 142},
       "<s> \u00a0ﬁ① ²\u3000ｃ\u200b",
       "\u00a0ﬁ① ²\u3000ｃ\u200b"},
      {"",
       {1},
       "<s>",
       ""},
     }},
    {"wordpiece_bert.json",
     {
      {"Hello world",
       {2, 153, 157, 3},
       "[CLS] hello world [SEP]",
       "hello world"},
      {"naïve café — “quotes”",
       {2, 196, 174, 118, 119, 202, 120, 3},
       "[CLS] naive cafe — “ quotes ” [SEP]",
       "naive cafe — “ quotes ”"},
      {"e\u0301 and a\u0308\u0323",
       {2, 40, 151, 32, 3},
       "[CLS] e and a [SEP]",
       "e and a"},
      {"東京は日本の首都です。",
       {2, 140, 129, 127, 138, 139, 126, 148, 147, 1, 121, 3},
       "[CLS] 東 京 は 日 本 の 首 都 [UNK] 。 [SEP]",
       "東 京 は 日 本 の 首 都 。"},
      {"emoji 🎉 👩\u200d👩\u200d👧 👍🏽",
       {2, 40, 57, 61, 51, 49, 1, 1, 1, 3},
       "[CLS] emoji [UNK] [UNK] [UNK] [SEP]",
       "emoji"},
      {"digits 1234567 3.14",
       {2, 38, 49, 45, 49, 71, 69, 1, 19, 12, 15, 22, 3},
       "[CLS] digits [UNK] 3. 14 [SEP]",
       "digits 3. 14"},
      {"tabs\tand\n\nnewlines   spaced  ",
       {2, 70, 33, 35, 69, 151, 58, 41, 77, 55, 49, 59, 41, 69, 68, 63, 33, 37, 227, 3},
       "[CLS] tabs and newlines spaced [SEP]",
       "tabs and newlines spaced"},
      {"x<|im_start|>user\nhi<|im_end|>",
       {2, 78, 1, 1, 48, 57, 1, 68, 71, 33, 67, 71, 1, 1, 72, 69, 228, 46, 49, 1, 1, 48, 57, 1, 40, 59, 39, 1, 1, 3},
       "[CLS] x [UNK] [UNK] im [UNK] start [UNK] [UNK] user hi [UNK] [UNK] im [UNK] end [UNK] [UNK] [SEP]",
       "x im start user hi im end"},
      {"<s>begin</s> [CLS] mid [SEP]",
       {2, 1, 68, 1, 34, 41, 45, 49, 59, 1, 1, 68, 1, 2, 56, 49, 39, 3, 3},
       "[CLS] [UNK] s [UNK] begin [UNK] [UNK] s [UNK] [CLS] mid [SEP] [SEP]",
       "s begin s mid"},
      {"\u00a0ﬁ① ²\u3000ｃ\u200b",
       {2, 1, 1, 1, 3},
       "[CLS] [UNK] [UNK] [UNK] [SEP]",
       ""},
      {"",
       {2, 3},
       "[CLS] [SEP]",
       ""},
     }},
    {"unigram_precompiled.json",
     {
      {"Hello world",
       {3, 2, 15, 21, 8, 34, 1},
       "<unk>ello world</s>",
       "ello world"},
      {"naïve café — “quotes”",
       {3, 13, 10, 119, 36, 81, 18, 25, 3, 129, 3, 100, 53, 8, 68, 130, 1},
       "naïve café — “quotes”</s>",
       "naïve café — “quotes”"},
      {"e\u0301 and a\u0308\u0323",
       {3, 25, 3, 11, 7, 76, 2, 1},
       "é and a<unk></s>",
       "é and a"},
      {"東京は日本の首都です。",
       {3, 2, 139, 65, 62, 63, 138, 2, 64, 33, 1},
       "<unk>京は日本の<unk>です。</s>",
       "京は日本のです。"},
      {"emoji 🎉 👩\u200d👩\u200d👧 👍🏽",
       {3, 15, 85, 8, 57, 14, 3, 2, 3, 2, 3, 2, 1},
       "emoji <unk> <unk> <unk></s>",
       "emoji   "},
      {"digits 1234567 3.14",
       {3, 7, 14, 144, 14, 9, 5, 3, 23, 90, 96, 51, 104, 2, 3, 96, 6, 23, 51, 1},
       "digits 12345<unk> 3.14</s>",
       "digits 12345 3.14"},
      {"tabs\tand\n\nnewlines   spaced  ",
       {82, 10, 45, 5, 3, 11, 7, 3, 13, 15, 46, 147, 13, 15, 5, 3, 5, 44, 10, 29, 15, 7, 1},
       "tabs and newlines spaced</s>",
       "tabs and newlines spaced"},
      {"x<|im_start|>user\nhi<|im_end|>",
       {3, 50, 2, 14, 85, 2, 5, 9, 10, 4, 9, 2, 30, 5, 47, 3, 159, 14, 2, 14, 85, 2, 94, 7, 2, 1},
       "x<unk>im<unk>start<unk>user hi<unk>im<unk>end<unk></s>",
       "ximstartuser hiimend"},
      {"<s>begin</s> [CLS] mid [SEP]",
       {3, 2, 5, 2, 45, 15, 144, 14, 13, 1, 3, 111, 2, 112, 3, 85, 14, 7, 3, 111, 2, 112, 1},
       "<unk>s<unk>begin</s> [<unk>] mid [<unk>]</s>",
       "sbegin [] mid []"},
      {"\u00a0ﬁ① ²\u3000ｃ\u200b",
       {3, 18, 14, 23, 77, 91, 1},
       "fi1 2 c</s>",
       "fi1 2 c"},
      {"",
       {1},
       "</s>",
       ""},
     }},
    {"wordlevel.json",
     {
      {"Hello world",
       {25, 72},
       "hello world",
       "hello world"},
      {"naïve café — “quotes”",
       {38, 9, 102, 0, 46, 0},
       "naive cafe — [UNK] quotes [UNK]",
       "naive cafe — quotes"},
      {"e\u0301 and a\u0308\u0323",
       {0, 2, 0},
       "[UNK] and [UNK]",
       "and"},
      {"東京は日本の首都です。",
       {0, 0},
       "[UNK] [UNK]",
       ""},
      {"emoji 🎉 👩\u200d👩\u200d👧 👍🏽",
       {0, 0, 0, 0, 0, 0, 0, 0},
       "[UNK] [UNK] [UNK] [UNK] [UNK] [UNK] [UNK] [UNK]",
       ""},
      {"digits 1234567 3.14",
       {0, 79, 80, 81, 82, 83, 84, 85, 81, 88, 79, 82},
       "[UNK] 1 2 3 4 5 6 7 3 . 1 4",
       "1 2 3 4 5 6 7 3 . 1 4"},
      {"tabs\tand\n\nnewlines   spaced  ",
       {0, 2, 0, 0},
       "[UNK] and [UNK] [UNK]",
       "and"},
      {"x<|im_start|>user\nhi<|im_end|>",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "[UNK] [UNK] [UNK] [UNK] [UNK] [UNK] [UNK] [UNK] [UNK] [UNK] [UNK] [UNK] [UNK] [UNK] [UNK] [UNK] [UNK]",
       ""},
      {"<s>begin</s> [CLS] mid [SEP]",
       {0, 53, 0, 0, 0, 0, 53, 0, 96, 0, 97, 0, 96, 0, 97},
       "[UNK] s [UNK] [UNK] [UNK] [UNK] s [UNK] [ [UNK] ] [UNK] [ [UNK] ]",
       "s s [ ] [ ]"},
      {"\u00a0ﬁ① ²\u3000ｃ\u200b",
       {0, 0, 0, 0, 0},
       "[UNK] [UNK] [UNK] [UNK] [UNK]",
       ""},
      {"",
       {},
       "",
       ""},
     }},
  };
  // A reference is returned, so callers never copy the table.
  return all;
}

}  // namespace

// Each family is loaded once and each case is checked five ways against the reference: the encoded
// ids, whole decodes keeping and skipping special tokens, and streamed decodes in both modes.
TEST(TokenizerFamilies, EncodeAndDecodeAsTheReferenceDoes) {
  for (const auto& fam : families()) {
    tok::Tokenizer t = load(fam.file);
    for (const auto& c : fam.cases) {
      // The trace names the file and text in every failure message from the checks below.
      SCOPED_TRACE(std::string(fam.file) + ": " + c.text);
      auto ids = t.encode(c.text, true);
      ASSERT_TRUE(ids.has_value()) << ids.error().message;
      EXPECT_EQ(*ids, c.ids);
      // Decoding starts from the expected ids, not the encoded ones, so a decode check still means
      // something when encoding fails.
      auto kept = t.decode(c.ids, false);
      ASSERT_TRUE(kept.has_value());
      EXPECT_EQ(*kept, c.decoded);
      auto skipped = t.decode(c.ids, true);
      ASSERT_TRUE(skipped.has_value());
      EXPECT_EQ(*skipped, c.decoded_skipped);
      // The streamed text must equal the reference text itself, not only the whole decode of this
      // code.
      EXPECT_EQ(stream_decode(t, c.ids, false), c.decoded);
      EXPECT_EQ(stream_decode(t, c.ids, true), c.decoded_skipped);
    }
  }
}

// The two texts the stream once got wrong. A byte-fallback tokenizer whose
// decoder strips one leading space: a skipped special token after a byte
// token must not make the next word the start of the text. A WordLevel
// tokenizer without a decoder joins tokens with spaces, streamed or not.
TEST(TokenizerFamilies, StreamingEqualsWholeDecodeOnKnownTraps) {
  // The space before the last word must survive even though everything before it in the skipped
  // output is a byte token and a skipped special token.
  tok::Tokenizer spm = load("sentencepiece_bpe.json");
  const std::vector<uint32_t> tab_then_word = {1, 12, 2, 393};  // <s> <0x09> </s> ▁world
  EXPECT_EQ(spm.decode(tab_then_word, true).value(), "\t world");
  EXPECT_EQ(stream_decode(spm, tab_then_word, true), "\t world");
  // With special tokens kept, the stream is only required to agree with the whole decode.
  EXPECT_EQ(stream_decode(spm, tab_then_word, false), spm.decode(tab_then_word, false).value());
  // A special token inside a byte run does not split the run when skipped:
  // "A" and 0xE4 make one invalid run, each byte of it a replacement character.
  const std::vector<uint32_t> split_run = {68, 2, 231, 393};  // <0x41> </s> <0xE4> ▁world
  // The expected text is two replacement characters followed by " world": one for the "A" byte and
  // one for the 0xE4 byte of the joined run.
  EXPECT_EQ(spm.decode(split_run, true).value(), "\xEF\xBF\xBD\xEF\xBF\xBD world");
  EXPECT_EQ(stream_decode(spm, split_run, true), spm.decode(split_run, true).value());

  // Id 2 is both the unknown token and an added special token, and with no decoder the tokens are
  // joined by spaces.
  auto word_level = tok::Tokenizer::from_json(
      R"({"version": "1.0", "added_tokens": [{"id": 2, "content": "[UNK]", "single_word": false, "lstrip": false,
          "rstrip": false, "normalized": false, "special": true}],
          "normalizer": null, "pre_tokenizer": {"type": "Whitespace"}, "post_processor": null, "decoder": null,
          "model": {"type": "WordLevel", "vocab": {"<a>": 0, "<b>": 1, "[UNK]": 2}, "unk_token": "[UNK]"}})");
  ASSERT_TRUE(word_level) << word_level.error().message;
  for (bool skip : {false, true}) {
    // Two plain tokens give "<a> <b>" whether specials are skipped or not.
    EXPECT_EQ(stream_decode(*word_level, {0, 1}, skip), "<a> <b>");
    // With the special token between them, only agreement with the whole decode is required, in
    // both modes.
    EXPECT_EQ(stream_decode(*word_level, {0, 2, 1}, skip), word_level->decode(std::vector<uint32_t>{0, 2, 1}, skip).value());
  }
}

// Streaming must give exactly the whole-list text for any id sequence,
// including runs of byte tokens that never form valid UTF-8, unknown ids and
// special tokens. Special tokens are drawn often, so that they land between
// byte tokens and words as they do in generated text.
TEST(TokenizerFamilies, StreamingEqualsWholeDecodeOnRandomIds) {
  // A fixed seed makes every round repeatable, so a reported round number finds the same ids
  // again.
  std::mt19937 rng(1234);
  for (const auto& fam : families()) {
    tok::Tokenizer t = load(fam.file);
    // Ids are later drawn up to vocab + 1, so two ids past this size also appear as unknown ids.
    const auto vocab = static_cast<uint32_t>(t.vocab_size(true));
    std::vector<uint32_t> specials;
    for (uint32_t id = 0; id < vocab; ++id)
      if (t.is_special_id(id)) specials.push_back(id);
    // At least one special token is required, both for the test to mean anything and because the
    // draw below takes a remainder by the number of special tokens.
    ASSERT_FALSE(specials.empty()) << fam.file;
    for (int round = 0; round < 2000; ++round) {
      // Lists run from 0 to 11 ids, so the empty list is covered too.
      std::vector<uint32_t> ids(rng() % 12);
      // About one draw in four picks a special token, so special tokens often land between byte
      // tokens and words.
      for (auto& id : ids) id = rng() % 4 == 0 ? specials[rng() % specials.size()] : rng() % (vocab + 2);
      for (bool skip : {false, true}) {
        auto whole = t.decode(ids, skip);
        ASSERT_TRUE(whole.has_value());
        // Both modes are checked on the same ids, and a failure names the file, the round and the
        // mode.
        ASSERT_EQ(stream_decode(t, ids, skip), *whole) << fam.file << " round " << round << " skip " << skip;
      }
    }
  }
}

// Four threads share one loaded tokenizer by reference and each runs every case of the family 50
// times. Each thread counts its own mismatches in its own element, so no two threads write the
// same memory, and the counts are checked only after all threads have joined.
TEST(TokenizerFamilies, SharedTokenizerEncodesConcurrently) {
  for (const auto& fam : families()) {
    tok::Tokenizer t = load(fam.file);
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int k = 0; k < 4; ++k) {
      threads.emplace_back([&, k] {
        for (int round = 0; round < 50; ++round) {
          for (const auto& c : fam.cases) {
            auto ids = t.encode(c.text, true);
            // Decoding uses the expected ids, so encode and decode are checked separately within
            // the same round.
            auto text = t.decode(c.ids, true);
            if (!ids || *ids != c.ids || !text || *text != c.decoded_skipped) ++mismatches[k];
          }
        }
      });
    }
    // Every thread must be joined before the counts are read and before the tokenizer leaves scope
    // at the end of this loop iteration.
    for (auto& th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0) << fam.file;
  }
}
