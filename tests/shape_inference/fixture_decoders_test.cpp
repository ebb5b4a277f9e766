// The loader runs shape inference on every decoder graph the engine tests
// use; each must load, with logits of rank 3.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "onnx-runtime-loader/proto.h"

namespace {

namespace fs = std::filesystem;

// Walks the fixture folder recursively and keeps regular ".onnx" files whose name begins with
// "decoder", from any subfolder.
std::vector<fs::path> decoder_fixtures() {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(SABREL_FIXTURE_DIR)) {
    if (!e.is_regular_file() || e.path().extension() != ".onnx") continue;
    std::string name = e.path().filename().string();
    // rfind with position 0 only matches at the start, so "decoder_tiny.onnx" is kept and
    // "tiny_decoder.onnx" is not.
    if (name.rfind("decoder", 0) == 0) out.push_back(e.path());
  }
  // Sorting makes the load order, and so the order of failures, independent of directory iteration
  // order.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FixtureDecoders, LoadWithShapeInference) {
  auto paths = decoder_fixtures();
  ASSERT_FALSE(paths.empty()) << "no decoder fixtures under " << SABREL_FIXTURE_DIR;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string bytes = ss.str();
    // The model's own folder is the base directory, so external data stored beside it can resolve.
    auto loaded = onnx_loader::load_from_bytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), p.parent_path().string());
    ASSERT_TRUE(loaded) << p << ": " << loaded.error().to_string();
    const auto& g = loaded->graph;
    // Only an output named "logits" is checked; a graph without one still passes.
    for (auto out : g.outputs) {
      const auto& v = g.value(out);
      if (v.name == "logits") {
        EXPECT_EQ(v.shape.size(), 3u) << p;
      }
    }
  }
}

}  // namespace
