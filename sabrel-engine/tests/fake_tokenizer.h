// A tokenizer double: each id decodes to a fixed piece; ids listed as special
// decode to nothing; ids listed as failing (or beyond the vocabulary) fail with
// a tokenizer error. Counts decode calls so tests can see what was decoded.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sabrel-engine/generation/token_text.h"

namespace sabrel::engine::testing {

class FakeTokenizer final : public TokenTextDecoder {
 public:
  explicit FakeTokenizer(std::vector<std::string> pieces, std::set<TokenId> special = {}, std::set<TokenId> failing = {})
      : pieces_(std::move(pieces)), special_(std::move(special)), failing_(std::move(failing)) {}

  base::Result<std::string> decode(std::span<const TokenId> ids) const override {
    ++decode_calls;
    std::string out;
    for (TokenId id : ids) {
      if (id >= pieces_.size() || failing_.count(id))
        return base::fail(fmt::format("Tokenizer error: cannot decode id {}", id));
      if (!special_.count(id)) out += pieces_[id];
    }
    return out;
  }
  std::optional<TokenId> highest_token_id() const override {
    if (pieces_.empty()) return std::nullopt;
    return static_cast<TokenId>(pieces_.size() - 1);
  }

  mutable size_t decode_calls = 0;

 private:
  std::vector<std::string> pieces_;
  std::set<TokenId> special_;
  std::set<TokenId> failing_;
};

}  // namespace sabrel::engine::testing
