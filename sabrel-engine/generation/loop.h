// The token loop: repeat one step (context check, token selection by one of
// three paths, commit) until the generation finishes.
//
// Selection paths, in order of preference:
//   greedy fast path  - no processors, no log-probabilities, greedy selection,
//                       and a runner that picks the greedy token itself;
//   device sampling   - sampling whose processors the device reproduces, no
//                       log-probabilities, device sampling not switched off,
//                       and a runner that samples on the device;
//   host path         - logits to the host, the processor chain, host selection.
// Device sampling draws its uniform value first; when the device cannot take
// the step (or fails, which switches it off for the sequence), the host path
// uses that same draw, so a sequence's tokens do not depend on where they were
// sampled.
//
// Under JSON mode the generation ends as soon as the object is complete
// (`ValueComplete`), a stop condition only ends it on a complete object, and
// reaching the token budget or the context limit first ends it as always, with
// the partial text. Everything runs on the generating thread; the callback is called
// synchronously after each commit, before the next decoder step.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/engine_context.h"
#include "sabrel-engine/generation/output.h"
#include "sabrel-engine/generation/request.h"
#include "sabrel-engine/generation/state.h"
#include "sabrel-engine/generation/token_text.h"
#include "sabrel-engine/logits/processor.h"

namespace sabrel::engine {

base::Result<GenerationOutput> run_generation_loop(EngineContext& context, GenerationState& state,
                                                   const GenerateOptions& options, ProcessorChain& processors,
                                                   const TokenTextDecoder& tokenizer,
                                                   std::optional<size_t> context_limit,
                                                   const TokenCallback& callback);

// One step: the finished output, nothing (go on), or an error.
base::Result<std::optional<GenerationOutput>> generation_step(EngineContext& context, GenerationState& state,
                                                              const GenerateOptions& options,
                                                              ProcessorChain& processors,
                                                              const TokenTextDecoder& tokenizer,
                                                              std::optional<size_t> context_limit,
                                                              const TokenCallback& callback);

// Commits a token the caller has already appended to `history`: appends it to
// `generated`, detokenizes it when processors or a callback need its text,
// checks end-of-sequence, stop conditions and (under JSON mode) a completed
// object, and calls the callback with the token's piece of the streamed text
// (the state's stream, flushed when the token ends the generation by a finish
// reason, the budget or a history of `context_limit` tokens). Returns the
// finish reason, or nothing to go on.
base::Result<std::optional<FinishReason>> commit_token(GenerationState& state, std::span<const TokenId> history,
                                                       TokenId token, const GenerateOptions& options,
                                                       ProcessorChain& processors, const TokenTextDecoder& tokenizer,
                                                       std::optional<size_t> context_limit,
                                                       const TokenCallback& callback, SpanRecorder* spans = nullptr);

// The loop over a pipeline's decoder: every token on the host path, no
// reused prefix; the context check compares the decoder's token count.
base::Result<GenerationOutput> run_pipeline_generation_loop(PipelineStepper& decoder, GenerationState& state,
                                                            const GenerateOptions& options,
                                                            ProcessorChain& processors,
                                                            const TokenTextDecoder& tokenizer,
                                                            std::optional<size_t> context_limit,
                                                            const TokenCallback& callback);

}  // namespace sabrel::engine
