// Decoders of tokenizer.json: they turn the token strings of a list of ids
// back into text.
//
// A decoder rewrites the list of token strings (`decode_chain`); the text is
// their concatenation. Every decoder is immutable once built.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/tokenizer/error.h"
#include "lib/tokenizer/stages/normalizers.h"
#include "lib/tokenizer/stages/pre_tokenizers.h"

namespace tok {

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual Result<void> decode_chain(std::vector<std::string>& tokens) const = 0;
  Result<std::string> decode(std::vector<std::string> tokens) const;
  // Whether consecutive byte tokens ("<0x41>") decode together, so that a
  // run's text is only final once the run ends.
  virtual bool joins_byte_runs() const { return false; }
  // Rewrites `token` into the bytes it adds to a decoded text when it stands
  // in the middle of a sequence: how constrained decoding sees the
  // vocabulary. False when this decoder cannot say without the neighbours.
  virtual bool middle_bytes(std::string& token) const = 0;
  // Whether the decoder joins every token into one (later decoders of a
  // sequence then act on the whole text).
  virtual bool fuses() const { return false; }
  // Whether the decoder only changes the start or end of each token (after a
  // fuse: of the whole text, so a middle token is untouched).
  virtual bool trims_ends() const { return false; }
};
using DecoderPtr = std::shared_ptr<const Decoder>;

DecoderPtr byte_level_decoder();
DecoderPtr metaspace_decoder(char32_t replacement, PrependScheme scheme);
DecoderPtr wordpiece_decoder(std::string prefix, bool cleanup);
DecoderPtr bpe_decoder(std::string suffix);
DecoderPtr byte_fallback_decoder();
DecoderPtr fuse_decoder();
DecoderPtr strip_decoder(char32_t content, size_t start, size_t stop);
Result<DecoderPtr> replace_decoder(const Pattern& pattern, std::string content);
DecoderPtr ctc_decoder(std::string pad_token, std::string word_delimiter_token, bool cleanup);
DecoderPtr sequence_decoder(std::vector<DecoderPtr> items);

}  // namespace tok
