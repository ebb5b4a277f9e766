// What generation needs of the model tokenizer: decoding token ids to text with
// special tokens skipped, streaming that text as ids come, and the extent of
// the vocabulary.
//
// The engine hands its tokenizer to the token loop, to the output builder and
// to the constraint processor through this interface. Implementations must be
// safe to call from the generating thread while other threads use the same
// tokenizer (decoding is read-only).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/generation/request.h"

namespace sabrel::engine {

// One optional text per token id, from 0 to the highest id of the vocabulary
// (added tokens included): the id decoded alone, special tokens skipped, or
// absent when decoding the id fails.
using TokenPieces = std::vector<std::optional<std::string>>;

// The text of one generation, id by id: the pieces `step` returns, then what
// `finish` returns, join to the decoder's `decode` of all the ids. A piece may
// be empty while text that later ids can still change is held back. One
// owner thread.
class TokenTextStream {
 public:
  virtual ~TokenTextStream() = default;
  virtual base::Result<std::string> step(TokenId id) = 0;
  virtual base::Result<std::string> finish() = 0;
};

class TokenTextDecoder {
 public:
  virtual ~TokenTextDecoder() = default;

  // The ids' text with special tokens skipped (a lone special token decodes to
  // ""). The error's display text is the tokenizer's ("Tokenizer error: ...").
  virtual base::Result<std::string> decode(std::span<const TokenId> ids) const = 0;

  // A fresh stream of generated text. The default decodes each id alone,
  // which joins to the whole text only when a token's text never depends on
  // its neighbours.
  virtual std::unique_ptr<TokenTextStream> text_stream() const;

  // The highest id of the vocabulary including added tokens; absent for a
  // vocabulary without ids.
  virtual std::optional<TokenId> highest_token_id() const = 0;

  // The per-id texts. The default decodes every id once per call; a tokenizer
  // that serves many constrained requests should compute them once and share.
  virtual std::shared_ptr<const TokenPieces> token_pieces() const;

  // The bytes each of the ids 0 to count - 1 adds to the output, as the
  // grammar engine matches them (special tokens marked so no text matches
  // them). The default has no such view and says so.
  virtual base::Result<std::vector<std::string>> vocabulary_bytes(size_t count) const;
};

// Decodes every id of `decoder`'s vocabulary alone (one entry when it has none).
TokenPieces compute_token_pieces(const TokenTextDecoder& decoder);

}  // namespace sabrel::engine
