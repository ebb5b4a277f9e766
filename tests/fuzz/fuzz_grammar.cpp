// The grammar compilers over arbitrary text, and a matcher over what they
// accept: compiling never crashes, and every mask the matcher gives holds
// exactly the tokens whose bytes the parser accepts.
//
// The output is driven for up to 256 tokens, taking the longest allowed token
// each time (tokens of up to 32 bytes), so outputs reach a few kilobytes: a
// grammar whose cost per token grows with the output then runs into the
// fuzzer's timeout well before the parser's limits stop it. Both parsers
// keep the server's limits; once either passes one, the input is done.
//
// Input: the first byte picks the source kind, the rest is the source text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/grammar/compile.h"
#include "lib/grammar/earley.h"
#include "lib/grammar/matcher.h"

namespace {

constexpr int kSteps = 256;

const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> vocab = {
      "a", "b", "{", "}", "\"", ":", ",", "[", "]", "0", "1", " ", "ab", "true", "null", "x\"", "\xC3\xA9", "\xC3",
      "\xA9", "\n", "aaaaaaaa", "abababababababab", "0000000000000000", "                ", "\"a\":\"bbbbbbbbbbbb\",",
      "[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"};
  return vocab;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const auto kind = static_cast<grammar::SourceKind>(data[0] % 3);
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto g = grammar::compile(kind, text);
  if (!g) return 0;
  const std::vector<std::string>& vocab = vocabulary();
  auto env = grammar::TokenEnv::make(vocab, vocab.size() + 1, static_cast<uint32_t>(vocab.size()));
  if (!env) std::abort();
  grammar::Matcher m(*g, *env);
  grammar::EarleyParser p(*g);
  for (int step = 0; step < kSteps; ++step) {
    auto r = m.step();
    if (!r) {
      if (m.spent()) return 0;
      std::abort();
    }
    if (!r->mask) break;
    p.reset_work();
    uint32_t pick = UINT32_MAX;
    for (uint32_t id = 0; id < vocab.size(); ++id) {
      size_t pushed = 0;
      bool ok = true;
      for (char c : vocab[id]) {
        if (!p.push(static_cast<uint8_t>(c))) {
          ok = false;
          break;
        }
        ++pushed;
      }
      while (pushed-- > 0) p.pop();
      if (p.exhausted() != grammar::Exhaustion::None) return 0;
      const bool bit = ((*r->mask)[id / 64] >> (id % 64)) & 1;
      if (bit != ok) std::abort();
      if (ok && (pick == UINT32_MAX || vocab[id].size() > vocab[pick].size())) pick = id;
    }
    if (pick == UINT32_MAX) break;
    if (!m.commit(pick)) {
      if (m.spent()) return 0;
      std::abort();
    }
    for (char c : vocab[pick]) p.push(static_cast<uint8_t>(c));
    if (p.exhausted() != grammar::Exhaustion::None) return 0;
    p.settle();
  }
  return 0;
}
