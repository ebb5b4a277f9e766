/*
 * Converts the engine's per-token log-probability records into the chat and completion answer
 * shapes, and cuts generated text at stop strings. `check_records` runs first, so there is one
 * record per generated token. `token_text` turns each id into text, falling back to the vocabulary
 * string when decoding yields nothing, and `first_n` limits the alternatives to the requested
 * count. Any decode failure stops the whole conversion and is returned as its error; no partial
 * list is given. The stop helpers work on byte offsets of the joined text.
 */
#include "sabrel-server/api/logprobs.h"

#include <fmt/format.h>

#include <algorithm>

namespace sabrel::server {

namespace {

// One byte per char of the text, each kept as an unsigned value.
std::vector<uint8_t> utf8_bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The first `n` alternatives (fewer when there are fewer).
std::span<const std::pair<TokenId, float>> first_n(std::span<const std::pair<TokenId, float>> alternatives,
                                                   uint64_t n) {
  // The count is clamped in 64 bits before narrowing, so n = 0 gives an empty span and n = 10 over
  // 3 alternatives gives all 3.
  return alternatives.first(static_cast<size_t>(std::min<uint64_t>(n, alternatives.size())));
}

// Logprobs were requested, so a missing list, or a count other than one record per generated
// token, is an engine error; 5 tokens with 4 records fails.
base::Result<void> check_records(const engine::GenerationOutput& output) {
  if (!output.logprobs) return base::fail("engine did not return requested logprobs");
  if (output.logprobs->size() != output.tokens.size()) {
    return base::fail(fmt::format("engine returned {} logprob records for {} generated tokens",
                                  output.logprobs->size(), output.tokens.size()));
  }
  return {};
}

// The earliest start of any non-empty stop string in `text`, or npos.
size_t earliest_stop(std::string_view text, std::span<const std::string> stops) {
  size_t cut = std::string_view::npos;
  for (const std::string& s : stops) {
    // Empty stops are skipped, since find of "" returns 0 and would cut everything; find's npos
    // for a miss never lowers the minimum.
    if (!s.empty()) cut = std::min(cut, text.find(s));
  }
  return cut;
}

// UTF-8 continuation bytes have the form 10xxxxxx.
bool is_continuation_byte(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

}  // namespace

// Decodes the single id as a one-token sequence; a decode error gets the token id as context.
base::Result<std::string> token_text(const ort::ModelTokenizer& tokenizer, TokenId id) {
  const TokenId ids[1] = {id};
  auto text = tokenizer.decode(ids);
  if (!text) return std::unexpected(base::Error(text.error()).context(fmt::format("failed to decode token id {}", id)));
  if (!text->empty()) return std::move(*text);
  // A special token is skipped by decoding: show its stored string instead.
  if (auto stored = tokenizer.tokenizer().id_to_token(id)) return std::move(*stored);
  // Reached only when decoding gave an empty text and the vocabulary has no string for the id.
  return base::fail(fmt::format("token id {} is not in the tokenizer vocabulary", id));
}

base::Result<std::vector<TopLogprob>> top_logprob_entries(std::span<const std::pair<TokenId, float>> alternatives,
                                                          uint64_t n, const ort::ModelTokenizer& tokenizer) {
  std::vector<TopLogprob> out;
  const auto firsts = first_n(alternatives, n);
  out.reserve(firsts.size());
  for (const auto& [id, logprob] : firsts) {
    auto text = token_text(tokenizer, id);
    if (!text) return std::unexpected(std::move(text.error()));
    // The bytes are taken before the text is moved into the entry.
    std::vector<uint8_t> bytes = utf8_bytes(*text);
    out.push_back(TopLogprob{std::move(*text), logprob, std::move(bytes)});
  }
  return out;
}

base::Result<ChatLogprobContent> chat_logprob_entry(const ort::ModelTokenizer& tokenizer,
                                                    const TokenLogprobs& record, uint64_t n) {
  auto text = token_text(tokenizer, record.token);
  if (!text) return std::unexpected(std::move(text.error()));
  auto tops = top_logprob_entries(record.alternatives, n, tokenizer);
  if (!tops) return std::unexpected(std::move(tops.error()));
  std::vector<uint8_t> bytes = utf8_bytes(*text);
  return ChatLogprobContent{std::move(*text), record.logprob, std::move(bytes), std::move(*tops)};
}

base::Result<std::vector<ChatLogprobContent>> chat_logprob_entries(std::span<const TokenLogprobs> records,
                                                                   uint64_t n, const ort::ModelTokenizer& tokenizer) {
  std::vector<ChatLogprobContent> out;
  out.reserve(records.size());
  for (const TokenLogprobs& record : records) {
    auto entry = chat_logprob_entry(tokenizer, record, n);
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
  return out;
}

base::Result<std::vector<std::pair<std::string, float>>> completion_top_alternatives(
    std::span<const std::pair<TokenId, float>> alternatives, uint64_t n, const ort::ModelTokenizer& tokenizer) {
  std::vector<std::pair<std::string, float>> out;
  const auto firsts = first_n(alternatives, n);
  out.reserve(firsts.size());
  for (const auto& [id, logprob] : firsts) {
    auto text = token_text(tokenizer, id);
    if (!text) return std::unexpected(std::move(text.error()));
    out.emplace_back(std::move(*text), logprob);
  }
  return out;
}

// Unlike token_text, an empty decode stays empty here, with no vocabulary fallback.
base::Result<std::vector<std::string>> token_pieces(std::span<const TokenId> ids,
                                                    const ort::ModelTokenizer& tokenizer) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const TokenId& id : ids) {
    auto piece = tokenizer.decode(std::span<const TokenId>(&id, 1));
    if (!piece) return std::unexpected(base::Error(piece.error()));
    out.push_back(std::move(*piece));
  }
  return out;
}

base::Result<std::optional<std::vector<ChatLogprobContent>>> chat_logprobs(
    const engine::GenerationOutput& output, const ort::ModelTokenizer& tokenizer, bool requested,
    std::optional<uint64_t> top_logprobs) {
  // When logprobs are not requested, the records are not checked at all and an empty optional is
  // returned; an absent top_logprobs means no alternatives.
  if (!requested) return std::optional<std::vector<ChatLogprobContent>>();
  if (auto ok = check_records(output); !ok) return std::unexpected(std::move(ok.error()));
  auto entries = chat_logprob_entries(*output.logprobs, top_logprobs.value_or(0), tokenizer);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return std::optional<std::vector<ChatLogprobContent>>(std::move(*entries));
}

base::Result<std::optional<CompletionLogprobs>> completion_logprobs(const engine::GenerationOutput& output,
                                                                    const ort::ModelTokenizer& tokenizer,
                                                                    bool requested, uint64_t top_count) {
  if (!requested) return std::optional<CompletionLogprobs>();
  if (auto ok = check_records(output); !ok) return std::unexpected(std::move(ok.error()));
  const auto& records = *output.logprobs;
  CompletionLogprobs out;
  out.tokens.reserve(records.size());
  out.token_logprobs.reserve(records.size());
  out.top_logprobs.reserve(records.size());
  out.text_offset.reserve(records.size());
  // Byte offsets of each token's text in the joined answer: texts "He" and "llo" give offsets 0
  // and 2.
  uint64_t offset = 0;
  for (const TokenLogprobs& record : records) {
    auto text = token_text(tokenizer, record.token);
    if (!text) return std::unexpected(std::move(text.error()));
    auto alternatives = completion_top_alternatives(record.alternatives, top_count, tokenizer);
    if (!alternatives) return std::unexpected(std::move(alternatives.error()));
    // One map per token, even when it gets no alternatives.
    auto& map = out.top_logprobs.emplace_back();
    // A later (lower-ranked) alternative with the same text replaces the earlier.
    for (auto& [alt_text, logprob] : *alternatives) map.insert_or_assign(std::move(alt_text), logprob);
    out.text_offset.push_back(offset);
    offset += text->size();
    out.token_logprobs.push_back(record.logprob);
    out.tokens.push_back(std::move(*text));
  }
  return std::optional<CompletionLogprobs>(std::move(out));
}

// The text up to the earliest stop, or all of it when none occurs.
std::string_view text_before_stop(std::string_view text, std::span<const std::string> stops) {
  return text.substr(0, earliest_stop(text, stops));
}

// Maps the cut in the joined text back onto the pieces. With pieces "ab", "cd", "ef" and stop "d",
// the cut is 3: "ab" is kept whole, "cd" becomes "c", and "ef" is dropped since it starts at 4.
std::vector<std::string> truncate_pieces_at_stop(std::vector<std::string> pieces,
                                                 std::span<const std::string> stops) {
  std::string joined;
  for (const std::string& p : pieces) joined += p;
  const size_t cut = earliest_stop(joined, stops);
  // No stop found: the pieces come back unchanged.
  if (cut == std::string::npos) return pieces;
  std::vector<std::string> out;
  size_t start = 0;
  for (std::string& p : pieces) {
    if (start >= cut) break;
    const size_t full = p.size();
    size_t keep = std::min(full, cut - start);
    // Never end inside a character: back up to the start of a cut one.
    if (keep < full) {
      while (keep > 0 && is_continuation_byte(p[keep])) --keep;
    }
    p.resize(keep);
    out.push_back(std::move(p));
    // start advances by the full length, so offsets stay in the joined text even when a piece was
    // shortened.
    start += full;
  }
  return out;
}

}  // namespace sabrel::server
