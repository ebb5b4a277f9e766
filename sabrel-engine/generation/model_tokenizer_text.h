// The model tokenizer as the token loop sees it: decoding ids with special
// tokens skipped, the extent of the vocabulary, and the per-id texts of the
// constraint processor, computed once per tokenizer and shared by every
// constrained request.
//
// Safe to use from several threads: the tokenizer is immutable and the
// per-id texts are built once under a once-flag.
#pragma once

#include <memory>
#include <mutex>

#include "sabrel-engine/generation/request.h"
#include "sabrel-engine/generation/token_text.h"
#include "sabrel-ort/text/tokenizer.h"

namespace sabrel::engine {

class ModelTokenizerText final : public TokenTextDecoder {
 public:
  explicit ModelTokenizerText(std::shared_ptr<const ort::ModelTokenizer> tokenizer)
      : tokenizer_(std::move(tokenizer)) {}

  base::Result<std::string> decode(std::span<const TokenId> ids) const override;
  // The tokenizer's decode stream: its pieces join to `decode` for every
  // tokenizer family.
  std::unique_ptr<TokenTextStream> text_stream() const override;
  std::optional<TokenId> highest_token_id() const override;
  std::shared_ptr<const TokenPieces> token_pieces() const override;
  base::Result<std::vector<std::string>> vocabulary_bytes(size_t count) const override;

  const ort::ModelTokenizer& tokenizer() const { return *tokenizer_; }

 private:
  std::shared_ptr<const ort::ModelTokenizer> tokenizer_;
  mutable std::once_flag pieces_once_;
  mutable std::shared_ptr<const TokenPieces> pieces_;
};

// The prompt's ids: a token prompt as it is, a text prompt encoded ("Failed to
// tokenize prompt: {}"); an empty list is refused ("prompt must contain at
// least one token").
base::Result<std::vector<TokenId>> prompt_token_ids(const Prompt& prompt, const ort::ModelTokenizer& tokenizer);

}  // namespace sabrel::engine
