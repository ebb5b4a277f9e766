// JSON mode: the output must be exactly one JSON object, without a grammar
// engine.
//
// `scan_json` decides whether a text is a valid beginning of one JSON object
// and where it stands; `is_complete_json` whether it is one complete object
// with optional whitespace before it. Whitespace is JSON's own four
// characters (space, tab, line feed, carriage return), as strict parsers
// require; nothing may follow the object, so a generation ends with it.
// Numbers take no leading zeros, containers no trailing commas, strings no
// raw control characters; surrogate pairs in \u escapes are not checked.
//
// `JsonModeConstraint` allows exactly the tokens whose text keeps the
// generated text a valid beginning, and the end-of-sequence token only once
// the text is complete. It scans the committed text once per step and extends
// a copy of that state by each candidate's text, which gives the same answer
// as scanning the whole text again per candidate. It keeps a scratch stack
// between calls, so one instance serves one request on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "sabrel-engine/logits/token_constraint.h"

namespace sabrel::engine {

struct JsonScanState {
  // Open containers, innermost last: (kind: 0 object, 1 array; container state).
  //   0 object just opened, 1 object after ',' (or reading its key), 2 key read,
  //   3 array just opened, 4 a value is expected, 5 a value was read.
  std::vector<std::pair<uint8_t, uint8_t>> stack;
  uint8_t mode = 0;      // 0 between tokens, 1 string, 2 number, 3 literal
  uint8_t sub = 0;       // string: \u hex digits still expected; number: number state 0-7
  uint8_t is_value = 0;  // string: 1 value, 0 object key
  bool escape = false;   // string: a backslash was just read
  std::string_view literal;  // "true", "false" or "null" while one is read
  uint8_t literal_matched = 0;
  bool root_done = false;

  // Whether the text that led here is one complete JSON value.
  bool complete() const;
};

// The state after `text`, or nothing when it is not a valid beginning.
std::optional<JsonScanState> scan_json(std::string_view text);

bool is_complete_json(std::string_view text);

class JsonModeConstraint final : public TokenConstraint {
 public:
  void allowed_tokens(const ProcessingContext& context, std::span<const TokenCandidate> candidates,
                      std::vector<uint8_t>& allowed) const override;
  std::string_view name() const override { return "json_constraint"; }

 private:
  // The overlay stack of one candidate, reused across candidates and steps.
  mutable std::vector<std::pair<uint8_t, uint8_t>> scratch_;
};

}  // namespace sabrel::engine
