// The interface of one stage of logits processing, and what each stage sees.
//
// A request's processors form an ordered chain, built once per request and
// used only by the thread that runs the request. Before each host step every
// processor rewrites the logits row in place (`process`); after each committed
// token every processor may report a matched stop condition (`should_stop`).
//
// `ProcessingContext` views the caller's token history, generated tokens and
// text; the caller keeps them alive and unchanged for the duration of the call
// (processors never hold on to a context).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/generation/request.h"

namespace sabrel::engine {

struct ProcessingContext {
  // The sequence's whole token history: earlier session turns, the prompt and
  // the committed tokens (at commit time including the token being committed).
  std::span<const TokenId> context_tokens;
  // This request's generated tokens (at commit time including the new one).
  std::span<const TokenId> generated;
  // The generated text as the concatenation of per-token pieces.
  std::string_view text;
  // Tokens committed before this one.
  size_t committed_tokens = 0;
};

class LogitsProcessor {
 public:
  virtual ~LogitsProcessor() = default;
  // Rewrites the row (one value per token id) in place.
  virtual void process(std::span<float> logits, const ProcessingContext& context) = 0;
  // The processor's fixed name, e.g. "top_p".
  virtual std::string_view name() const = 0;
  // The index of a matched stop condition, if any.
  virtual std::optional<size_t> should_stop(const ProcessingContext& context) const {
    (void)context;
    return std::nullopt;
  }
  // Why the processor can no longer do its work (an output constraint past
  // its limits), which ends the request; asked before each token is committed.
  virtual std::optional<base::Error> failure() const { return std::nullopt; }
};

using ProcessorChain = std::vector<std::unique_ptr<LogitsProcessor>>;

}  // namespace sabrel::engine
