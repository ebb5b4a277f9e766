/*
 * Runs the tokenizer's stages and holds the state they share. `build` gathers the parts into one
 * `Impl` that is never changed afterwards and that every copy of the Tokenizer shares. Encoding
 * takes text through added-token extraction and normalization, then pre-tokenization, then the
 * model (`encode_one`). `finish_encoding` then truncates, post-processes and pads the one or two
 * sequences. Decoding maps ids back to token strings, checking added tokens before the model's,
 * and hands them to the decoder. `DecodeStream` decodes a growing window of ids and returns only
 * the part of the text that later ids can no longer change.
 */
#include "lib/tokenizer/tokenizer.h"

#include <fmt/format.h>

#include "lib/base/utf8.h"

namespace tok {

// `build` sets these fields once and nothing writes them afterwards; every copy of a Tokenizer
// reads the same Impl.
struct Tokenizer::Impl {
  ModelPtr model;
  NormalizerPtr normalizer;
  PreTokenizerPtr pre_tokenizer;
  PostProcessorPtr post_processor;
  DecoderPtr decoder;
  AddedVocabulary added;
  std::optional<TruncationParams> truncation;
  std::optional<PaddingParams> padding;
  // True only when a pre-tokenizer exists and asks for origins; `encode_one` passes it to
  // `extract_and_normalize`.
  bool track_origins = false;

  // The token string of an id: added tokens first, then the model's vocabulary.
  const std::string* content(uint32_t id) const {
    // An added token's id shadows any model token with the same id.
    if (const AddedToken* t = added.id_to_token(id)) return &t->content;
    return model->id_to_token(id);
  }
  // The token `decode` keeps for `id`, or none.
  const std::string* kept_content(uint32_t id, bool skip_special_tokens) const {
    const std::string* c = content(id);
    // Specialness is judged by content, so a model token whose string equals a special added
    // token's is dropped too when skipping.
    if (!c || (skip_special_tokens && added.is_special(*c))) return nullptr;
    return c;
  }
};

Result<Tokenizer> Tokenizer::build(TokenizerParts parts) {
  // Checked first, because `AddedVocabulary::build` below dereferences the model.
  if (!parts.model) return fail("a tokenizer needs a model");
  auto impl = std::make_shared<Impl>();
  // Built before the model is moved into `impl`, while `parts.model` still owns it; a failure here
  // returns before any part is moved.
  auto added = AddedVocabulary::build(parts.added_tokens, *parts.model, parts.normalizer.get());
  if (!added) return std::unexpected(added.error());
  impl->added = std::move(*added);
  impl->model = std::move(parts.model);
  impl->normalizer = std::move(parts.normalizer);
  impl->pre_tokenizer = std::move(parts.pre_tokenizer);
  impl->post_processor = std::move(parts.post_processor);
  impl->decoder = std::move(parts.decoder);
  impl->truncation = parts.truncation;
  impl->padding = parts.padding;
  impl->track_origins = impl->pre_tokenizer && impl->pre_tokenizer->needs_origins();
  Tokenizer t;
  t.impl_ = std::move(impl);
  return t;
}

Result<std::vector<uint32_t>> Tokenizer::encode_one(std::string_view text) const {
  if (!base::is_valid_utf8(text)) return fail("the text to encode is not valid UTF-8");
  const Impl& m = *impl_;
  // Each thread has its own buffer, which keeps its capacity between calls. It is cleared first
  // because it still holds the previous call's splits.
  thread_local Splits splits;
  splits.clear();
  if (auto r = m.added.extract_and_normalize(text, m.normalizer.get(), m.track_origins, splits); !r) {
    return std::unexpected(r.error());
  }
  if (m.pre_tokenizer) {
    if (auto r = m.pre_tokenizer->pre_tokenize(splits); !r) return std::unexpected(r.error());
  }
  std::vector<uint32_t> ids;
  // Only an initial capacity; the vector grows past it as needed.
  ids.reserve(text.size() / 3 + 4);
  for (const auto& sp : splits) {
    // A split that carries a token is an added token matched during extraction and goes in as is.
    // Other non-empty splits go through the model, which appends to `ids`; empty splits add
    // nothing.
    if (sp.token) {
      ids.push_back(*sp.token);
    } else if (!sp.normalized.text.empty()) {
      if (auto r = m.model->tokenize(sp.normalized.text, ids); !r) return std::unexpected(r.error());
    }
  }
  return ids;
}

namespace {

// Keeps `keep` ids, dropping from the end for Right and from the front for Left; a sequence no
// longer than `keep` is unchanged. Example: [1,2,3,4,5] with keep 3 gives [1,2,3] for Right and
// [3,4,5] for Left.
void truncate_ids(std::vector<uint32_t>& ids, size_t keep, Side direction) {
  if (ids.size() <= keep) return;
  if (direction == Side::Right) {
    ids.resize(keep);
  } else {
    ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(keep));
  }
}

}  // namespace

