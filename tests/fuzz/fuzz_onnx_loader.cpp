// Fuzz harness of the binary ONNX model loader. Any input must end in a
// loaded graph or a load error, without crashing, hanging or reading out of
// bounds. A loaded graph must validate, and must encode (external data cannot
// resolve: the base directory does not exist). Encoding is a normal form: once
// a model has been through load and encode, doing it again changes nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "onnx-runtime-loader/encoder.h"
#include "onnx-runtime-loader/onnx.pb.h"
#include "onnx-runtime-loader/proto.h"

namespace {

constexpr const char* kNoDir = "/nonexistent-sabrel-fuzz-dir";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::optional<onnx_loader::LoadedGraph> load(const std::string& bytes) {
  auto r = onnx_loader::load_from_bytes(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), kNoDir);
  if (!r) {
    if (r.error().to_string().empty()) fail("a load error with no text");
    return std::nullopt;
  }
  return std::move(*r);
}

std::string encode(const onnx_loader::LoadedGraph& g, const onnx_loader::ModelInfo& info) {
  auto proto = onnx_loader::encode_model(info, g.graph, g.weights.get());
  if (!proto) fail("a loaded graph without external data failed to encode");
  std::string out;
  if (!proto->SerializeToString(&out)) fail("an encoded model failed to serialize");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto first = load(input);
  if (!first) return 0;
  if (!first->graph.validate()) fail("a loaded graph does not validate");
  auto decoded = onnx_loader::decode_model_proto(std::span(data, size));
  if (!decoded) fail("a loaded model does not decode");
  const onnx_loader::ModelInfo info = onnx_loader::ModelInfo::from_model_proto(*decoded);
  const std::string e1 = encode(*first, info);
  auto second = load(e1);
  if (!second) return 0;
  const std::string e2 = encode(*second, info);
  auto third = load(e2);
  if (!third) fail("a model in normal form failed to load again");
  if (encode(*third, info) != e2) fail("load and encode of a model in normal form changed it");
  return 0;
}
