/*
 * Decoders that turn token strings back into text share one interface. decode_chain rewrites the
 * whole token list in place, and Decoder::decode then concatenates what is left. middle_bytes
 * rewrites a single token as it would read between other tokens. The helpers replace_all, cleanup
 * and byte_token serve several decoders. SequenceDecoder applies its items in order, each one
 * seeing the previous one's output, and the factory functions at the end return each decoder as a
 * shared pointer to const.
 */
#include "lib/tokenizer/stages/decoders.h"

#include "lib/base/utf8.h"
#include "lib/tokenizer/unicode.h"

namespace tok {

// Takes the tokens by value because decode_chain rewrites the list. The joined size is summed
// first so that the output is allocated once.
Result<std::string> Decoder::decode(std::vector<std::string> tokens) const {
  if (auto r = decode_chain(tokens); !r) return std::unexpected(r.error());
  size_t n = 0;
  for (const auto& t : tokens) n += t.size();
  std::string out;
  out.reserve(n);
  for (const auto& t : tokens) out += t;
  return out;
}

namespace {

// An empty pattern returns at once, because find would match it at every position. Scanning
// resumes after each replaced occurrence, so replacement text is never scanned again: "aaa" with
// "aa" replaced by "b" gives "ba".
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty() || s.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, pos)) {
    out.append(s, pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  out.append(s, pos);
  s = std::move(out);
}

// The clean-up of WordPiece output: no space before punctuation and contractions.
void cleanup(std::string& s) {
  replace_all(s, " .", ".");
  replace_all(s, " ?", "?");
  replace_all(s, " !", "!");
  replace_all(s, " ,", ",");
  replace_all(s, " ' ", "'");
  replace_all(s, " n't", "n't");
  replace_all(s, " 'm", "'m");
  replace_all(s, " do not", " don't");
  replace_all(s, " 's", "'s");
  replace_all(s, " 've", "'ve");
  replace_all(s, " 're", "'re");
}

class ByteLevelDecoder final : public Decoder {
 public:
  // Maps each character back to its byte. If any character has no byte, the token is left as it
  // was, which matches how decode_chain treats it.
  bool middle_bytes(std::string& token) const override {
    std::string bytes;
    size_t i = 0;
    while (i < token.size()) {
      int b = char_to_byte(uni::next_char(token, i));
      if (b < 0) return true;  // outside the byte alphabet: its own bytes, as when decoding
      bytes += static_cast<char>(b);
    }
    token = std::move(bytes);
    return true;
  }
  // Gathers the bytes of all tokens and converts them to text only once, at the end. A multi-byte
  // character split over several tokens therefore decodes whole, and the result is a single token.
  Result<void> decode_chain(std::vector<std::string>& tokens) const override {
    std::string bytes;
    for (const auto& t : tokens) {
      size_t before = bytes.size();
      bool mapped = true;
      size_t i = 0;
      while (i < t.size()) {
        int b = char_to_byte(uni::next_char(t, i));
        if (b < 0) {
          mapped = false;
          break;
        }
        bytes += static_cast<char>(b);
      }
      // Drops the bytes already added for this token, so each token is either fully mapped or
      // copied as it is.
      if (!mapped) {
        // A token outside the byte alphabet (such as an added token) stands for its own bytes.
        bytes.resize(before);
        bytes += t;
      }
    }
    tokens.assign(1, base::from_utf8_lossy(bytes));
    return {};
  }
};

class MetaspaceDecoder final : public Decoder {
 public:
  bool middle_bytes(std::string& token) const override {
    replace_all(token, rep_, " ");
    return true;
  }
  MetaspaceDecoder(char32_t replacement, PrependScheme scheme) : scheme_(scheme) {
    // rep_ holds the replacement character in UTF-8, the form it takes inside token strings.
    uni::append_utf8(rep_, replacement);
  }
  Result<void> decode_chain(std::vector<std::string>& tokens) const override {
    for (size_t i = 0; i < tokens.size(); ++i) {
      // The first token loses its replacement characters (the prefix space
      // added when encoding); the others turn them back into spaces.
      replace_all(tokens[i], rep_, i == 0 && scheme_ != PrependScheme::Never ? "" : " ");
    }
    return {};
  }

 private:
  std::string rep_;
  PrependScheme scheme_;
};

class WordPieceDecoder final : public Decoder {
 public:
  bool middle_bytes(std::string& token) const override {
    if (token.starts_with(prefix_)) {
      token.erase(0, prefix_.size());
    } else {
      token.insert(token.begin(), ' ');
    }
    if (cleanup_) cleanup(token);
    return true;
  }
  WordPieceDecoder(std::string prefix, bool cleanup) : prefix_(std::move(prefix)), cleanup_(cleanup) {}
  // The first token neither loses a prefix nor gains a space. Each later token either joins the
  // previous one by dropping the prefix or starts a new word with a space, so "un", "##able", "it"
  // decode to "unable it".
  Result<void> decode_chain(std::vector<std::string>& tokens) const override {
    for (size_t i = 0; i < tokens.size(); ++i) {
      std::string& t = tokens[i];
      if (i != 0) {
        if (t.starts_with(prefix_)) {
          t.erase(0, prefix_.size());
        } else {
          t.insert(t.begin(), ' ');
        }
      }
      // Cleanup runs on each token after its space is added, so a "." token first becomes " ." and
      // then ".". A pattern that spans two tokens is not seen.
      if (cleanup_) cleanup(t);
    }
    return {};
  }

 private:
  std::string prefix_;
  bool cleanup_;
};

class BpeDecoder final : public Decoder {
 public:
  bool middle_bytes(std::string& token) const override {
    replace_all(token, suffix_, " ");
    return true;
  }
  explicit BpeDecoder(std::string suffix) : suffix_(std::move(suffix)) {}
  Result<void> decode_chain(std::vector<std::string>& tokens) const override {
    // The suffix becomes a space, except in the last token, where it is removed: "the</w>",
    // "cat</w>" decode to "the cat".
    for (size_t i = 0; i < tokens.size(); ++i) replace_all(tokens[i], suffix_, i + 1 == tokens.size() ? "" : " ");
    return {};
  }

 private:
  std::string suffix_;
};

// Returns the byte value of a token of exactly the form "<0xHH>", with hex digits in either case,
// and -1 otherwise. Both "<0x4a>" and "<0x4A>" give 74.
int byte_token(const std::string& t) {
  if (t.size() != 6 || !t.starts_with("<0x") || t.back() != '>') return -1;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int hi = hex(t[3]), lo = hex(t[4]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

class ByteFallbackDecoder final : public Decoder {
 public:
  bool middle_bytes(std::string& token) const override {
    if (int b = byte_token(token); b >= 0) token.assign(1, static_cast<char>(b));
    return true;
  }
  bool joins_byte_runs() const override { return true; }
  // Collects each run of consecutive byte tokens. A run that is valid UTF-8 becomes one token;
  // otherwise each byte of the run becomes one replacement token, so a lone "<0xFF>" yields one
  // replacement. Any other token ends the run and passes through unchanged.
  Result<void> decode_chain(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    std::string bytes;
    size_t byte_count = 0;
    auto flush = [&] {
      if (byte_count == 0) return;
      if (base::is_valid_utf8(bytes)) {
        out.push_back(std::move(bytes));
      } else {
        for (size_t k = 0; k < byte_count; ++k) out.emplace_back("\xEF\xBF\xBD");
      }
      bytes.clear();
      byte_count = 0;
    };
    for (auto& t : tokens) {
      int b = byte_token(t);
      if (b >= 0) {
        bytes += static_cast<char>(b);
        ++byte_count;
        continue;
      }
      flush();
      out.push_back(std::move(t));
    }
    flush();
    tokens = std::move(out);
    return {};
  }
};

class FuseDecoder final : public Decoder {
 public:
  bool middle_bytes(std::string&) const override { return true; }
  bool fuses() const override { return true; }
  Result<void> decode_chain(std::vector<std::string>& tokens) const override {
    std::string all;
    for (const auto& t : tokens) all += t;
    tokens.assign(1, std::move(all));
    return {};
  }
};

class StripDecoder final : public Decoder {
 public:
  // Reuses decode_chain on a one-token list, since stripping a token does not depend on its
  // neighbours.
  bool middle_bytes(std::string& token) const override {
    std::vector<std::string> one{std::move(token)};
    (void)decode_chain(one);
    token = std::move(one[0]);
    return true;
  }
  bool trims_ends() const override { return true; }
  StripDecoder(char32_t content, size_t start, size_t stop) : content_(content), start_(start), stop_(stop) {}
  // Removes up to start_ copies of content_ from the front of each token and up to stop_ from the
  // back. Both are counted in characters and stop at the first other character: with content ' ',
  // start 1 and stop 0, "  a" becomes " a".
  Result<void> decode_chain(std::vector<std::string>& tokens) const override {
    for (auto& t : tokens) {
      std::vector<size_t> starts;  // byte offset of each character
      size_t i = 0;
      std::vector<char32_t> chars;
      while (i < t.size()) {
        starts.push_back(i);
        chars.push_back(uni::next_char(t, i));
      }
      size_t begin = 0;
      for (size_t k = 0; k < std::min(start_, chars.size()) && chars[k] == content_; ++k) begin = k + 1;
      size_t end = chars.size();
      for (size_t k = 0; k < stop_ && k < chars.size(); ++k) {
        size_t index = chars.size() - k - 1;
        if (chars[index] != content_) break;
        end = index;
      }
      // When a token is all content_, the two scans can overlap. Clamping makes the result empty:
      // "__" with start 2 and stop 2 gives begin 2 and end 0, which becomes 2.
      if (end < begin) end = begin;
      size_t b = begin < starts.size() ? starts[begin] : t.size();
      size_t e = end < starts.size() ? starts[end] : t.size();
      t = t.substr(b, e - b);
    }
    return {};
  }

 private:
  char32_t content_;
  size_t start_, stop_;
};

class ReplaceDecoder final : public Decoder {
 public:
  bool middle_bytes(std::string& token) const override {
    auto r = matcher_.replace_all(token, content_);
    if (!r) return false;
    token = std::move(*r);
    return true;
  }
  ReplaceDecoder(PatternMatcher m, std::string content) : matcher_(std::move(m)), content_(std::move(content)) {}
  Result<void> decode_chain(std::vector<std::string>& tokens) const override {
    for (auto& t : tokens) {
      auto r = matcher_.replace_all(t, content_);
      // The first error stops the pass, leaving the earlier tokens already rewritten.
      if (!r) return std::unexpected(r.error());
      t = std::move(*r);
    }
    return {};
  }

 private:
  PatternMatcher matcher_;
  std::string content_;
};

class CtcDecoder final : public Decoder {
 public:
  bool middle_bytes(std::string&) const override { return false; }  // repeats collapse across tokens
  CtcDecoder(std::string pad, std::string delimiter, bool cleanup)
      : pad_(std::move(pad)), delimiter_(std::move(delimiter)), cleanup_(cleanup) {}
  // Each token is compared with the previous raw token, so equal neighbours collapse before
  // padding is removed, and a pad between two equal tokens keeps both. With pad "<pad>", the
  // tokens "a", "a", "<pad>", "a" give "a", "a". Tokens left empty are dropped.
  Result<void> decode_chain(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0 && tokens[i] == tokens[i - 1]) continue;  // repeated frames collapse
      std::string t = tokens[i];
      replace_all(t, pad_, "");
      if (cleanup_) {
        cleanup(t);
        replace_all(t, delimiter_, " ");
      }
      if (!t.empty()) out.push_back(std::move(t));
    }
    tokens = std::move(out);
    return {};
  }

 private:
  std::string pad_, delimiter_;
  bool cleanup_;
};

class SequenceDecoder final : public Decoder {
 public:
  // After a fusing decoder has run, a later decoder that only trims ends would act on the ends of
  // the whole text, so it leaves a middle token untouched and is skipped. If any item cannot give
  // the middle form, the whole sequence cannot either.
  bool middle_bytes(std::string& token) const override {
    bool fused = false;
    for (const auto& d : items_) {
      if (fused && d->trims_ends()) continue;
      if (!d->middle_bytes(token)) return false;
      fused = fused || d->fuses();
    }
    return true;
  }
  explicit SequenceDecoder(std::vector<DecoderPtr> items) : items_(std::move(items)) {}
  bool joins_byte_runs() const override {
    for (const auto& d : items_) {
      if (d->joins_byte_runs()) return true;
    }
    return false;
  }
  Result<void> decode_chain(std::vector<std::string>& tokens) const override {
    for (const auto& d : items_) {
      // Stops at the first failing item and returns its error; the tokens keep the edits made so
      // far.
      if (auto r = d->decode_chain(tokens); !r) return r;
    }
    return {};
  }

 private:
  std::vector<DecoderPtr> items_;
};

}  // namespace