Result<std::vector<uint32_t>> Tokenizer::finish_encoding(std::vector<std::vector<uint32_t>> encodings,
                                                         bool add_special_tokens) const {
  const Impl& m = *impl_;
  const bool is_pair = encodings.size() > 1;
  if (m.truncation) {
    // Room is reserved for the post-processor's tokens, which are added only after truncation.
    // Example: max_length 512 with 2 added tokens leaves 510 ids for the text.
    size_t added = add_special_tokens && m.post_processor ? m.post_processor->added_tokens(is_pair) : 0;
    const TruncationParams& t = *m.truncation;
    if (t.max_length < added) {
      return fail(fmt::format("truncation: max_length {} is below the {} special tokens the post-processor adds",
                              t.max_length, added));
    }
    size_t max_length = t.max_length - added;
    size_t total = 0;
    for (const auto& e : encodings) total += e.size();
    if (total > max_length) {
      size_t to_remove = total - max_length;
      if (t.strategy == TruncationStrategy::LongestFirst) {
        if (is_pair) {
          size_t n1 = encodings[0].size(), n2 = encodings[1].size();
          bool swap = n1 > n2;
          if (swap) std::swap(n1, n2);
          // n1 now holds the shorter length. If it fits, the longer sequence gets the rest of the
          // budget, but never less than n1. If the two still overflow, both get half and the
          // longer one gets the odd extra. Budget 10: lengths 3 and 12 keep 3 and 7, and lengths 8
          // and 9 keep 5 and 5. With budget 11, lengths 8 and 9 keep 5 and 6.
          n2 = n1 > max_length ? n1 : std::max(n1, max_length - n1);
          if (n1 + n2 > max_length) {
            n1 = max_length / 2;
            n2 = n1 + max_length % 2;
          }
          if (swap) std::swap(n1, n2);
          truncate_ids(encodings[0], n1, t.direction);
          truncate_ids(encodings[1], n2, t.direction);
        } else {
          // A single sequence is cut to exactly max_length.
          truncate_ids(encodings[0], total - to_remove, t.direction);
        }
      } else {
        // OnlyFirst cuts the first sequence and OnlySecond the second. The whole excess comes from
        // that one sequence, which must keep at least one id. Otherwise the call fails, and
        // OnlySecond with a single text fails as well.
        size_t target = t.strategy == TruncationStrategy::OnlyFirst ? 0 : 1;
        if (target >= encodings.size() || encodings[target].size() <= to_remove) {
          return fail("truncation: the sequence to truncate is too short to respect max_length");
        }
        truncate_ids(encodings[target], encodings[target].size() - to_remove, t.direction);
      }
    }
  }
  // Without a post-processor the sequences pass through unchanged and are concatenated below.
  Segments segments = m.post_processor ? m.post_processor->process(std::move(encodings), add_special_tokens)
                                       : std::move(encodings);
  std::vector<uint32_t> ids;
  if (segments.size() == 1) {
    ids = std::move(segments[0]);
  } else {
    for (const auto& s : segments) ids.insert(ids.end(), s.begin(), s.end());
  }
  if (m.padding) {
    const PaddingParams& p = *m.padding;
    // Without fixed_length the target is the current length, so only the rounding can add pads.
    // Example: 13 ids with pad_to_multiple_of 8 give a target of 16 and three pad_id values. With
    // fixed_length 10 and 13 ids nothing is added, since padding never shortens. A multiple of 0
    // is ignored.
    size_t target = p.fixed_length.value_or(ids.size());
    if (p.pad_to_multiple_of && *p.pad_to_multiple_of > 0 && target % *p.pad_to_multiple_of != 0) {
      target += *p.pad_to_multiple_of - target % *p.pad_to_multiple_of;
    }
    if (ids.size() < target) {
      size_t n = target - ids.size();
      ids.insert(p.direction == Side::Right ? ids.end() : ids.begin(), n, p.pad_id);
    }
  }
  return ids;
}

