// Fixture decoders for the decode-state tests, their reference outputs, and
// small builders of graph port descriptions.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <type_traits>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/generation/request.h"
#include "sabrel-ort/binding/session.h"

namespace sabrel::engine::testing {

// A prompt with its greedy continuation, computed without a cache.
struct GreedyCase {
  std::vector<TokenId> prompt;
  std::vector<TokenId> greedy;
  std::vector<float> last_logits;  // of the prompt's last position, when recorded
};

// decoder_small.expected.json (also right for decoder_stateless.onnx and the
// shared-buffer and static-cache forms, which share the weights).
const std::vector<GreedyCase>& small_decoder_cases();
// decoder_window.expected.json: one long prompt under a window of 4.
const GreedyCase& window_case();

// A fixture graph on the CPU, loaded once per test binary.
std::shared_ptr<const ort::OnnxSession> fixture(const std::string& file);

// A port description; negative dimensions are symbolic.
ort::IoTensorInfo port(std::string name, ort::ElementType type, ort::Shape dims);
inline ort::IoTensorInfo f32(std::string name, ort::Shape dims) {
  return port(std::move(name), ort::ElementType::Float32, std::move(dims));
}
inline ort::IoTensorInfo i64(std::string name, ort::Shape dims) {
  return port(std::move(name), ort::ElementType::Int64, std::move(dims));
}

// Host tensors of the given values and shape.
ort::OrtTensor i64_tensor(std::vector<int64_t> values, ort::Shape shape);
ort::OrtTensor f32_tensor(std::vector<float> values, ort::Shape shape);

// The value of a result that must have succeeded (any error with a display
// text); stops the binary otherwise.
template <class T, class E>
T ok(std::expected<T, E> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  if (!r) std::abort();
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The display text of a result's error, or "<no error>".
template <class R>
std::string error_text(const R& r) {
  return r ? std::string("<no error>") : r.error().to_string();
}

// n consecutive values from `from`.
std::vector<float> iota(size_t n, float from = 0.0f);

// Index of the largest value (the first among equals).
TokenId argmax_of(const std::vector<float>& row);

}  // namespace sabrel::engine::testing
