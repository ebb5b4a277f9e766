// The logits processors and the chain a request's options build.
//
// `build_logits_processors` appends, each only under its condition and always
// in this order: repetition, frequency and presence penalties on the raw
// logits, stop sequences, the output constraint, temperature, then the three
// filters top-k, top-p and min-p, each renormalising over what the previous
// one left. Masked means set to negative infinity. Token ids in the context at
// or beyond the row's length are ignored by every penalty.
//
// Processors keep scratch buffers between calls so that a step allocates
// nothing once the buffers have grown to the vocabulary; a chain therefore
// belongs to one request on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/generation/request.h"
#include "sabrel-engine/generation/token_text.h"
#include "sabrel-engine/logits/math.h"
#include "sabrel-engine/logits/processor.h"

namespace sabrel::engine {

// Remembers which ids were met during one call, clearing in O(ids met).
class IdSet {
 public:
  // Starts a new call for ids below `n`.
  void reset(size_t n);
  // True the first time `id` is met in this call.
  bool insert(TokenId id);

 private:
  std::vector<uint32_t> stamp_;
  uint32_t epoch_ = 0;
};

class RepetitionPenaltyProcessor final : public LogitsProcessor {
 public:
  RepetitionPenaltyProcessor(std::optional<size_t> window, float penalty) : window_(window), penalty_(penalty) {}
  void process(std::span<float> logits, const ProcessingContext& context) override;
  std::string_view name() const override { return "repetition_penalty"; }

 private:
  void penalize(std::span<float> logits, std::span<const TokenId> ids);
  std::optional<size_t> window_;
  float penalty_;
  IdSet seen_;
};

class FrequencyPenaltyProcessor final : public LogitsProcessor {
 public:
  explicit FrequencyPenaltyProcessor(float penalty) : penalty_(penalty) {}
  void process(std::span<float> logits, const ProcessingContext& context) override;
  std::string_view name() const override { return "frequency_penalty"; }

 private:
  float penalty_;
  std::vector<uint32_t> counts_;
  std::vector<TokenId> met_;
};

class PresencePenaltyProcessor final : public LogitsProcessor {
 public:
  explicit PresencePenaltyProcessor(float penalty) : penalty_(penalty) {}
  void process(std::span<float> logits, const ProcessingContext& context) override;
  std::string_view name() const override { return "presence_penalty"; }

 private:
  float penalty_;
  IdSet seen_;
};

// Reports the first condition in list order that the generated output ends
// with, at a token boundary. Leaves the logits alone.
class StopSequenceProcessor final : public LogitsProcessor {
 public:
  explicit StopSequenceProcessor(std::vector<StopCondition> conditions) : conditions_(std::move(conditions)) {}
  void process(std::span<float>, const ProcessingContext&) override {}
  std::string_view name() const override { return "stop_sequence"; }
  std::optional<size_t> should_stop(const ProcessingContext& context) const override;

 private:
  std::vector<StopCondition> conditions_;
};

class TemperatureProcessor final : public LogitsProcessor {
 public:
  explicit TemperatureProcessor(float temperature) : temperature_(temperature) {}
  void process(std::span<float> logits, const ProcessingContext& context) override;
  std::string_view name() const override { return "temperature"; }

 private:
  float temperature_;
};

// Keeps the values at or above the k-th largest number (ties can keep more
// than k); masks NaN and everything below.
class TopKProcessor final : public LogitsProcessor {
 public:
  explicit TopKProcessor(size_t k) : k_(k) {}
  void process(std::span<float> logits, const ProcessingContext& context) override;
  std::string_view name() const override { return "top_k"; }

 private:
  size_t k_;
  std::vector<float> scratch_;
};

// Keeps the shortest run of most likely tokens (equal probabilities in
// ascending id order) whose probabilities add up to at least top_p.
class TopPProcessor final : public LogitsProcessor {
 public:
  explicit TopPProcessor(float top_p) : top_p_(top_p) {}
  void process(std::span<float> logits, const ProcessingContext& context) override;
  std::string_view name() const override { return "top_p"; }

 private:
  float top_p_;
  detail::LiveSoftmax softmax_;
  std::vector<double> bucket_mass_;
  std::vector<std::pair<float, TokenId>> order_;
  std::vector<std::pair<TokenId, float>> kept_;
};

// Masks every token less likely than min_p times the most likely one.
class MinPProcessor final : public LogitsProcessor {
 public:
  explicit MinPProcessor(float min_p) : min_p_(min_p) {}
  void process(std::span<float> logits, const ProcessingContext& context) override;
  std::string_view name() const override { return "min_p"; }

 private:
  float min_p_;
  detail::LiveSoftmax softmax_;
};

// The request's chain. A constraint needs the tokenizer ("constrained decoding
// requires a tokenizer" without one).
base::Result<ProcessorChain> build_logits_processors(const GenerateOptions& options,
                                                     const TokenTextDecoder* tokenizer);

}  // namespace sabrel::engine
