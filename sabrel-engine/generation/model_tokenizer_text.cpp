/*
 * Adapts a shared `ort::ModelTokenizer` to the `TokenTextDecoder` interface the token loop uses,
 * turning its errors into `base` errors. Decoding and streaming forward to the tokenizer; each
 * stream holds its own reference so it keeps the tokenizer alive. Per-id pieces are computed once
 * and shared, and `prompt_token_ids` turns a prompt into a non-empty id list.
 */
#include "sabrel-engine/generation/model_tokenizer_text.h"

#include <limits>

#include "sabrel-engine/engine_errors.h"

namespace sabrel::engine {

base::Result<std::string> ModelTokenizerText::decode(std::span<const TokenId> ids) const {
  auto text = tokenizer_->decode(ids);
  if (!text) return std::unexpected(base::Error(text.error()));
  return std::move(*text);
}

namespace {

// Holds the tokenizer that the stream borrows for as long as the stream lives.
class ModelTextStream final : public TokenTextStream {
 public:
  explicit ModelTextStream(std::shared_ptr<const ort::ModelTokenizer> tokenizer)
      : tokenizer_(std::move(tokenizer)), stream_(tokenizer_->stream()) {}
  base::Result<std::string> step(TokenId id) override { return lift(stream_.step(id)); }
  base::Result<std::string> finish() override { return lift(stream_.finish()); }

 private:
  static base::Result<std::string> lift(ort::OrtResult<std::string> text) {
    if (!text) return std::unexpected(base::Error(text.error()));
    return std::move(*text);
  }
  std::shared_ptr<const ort::ModelTokenizer> tokenizer_;
  ort::TokenStream stream_;
};

}  // namespace

std::unique_ptr<TokenTextStream> ModelTokenizerText::text_stream() const {
  return std::make_unique<ModelTextStream>(tokenizer_);
}

std::optional<TokenId> ModelTokenizerText::highest_token_id() const {
  const tok::Tokenizer& tok = tokenizer_->tokenizer();
  size_t count = tok.vocab_size(true);
  // An empty vocabulary has no highest id.
  if (count == 0) return std::nullopt;
  // Ids normally run from 0 without gaps; an added token placed past the
  // counted range still has a text, so follow the ids while they do.
  auto highest = static_cast<TokenId>(count - 1);
  while (highest < std::numeric_limits<TokenId>::max() && tok.id_to_token(highest + 1)) ++highest;
  return highest;
}

std::shared_ptr<const TokenPieces> ModelTokenizerText::token_pieces() const {
  // The first caller computes the pieces; concurrent callers wait, and every later call returns
  // the same shared pointer.
  std::call_once(pieces_once_, [this] { pieces_ = std::make_shared<const TokenPieces>(compute_token_pieces(*this)); });
  return pieces_;
}

base::Result<std::vector<std::string>> ModelTokenizerText::vocabulary_bytes(size_t count) const {
  auto bytes = tokenizer_->tokenizer().vocabulary_bytes(count);
  // Only the error's message is carried over.
  if (!bytes) return base::fail(bytes.error().message);
  return std::move(*bytes);
}

base::Result<std::vector<TokenId>> prompt_token_ids(const Prompt& prompt, const ort::ModelTokenizer& tokenizer) {
  std::vector<TokenId> ids;
  if (const auto* tokens = std::get_if<PromptTokens>(&prompt)) {
    ids = tokens->ids;
  } else {
    auto encoded = tokenizer.encode(std::get<PromptText>(prompt).text);
    if (!encoded) return fail_wrapped(encoded.error(), "Failed to tokenize prompt: {}");
    ids = std::move(*encoded);
  }
  // Both prompt kinds are checked, so an empty id list and a text that encodes to no tokens are
  // refused alike.
  if (ids.empty()) return base::fail("prompt must contain at least one token");
  return ids;
}

}  // namespace sabrel::engine
