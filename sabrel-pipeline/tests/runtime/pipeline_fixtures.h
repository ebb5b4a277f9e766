// Pipelines for the runtime tests: the generated fixture packages loaded as
// the registry loads them, and small pipelines assembled from a JSON pipeline
// section and component graphs written in the ONNX text form (no admission,
// so that a test can leave a session out or break a port on purpose).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "lib/json/value.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-pipeline/runtime/pipeline.h"
#include "sabrel-pipeline/tests/admission/graph_text.h"

namespace sabrel::pipeline::testing {

namespace fs = std::filesystem;

inline const fs::path kFixtures = SABREL_FIXTURE_DIR;

// The value of a result that must have succeeded; stops the binary otherwise.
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

// A model in the ONNX text form (ports as in graph_text.h): the ports, node lines ("node { ... }") and
// initializer lines. Outputs that no node makes are zeros of their shape
// (symbolic dimensions of size 1).
std::string model_text(const std::vector<Port>& inputs, const std::vector<Port>& outputs,
                       const std::vector<std::string>& nodes = {}, const std::vector<std::string>& initializers = {});

// `out = op(in)` as a node line, e.g. node("Identity", {"x"}, "y").
std::string node(const std::string& op, const std::vector<std::string>& inputs, const std::string& output,
                 const std::string& attributes = "");

// A session of the text-form model, written to a temporary file once per text.
std::shared_ptr<const ort::OnnxSession> text_session(const std::string& text);

// A session of a model file (a fixture package's component), loaded once.
std::shared_ptr<const ort::OnnxSession> file_session(const fs::path& path);

// The CPU session configuration of the tests.
ort::SessionConfig test_session_config();

// A pipeline assembled from a pipeline section in JSON, the given sessions
// by component name and the shared tokenizer (a tokenizer.json path, or
// none). The decoder state of an autoregressive plan is created when its
// decoder has a session.
Pipeline assemble(const std::string& spec_json, std::map<std::string, std::shared_ptr<const ort::OnnxSession>> sessions,
                  const std::optional<fs::path>& tokenizer = std::nullopt);

// A fixture package loaded with the ONNX Runtime backend.
Pipeline load_package(const fs::path& dir);

// pipeline_references/<name>.json.
json::JsonValue reference(const std::string& name);
std::vector<uint32_t> u32_list(const json::JsonValue& array);
std::vector<int64_t> i64_list(const json::JsonValue& array);
std::vector<float> f32_list(const json::JsonValue& array);

// Host tensors.
ort::OrtTensor f32_tensor(std::vector<float> values, std::vector<int64_t> shape);
ort::OrtTensor i64_tensor(std::vector<int64_t> values, std::vector<int64_t> shape);
ort::OrtTensor f16_tensor(const std::vector<float>& values, std::vector<int64_t> shape);

// Greedy options without an end token unless given.
engine::GenerateRequest greedy_request(engine::Prompt prompt, size_t max_new_tokens);

}  // namespace sabrel::pipeline::testing
