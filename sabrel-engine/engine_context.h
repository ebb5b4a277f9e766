// What the token loop needs of the engine around it, as small interfaces the
// engine implements over its decode state, request scheduler and pipelines.
//
// `EngineContext` is one sequence's view: its token history, the
// device-sampling-off flag, what its decoder runner can do and the three ways
// of running one decoder step, plus the scheduler's per-token accounting.
// `PipelineStepper` is the same for a pipeline's decoder. `SpanRecorder`
// receives the loop's named timing spans (strictly nested); callers that do
// not trace pass none. All of it is used from the generating thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/generation/request.h"
#include "sabrel-ort/device/sampler.h"

namespace sabrel::engine {

class SpanRecorder {
 public:
  virtual ~SpanRecorder() = default;
  // `name` is static text ("loop.step", ...).
  virtual void begin(const char* name) = 0;
  // Closes the innermost open span.
  virtual void end() = 0;
};

// Opens a span for the scope's lifetime; nothing without a recorder.
class SpanScope {
 public:
  SpanScope(SpanRecorder* recorder, const char* name) : recorder_(recorder) {
    if (recorder_) recorder_->begin(name);
  }
  ~SpanScope() {
    if (recorder_) recorder_->end();
  }
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

 private:
  SpanRecorder* recorder_;
};

// What on-device sampling reproduces of the host processors, and its draw.
using DeviceSamplingParams = ort::DeviceSamplingParams;

class EngineContext {
 public:
  virtual ~EngineContext() = default;

  // Every token of the sequence: earlier session turns, the prompt and each
  // committed token. The loop appends each committed token.
  virtual std::vector<TokenId>& token_history() = 0;

  // Once set after a failed device step, stays set for the sequence.
  virtual bool device_sampling_off() const = 0;
  virtual void set_device_sampling_off() = 0;

  // The runner picks the greedy token itself.
  virtual bool runner_selects_greedily() const = 0;
  // The runner is of a kind that can sample and its session samples on the device.
  virtual bool runner_samples_on_device() const = 0;

  // Runs the decoder on the pending tokens with the runner's greedy choice;
  // no token when the runner cannot select greedily.
  virtual base::Result<std::optional<TokenId>> argmax_step() = 0;
  // Runs the decoder with device sampling; no token when this step is not one
  // the device samples (nothing has then been run).
  virtual base::Result<std::optional<TokenId>> sample_step(const DeviceSamplingParams& params) = 0;
  // Runs the decoder on the pending tokens; the last position's logits.
  virtual base::Result<std::vector<float>> next_logits() = 0;

  // The request scheduler counts one more generated token for the sequence.
  virtual void record_token() = 0;

  // Where the loop's spans go; none = not traced.
  virtual SpanRecorder* spans() { return nullptr; }
};

class PipelineStepper {
 public:
  virtual ~PipelineStepper() = default;
  // The pipeline decoder's own token list.
  virtual const std::vector<TokenId>& tokens() const = 0;
  // One decoder step over the token list; the last position's logits.
  virtual base::Result<std::vector<float>> decode_step() = 0;
  // Appends the token and counts one more decoder step, so the next step
  // feeds only the new token.
  virtual void commit_token(TokenId token) = 0;
  virtual SpanRecorder* spans() { return nullptr; }
};

}  // namespace sabrel::engine
