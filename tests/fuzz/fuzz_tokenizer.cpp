// Fuzzes the tokenizer with untrusted input: the first line picks one of the
// small fixture tokenizers and the rest is text to encode; inputs starting
// with '{' are read as a whole tokenizer.json instead. Any load, encode or
// decode must return a value or an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tokenizer/tokenizer.h"

namespace {

const std::vector<tok::Tokenizer>& fixtures() {
  static const std::vector<tok::Tokenizer> all = [] {
    std::vector<tok::Tokenizer> v;
    for (const char* f : {"byte_level_bpe", "sentencepiece_bpe", "wordpiece_bert", "unigram_precompiled", "wordlevel"}) {
      auto t = tok::Tokenizer::from_file(std::string(SABREL_SOURCE_DIR) + "/lib/tokenizer/tests/data/" + f + ".json");
      if (t) v.push_back(std::move(*t));
    }
    return v;
  }();
  return all;
}

void exercise(const tok::Tokenizer& t, std::string_view text) {
  auto ids = t.encode(text, true);
  if (!ids) return;
  (void)t.decode(*ids, false);
  tok::DecodeStream stream(t, true);
  for (uint32_t id : *ids) (void)stream.step(id);
  (void)stream.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!input.empty() && input.front() == '{') {
    auto t = tok::Tokenizer::from_json(input);
    if (t) exercise(*t, "Hello world, 日本語 🎉 123");
    return 0;
  }
  const auto& all = fixtures();
  if (all.empty() || input.empty()) return 0;
  const tok::Tokenizer& t = all[static_cast<uint8_t>(input.front()) % all.size()];
  exercise(t, input.substr(1));
  // Arbitrary ids, including ones past the vocabulary.
  std::vector<uint32_t> ids;
  for (size_t i = 1; i + 1 < input.size(); i += 2) {
    ids.push_back(static_cast<uint32_t>(static_cast<uint8_t>(input[i]) | static_cast<uint8_t>(input[i + 1]) << 8));
  }
  (void)t.decode(ids, true);
  tok::DecodeStream stream(t, false);
  for (uint32_t id : ids) (void)stream.step(id);
  (void)stream.finish();
  return 0;
}
