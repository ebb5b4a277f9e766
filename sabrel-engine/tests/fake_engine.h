// A scripted engine context: a toy "model" maps the token history to a logits
// row; the runner's greedy and device-sampling abilities are switches; each
// device step follows a script (sample, decline, fail). Records every call and
// every span so tests can see which path produced each token.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sabrel-engine/engine_context.h"
#include "sabrel-engine/logits/sampling.h"

namespace sabrel::engine::testing {

using Model = std::function<std::vector<float>(const std::vector<TokenId>& history)>;

// A model that always prefers `script[i]` at its i-th generated position
// (counted from the prompt length) and `fallback` after the script.
inline Model scripted_model(size_t vocab, size_t prompt_len, std::vector<TokenId> script, TokenId fallback = 0) {
  return [=](const std::vector<TokenId>& history) {
    std::vector<float> row(vocab, 0.0f);
    size_t at = history.size() - prompt_len;
    row[at < script.size() ? script[at] : fallback] = 8.0f;
    return row;
  };
}

// A model whose rows depend on the whole history, for sampling tests.
inline Model mixing_model(size_t vocab) {
  return [=](const std::vector<TokenId>& history) {
    std::vector<float> row(vocab);
    uint64_t h = 1469598103934665603ull;
    for (TokenId t : history) h = (h ^ t) * 1099511628211ull;
    for (size_t i = 0; i < vocab; ++i) row[i] = static_cast<float>((h >> (i % 48)) % 97) / 24.0f;
    return row;
  };
}

class RecordingSpans final : public SpanRecorder {
 public:
  void begin(const char* name) override {
    events.push_back(std::string(depth_ * 2, ' ') + name);
    ++depth_;
  }
  void end() override { --depth_; }
  std::vector<std::string> events;

 private:
  size_t depth_ = 0;
};

class FakeEngine final : public EngineContext {
 public:
  enum class Device { Sample, Decline, Fail };

  FakeEngine(Model model, std::vector<TokenId> prompt) : model_(std::move(model)), history_(std::move(prompt)) {}

  std::vector<TokenId>& token_history() override { return history_; }
  bool device_sampling_off() const override { return device_off_; }
  void set_device_sampling_off() override { device_off_ = true; }
  bool runner_selects_greedily() const override { return greedy_runner; }
  bool runner_samples_on_device() const override { return sampling_runner; }

  base::Result<std::optional<TokenId>> argmax_step() override {
    ++argmax_calls;
    if (greedy_returns_nothing) return std::optional<TokenId>();
    return std::optional<TokenId>(argmax(model_(history_)));
  }
  base::Result<std::optional<TokenId>> sample_step(const DeviceSamplingParams& params) override {
    device_params.push_back(params);
    Device what = device_script.empty() ? Device::Sample : device_script.front();
    if (!device_script.empty()) device_script.pop_front();
    if (what == Device::Fail) return base::fail("device sampling kernel failed");
    if (what == Device::Decline) return std::optional<TokenId>();
    // The device applies temperature and draws with the given value.
    std::vector<float> row = model_(history_);
    for (float& x : row) x /= params.temperature;
    return std::optional<TokenId>(sample_categorical(row, params.uniform));
  }
  base::Result<std::vector<float>> next_logits() override {
    ++logits_calls;
    if (logits_error) return base::fail(*logits_error);
    return model_(history_);
  }
  void record_token() override { ++recorded; }
  SpanRecorder* spans() override { return trace ? &recorded_spans : nullptr; }

  bool greedy_runner = true;
  bool sampling_runner = false;
  bool greedy_returns_nothing = false;
  bool trace = false;
  std::optional<std::string> logits_error;
  std::deque<Device> device_script;

  size_t argmax_calls = 0, logits_calls = 0, recorded = 0;
  std::vector<DeviceSamplingParams> device_params;
  RecordingSpans recorded_spans;

 private:
  Model model_;
  std::vector<TokenId> history_;
  bool device_off_ = false;
};

}  // namespace sabrel::engine::testing