Result<std::vector<uint32_t>> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  auto ids = encode_one(text);
  if (!ids) return ids;
  std::vector<std::vector<uint32_t>> encodings;
  encodings.push_back(std::move(*ids));
  return finish_encoding(std::move(encodings), add_special_tokens);
}

Result<std::vector<uint32_t>> Tokenizer::encode_pair(std::string_view first, std::string_view second,
                                                     bool add_special_tokens) const {
  // Each text is encoded on its own; if the first fails, its error is returned and the second is
  // not encoded.
  auto a = encode_one(first);
  if (!a) return a;
  auto b = encode_one(second);
  if (!b) return b;
  std::vector<std::vector<uint32_t>> encodings;
  encodings.push_back(std::move(*a));
  encodings.push_back(std::move(*b));
  return finish_encoding(std::move(encodings), add_special_tokens);
}

Result<std::string> Tokenizer::decode(std::span<const uint32_t> ids, bool skip_special_tokens) const {
  const Impl& m = *impl_;
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  // Ids without a token, and skipped special tokens, are dropped before the decoder sees the list.
  for (uint32_t id : ids) {
    if (const std::string* content = m.kept_content(id, skip_special_tokens)) tokens.push_back(*content);
  }
  if (m.decoder) return m.decoder->decode(std::move(tokens));
  // Without a decoder the tokens are joined by single spaces: "a" and "b" decode to "a b".
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) out += ' ';
    out += tokens[i];
  }
  return out;
}

bool Tokenizer::decode_keeps(uint32_t id, bool skip_special_tokens) const {
  return impl_->kept_content(id, skip_special_tokens) != nullptr;
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto id = impl_->added.token_to_id(token)) return id;
  return impl_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(uint32_t id) const {
  if (const AddedToken* t = impl_->added.id_to_token(id)) return t->content;
  if (const std::string* s = impl_->model->id_to_token(id)) return *s;
  return std::nullopt;
}

bool Tokenizer::is_special_id(uint32_t id) const {
  // Only added tokens count: an id that only the model holds is never special here.
  const AddedToken* t = impl_->added.id_to_token(id);
  return t && impl_->added.is_special(t->content);
}

size_t Tokenizer::vocab_size(bool with_added_tokens) const {
  size_t n = impl_->model->vocab_size();
  // Added tokens the model lacks are counted on top of the model's own size.
  return with_added_tokens ? n + impl_->added.count_missing_from(*impl_->model) : n;
}

bool Tokenizer::decoder_joins_byte_runs() const { return impl_->decoder && impl_->decoder->joins_byte_runs(); }

Result<std::vector<std::string>> Tokenizer::vocabulary_bytes(size_t count) const {
  const Impl& m = *impl_;
  // Ids with no token stay empty strings.
  std::vector<std::string> out(count);
  for (uint32_t id = 0; id < out.size(); ++id) {
    const std::string* content = m.content(id);
    if (!content) continue;
    if (m.added.is_special(*content)) {
      // The byte 0xFF never occurs in valid UTF-8, so no text can match these entries.
      out[id] = "\xFF" + *content;
      continue;
    }
    std::string bytes = *content;
    if (!m.decoder) {
      bytes.insert(bytes.begin(), ' ');  // tokens are joined with spaces
    } else if (!m.decoder->middle_bytes(bytes)) {
      return std::unexpected(Error{"the tokenizer's decoder gives no per-token bytes"});
    }
    out[id] = std::move(bytes);
  }
  return out;
}