DecoderPtr byte_level_decoder() { return std::make_shared<ByteLevelDecoder>(); }
DecoderPtr metaspace_decoder(char32_t replacement, PrependScheme scheme) {
  return std::make_shared<MetaspaceDecoder>(replacement, scheme);
}
DecoderPtr wordpiece_decoder(std::string prefix, bool cleanup) {
  return std::make_shared<WordPieceDecoder>(std::move(prefix), cleanup);
}
DecoderPtr bpe_decoder(std::string suffix) { return std::make_shared<BpeDecoder>(std::move(suffix)); }
DecoderPtr byte_fallback_decoder() { return std::make_shared<ByteFallbackDecoder>(); }
DecoderPtr fuse_decoder() { return std::make_shared<FuseDecoder>(); }
DecoderPtr strip_decoder(char32_t content, size_t start, size_t stop) {
  return std::make_shared<StripDecoder>(content, start, stop);
}
Result<DecoderPtr> replace_decoder(const Pattern& pattern, std::string content) {
  auto m = PatternMatcher::make(pattern);
  if (!m) return std::unexpected(m.error());
  return std::make_shared<ReplaceDecoder>(std::move(*m), std::move(content));
}
DecoderPtr ctc_decoder(std::string pad_token, std::string word_delimiter_token, bool cleanup) {
  return std::make_shared<CtcDecoder>(std::move(pad_token), std::move(word_delimiter_token), cleanup);
}
DecoderPtr sequence_decoder(std::vector<DecoderPtr> items) {
  return std::make_shared<SequenceDecoder>(std::move(items));
}

}  // namespace tok
