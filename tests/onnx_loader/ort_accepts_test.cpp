// Models written by our encoder are accepted by ONNX Runtime and compute what
// the models they came from compute.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "onnx-runtime-loader/onnx.pb.h"
#include "onnx-runtime-loader/proto.h"
#include "onnx-std/model.h"
#include "sabrel-ort/binding/env.h"
#include "sabrel-ort/binding/session.h"

namespace {

namespace fs = std::filesystem;
using namespace sabrel::ort;

const std::string kDir = SABREL_FIXTURE_DIR "/onnx_loader/";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class T>
T ok(OrtResult<T> r) {
  if (!r) ADD_FAILURE() << r.error().to_string();
  return std::move(*r);
}

// Encodes the model file through our loader (every weight inline, no record
// kept) and writes it next to the test's temporary files.
fs::path rewrite(const std::string& name) {
  const std::string bytes = read_file(kDir + name);
  auto loaded = onnx_loader::load_from_bytes(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), kDir);
  EXPECT_TRUE(loaded) << loaded.error().to_string();
  onnx::ModelProto original;
  EXPECT_TRUE(original.ParseFromString(bytes));
  onnx_std::Model model{std::move(loaded->graph), onnx_std::ModelInfo::from_model_proto(original), nullptr,
                        loaded->weights};
  auto proto = model.to_model_proto();
  EXPECT_TRUE(proto) << proto.error().to_string();
  fs::path out = fs::path(::testing::TempDir()) / ("sabrel_encoded_" + std::to_string(::getpid()) + "_" + name);
  std::ofstream(out, std::ios::binary) << proto->SerializeAsString();
  return out;
}

std::vector<float> run_one(const OrtEnvironment& env, const fs::path& path, const std::string& input,
                           std::vector<float> data, std::vector<int64_t> shape) {
  auto session = ok(OnnxSession::load(env, path, SessionConfig{}));
  if (!session) return {};
  OrtTensor x = ok(OrtTensor::from_f32_vec(std::move(data), shape));
  NamedInput in{input, &x};
  auto outputs = ok(session->run(std::span(&in, 1)));
  if (outputs.empty()) return {};
  return ok(outputs[0].to_f32_vec());
}

TEST(EncodedModels, RunLikeTheirOriginals) {
  auto env = ok(OrtEnvironment::acquire("sabrel-loader-test"));
  struct Case {
    const char* file;
    std::vector<float> x;
    std::vector<int64_t> shape;
  } cases[] = {
      {"loader_basic.onnx", {1, -2, 3, 0.5f, -1, 0, 2, 4}, {2, 4}},
      {"loader_external.onnx", {1, -2, 3, 0.5f, -1, 0, 2, 4}, {2, 4}},
  };
  for (const Case& c : cases) {
    fs::path encoded = rewrite(c.file);
    std::vector<float> want = run_one(env, kDir + c.file, "x", c.x, c.shape);
    std::vector<float> got = run_one(env, encoded, "x", c.x, c.shape);
    ASSERT_FALSE(want.empty()) << c.file;
    EXPECT_EQ(got, want) << c.file;
    fs::remove(encoded);
  }
  // ONNX Runtime itself refuses the functions fixture (its pass-through
  // output), but runs our inlined encoding: y = 2x·3 + (x·1 + 1) + x = 8x + 1,
  // with Scale's factor from its default (2), from the call (3) and from the
  // nested call inside AddOne (1).
  fs::path inlined = rewrite("loader_functions.onnx");
  EXPECT_EQ(run_one(env, inlined, "x", {1, -2, 0.25f}, {3}), (std::vector<float>{9, -15, 3}));
  fs::remove(inlined);

  // Control flow with outer-scope references and branch initializers.
  fs::path encoded = rewrite("loader_subgraphs.onnx");
  auto session = ok(OnnxSession::load(env, encoded, SessionConfig{}));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->input_names(), (std::vector<std::string>{"cond", "x"}));
  EXPECT_EQ(session->output_names(), (std::vector<std::string>{"looped"}));
  fs::remove(encoded);
}

}  // namespace
