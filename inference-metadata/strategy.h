// The `strategy` section: a draft-and-verify decoding strategy. Every text is
// free; no behaviour is attached to the values here. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/json/schema.h"
#include "lib/json/value.h"

namespace sabrel::metadata {

// The draft side of the strategy. Only `producer` is a plain value that is always present. `ngram`
// is kept as a raw JSON value, so any shape the document gives passes through unchanged. In the
// golden document it is an object holding a number and an array.
struct DraftConfig {
  std::string producer;
  std::optional<std::string> session;
  std::optional<uint64_t> depth;
  std::optional<std::string> heads;
  std::optional<json::JsonValue> ngram;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const DraftConfig&, const DraftConfig&) = default;
};

struct VerifyConfig {
  std::optional<std::string> method;
  std::optional<std::string> session;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const VerifyConfig&, const VerifyConfig&) = default;
};

// Hints only. Nothing here checks `expected_acceptance_rate` against a range or `optimal_k`
// against `depth` or `tokens_per_step`.
struct PerformanceHints {
  std::optional<float> expected_acceptance_rate;
  std::optional<uint64_t> optimal_k;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const PerformanceHints&, const PerformanceHints&) = default;
};

// `kind` is the one text every strategy carries. Each sub-record may be absent on its own, and
// `kSchema` is the description the readers use for the record's fields.
struct StrategySpec {
  std::string kind;
  std::optional<DraftConfig> draft;
  std::optional<VerifyConfig> verify;
  std::optional<std::string> acceptance;
  std::optional<uint64_t> tokens_per_step;
  std::optional<std::string> topology;
  std::optional<PerformanceHints> performance_hints;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const StrategySpec&, const StrategySpec&) = default;
};

}  // namespace sabrel::metadata
