/*
 * Builds the default per-id texts by decoding each id alone, and gives the default text stream,
 * which returns each id decoded alone on its own.
 */
#include "sabrel-engine/generation/token_text.h"

namespace sabrel::engine {

TokenPieces compute_token_pieces(const TokenTextDecoder& decoder) {
  auto highest = decoder.highest_token_id();
  // The table covers ids 0 to the highest id, so a highest id of 31999 gives 32000 entries; a
  // vocabulary without ids still gets one entry.
  size_t count = highest ? static_cast<size_t>(*highest) + 1 : 1;
  TokenPieces pieces(count);
  for (size_t id = 0; id < count; ++id) {
    TokenId one = static_cast<TokenId>(id);
    auto text = decoder.decode(std::span<const TokenId>(&one, 1));
    // A failed decode leaves that id's entry empty rather than failing the whole table.
    if (text) pieces[id] = std::move(*text);
  }
  return pieces;
}

namespace {

class AlonePieces final : public TokenTextStream {
 public:
  explicit AlonePieces(const TokenTextDecoder& decoder) : decoder_(decoder) {}
  base::Result<std::string> step(TokenId id) override { return decoder_.decode(std::span<const TokenId>(&id, 1)); }
  // Each step already returned its full text, so nothing is held back for the end.
  base::Result<std::string> finish() override { return std::string(); }

 private:
  const TokenTextDecoder& decoder_;
};

}  // namespace

std::unique_ptr<TokenTextStream> TokenTextDecoder::text_stream() const { return std::make_unique<AlonePieces>(*this); }

std::shared_ptr<const TokenPieces> TokenTextDecoder::token_pieces() const {
  return std::make_shared<const TokenPieces>(compute_token_pieces(*this));
}

base::Result<std::vector<std::string>> TokenTextDecoder::vocabulary_bytes(size_t) const {
  return base::fail("this tokenizer offers no byte-level view of its vocabulary");
}

}  // namespace sabrel::engine