// ---------------------------------------------------------------------------
// DecodeStream

namespace {

// Matches the six-character form "<0x", two characters, ">", e.g. "<0x41>"; the two middle
// characters are not checked.
bool is_byte_token(const std::optional<std::string>& t) {
  return t && t->size() == 6 && t->starts_with("<0x") && t->back() == '>';
}

// U+FFFD, the replacement character, encoded as UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

Result<std::string> DecodeStream::step(uint32_t id) {
  ids_.push_back(id);
  // A trailing run of byte tokens may still grow. Ids that decode drops
  // (skipped special tokens) do not end a run, so they wait with it. Only the
  // new id can end the run: the ids before it were judged when they came.
  if (!tokenizer_->decoder_joins_byte_runs() ||
      (!is_byte_token(tokenizer_->id_to_token(id)) && tokenizer_->decode_keeps(id, skip_special_))) {
    settled_ = ids_.size();
  }
  // Only the settled ids are decoded. The unsettled tail waits, so a byte run that is not yet
  // complete never shows its replacement characters as final text.
  const size_t settled = settled_;
  auto text = tokenizer_->decode(std::span<const uint32_t>(ids_.data(), settled), skip_special_);
  if (!text) return std::unexpected(text.error());
  // A trailing replacement character may still become a complete character.
  size_t cut = text->size();
  // Example: "ab" followed by one replacement character is 5 bytes and gives cut 2, so only "ab"
  // can be returned now. A genuine U+FFFD at the very end is also held back until more text
  // follows it or `finish` runs.
  while (cut >= kReplacement.size() && std::string_view(*text).substr(cut - kReplacement.size(), 3) == kReplacement) {
    cut -= kReplacement.size();
  }
  std::string out;
  if (cut > emitted_.size()) {
    // The window's text must extend what was already returned; if a decoder changes earlier text
    // as ids arrive, the stream fails instead of returning pieces that disagree.
    if (text->compare(0, emitted_.size(), emitted_) != 0) {
      return fail("streamed text no longer matches the decoded text");
    }
    out = text->substr(emitted_.size(), cut - emitted_.size());
    emitted_.assign(*text, 0, cut);
  }
  // Once everything decoded so far is final and returned, restart the window
  // at the last id that decode keeps: it stays as context for the next ones.
  // When there is none, nothing has reached the text and the next id starts it.
  if (settled == ids_.size() && ids_.size() > 1 && cut == text->size() && *text == emitted_) {
    size_t keep = ids_.size();
    while (keep > 0 && !tokenizer_->decode_keeps(ids_[keep - 1], skip_special_)) --keep;
    if (keep == 0) {
      ids_.clear();
      emitted_.clear();
    } else {
      const uint32_t context = ids_[keep - 1];
      // The context id's own text becomes the new `emitted_`, so the next step returns only what
      // comes after it.
      auto alone = tokenizer_->decode(std::span<const uint32_t>(&context, 1), skip_special_);
      if (!alone) return std::unexpected(alone.error());
      ids_.assign(1, context);
      emitted_ = std::move(*alone);
    }
    settled_ = ids_.size();
  }
  return out;
}

Result<std::string> DecodeStream::finish() {
  // Decodes the whole window, including any unsettled tail, and returns what follows the text
  // already returned. The reset afterwards lets the stream start a new sequence.
  auto text = tokenizer_->decode(ids_, skip_special_);
  if (!text) return std::unexpected(text.error());
  if (text->size() < emitted_.size() || text->compare(0, emitted_.size(), emitted_) != 0) {
    return fail("streamed text no longer matches the decoded text");
  }
  std::string out = text->substr(emitted_.size());
  ids_.clear();
  emitted_.clear();
  settled_ = 0;
  return out;
}

}  // namespace tok
