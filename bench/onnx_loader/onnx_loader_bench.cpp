// Load time of a transformer-sized graph through the ONNX loader: decoding,
// the model rules, graph building, validation and weight resolution. The same
// graph is measured with its weights inline (decoded and copied once) and in
// an external data file (memory-mapped, never copied), and the encoder is
// measured writing it back. Baseline in the same run: decoding the protobuf
// alone.
//
//   make bench   (or: build-bench/bench/bench_onnx_loader)
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "onnx-runtime-loader/encoder.h"
#include "onnx-runtime-loader/onnx.pb.h"
#include "onnx-runtime-loader/proto.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLayers = 48;
// With these constants the weights come to 48 × (2 × 1,048,576 + 2 × 2,048) = 100,859,904 bytes,
// about 96.2 MiB, since each layer also carries a [512] scale beside its bias.
constexpr int kWidth = 512;  // each layer: two [512, 512] float matrices and a bias

// Holds both serialized forms of the same graph and the folder whose weights.bin the external form
// points into; weight_bytes is the size of that file.
struct Fixture {
  std::string inline_bytes;
  std::string external_bytes;
  fs::path dir;
  size_t weight_bytes = 0;
};

// x[batch, seq, 512] -> per layer: MatMul, Add, Relu, MatMul, Add (residual),
// LayerNormalization -> y.
onnx::ModelProto model(bool external, std::string* blob) {
  // When external is true, blob must be non-null, because every weight is appended to it and its
  // recorded offset is the blob size before the append.
  onnx::ModelProto m;
  m.set_ir_version(8);
  auto* op = m.add_opset_import();
  op->set_version(17);
  auto* g = m.mutable_graph();
  g->set_name("bench");
  // Element type 1 is float in the ONNX enum; input and output share the shape [batch, seq, 512],
  // with two symbolic dimensions.
  auto io = [](onnx::ValueInfoProto* v, const std::string& name) {
    v->set_name(name);
    auto* t = v->mutable_type()->mutable_tensor_type();
    t->set_elem_type(1);
    t->mutable_shape()->add_dim()->set_dim_param("batch");
    t->mutable_shape()->add_dim()->set_dim_param("seq");
    t->mutable_shape()->add_dim()->set_dim_value(kWidth);
  };
  io(g->add_input(), "x");
  io(g->add_output(), "y");
  // One buffer sized for the largest weight, filled with 0x01 bytes; the smaller [512] weights
  // take its first 2,048 bytes, so every tensor holds the same bytes.
  std::string data(static_cast<size_t>(kWidth) * kWidth * 4, '\x01');
  auto weight = [&](const std::string& name, std::initializer_list<int64_t> dims, size_t bytes) {
    onnx::TensorProto* t = g->add_initializer();
    t->set_name(name);
    t->set_data_type(1);
    for (int64_t d : dims) t->add_dims(d);
    if (!external) {
      t->set_raw_data(data.data(), bytes);
      return;
    }
    t->set_data_location(onnx::TensorProto::EXTERNAL);
    // The location, offset and length keys let the loader find each tensor in weights.bin. For
    // example, in layer 0, w1 is at offset 0, w2 at 1048576, b at 2097152 and scale at 2099200.
    auto entry = [&](const char* k, std::string v) {
      auto* e = t->add_external_data();
      e->set_key(k);
      e->set_value(std::move(v));
    };
    entry("location", "weights.bin");
    entry("offset", std::to_string(blob->size()));
    entry("length", std::to_string(bytes));
    blob->append(data.data(), bytes);
  };
  // Each node is named after its single output, which keeps node names unique because output names
  // carry the layer prefix.
  auto node = [&](const char* op_type, std::initializer_list<std::string> in, const std::string& out) {
    auto* n = g->add_node();
    n->set_op_type(op_type);
    n->set_name(out);
    for (const auto& i : in) n->add_input(i);
    n->add_output(out);
  };
  // cur holds the layer's input, which feeds the first MatMul and is also added back as the
  // residual.
  std::string cur = "x";
  for (int l = 0; l < kLayers; ++l) {
    std::string p = fmt::format("l{}_", l);
    weight(p + "w1", {kWidth, kWidth}, kWidth * kWidth * 4);
    weight(p + "w2", {kWidth, kWidth}, kWidth * kWidth * 4);
    weight(p + "b", {kWidth}, kWidth * 4);
    weight(p + "scale", {kWidth}, kWidth * 4);
    node("MatMul", {cur, p + "w1"}, p + "h");
    node("Add", {p + "h", p + "b"}, p + "hb");
    node("Relu", {p + "hb"}, p + "r");
    node("MatMul", {p + "r", p + "w2"}, p + "o");
    node("Add", {p + "o", cur}, p + "res");
    // The last LayerNormalization writes "y" so that it matches the declared graph output; the
    // final update of cur after it is never read.
    node("LayerNormalization", {p + "res", p + "scale"}, l + 1 == kLayers ? std::string("y") : p + "ln");
    cur = p + "ln";
  }
  return m;
}

const Fixture& fixture() {
  // Built once on first use and never freed, so the references handed out stay valid; the folder
  // name carries the process id so that concurrent runs don't share a directory.
  static const Fixture* f = [] {
    auto* out = new Fixture;  // lives for the process; its folder goes at exit
    out->dir = fs::temp_directory_path() / fmt::format("sabrel_bench_loader_{}", ::getpid());
    fs::create_directories(out->dir);
    std::string blob;
    out->inline_bytes = model(false, nullptr).SerializeAsString();
    out->external_bytes = model(true, &blob).SerializeAsString();
    out->weight_bytes = blob.size();
    // weights.bin sits in f.dir, which the loads pass as their base directory.
    std::ofstream(out->dir / "weights.bin", std::ios::binary) << blob;
    return out;
  }();
  // Its destructor runs at exit and removes the folder; passing an error_code keeps a failed
  // removal from throwing.
  static const struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{f->dir};
  return *f;
}

// A view over the string's bytes with no copy, so the string must outlive the span.
std::span<const uint8_t> span_of(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void BM_DecodeOnly(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    // The baseline: protobuf decoding of the inline model alone, which the load benchmarks can be
    // compared against.
    auto m = onnx_loader::decode_model_proto(span_of(f.inline_bytes));
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.inline_bytes.size()));
}

void BM_LoadInlineWeights(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto g = onnx_loader::load_from_bytes(span_of(f.inline_bytes), f.dir.string());
    if (!g) state.SkipWithError(g.error().to_string().c_str());
    benchmark::DoNotOptimize(g);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.inline_bytes.size()));
}

void BM_LoadExternalWeights(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto g = onnx_loader::load_from_bytes(span_of(f.external_bytes), f.dir.string());
    if (!g) state.SkipWithError(g.error().to_string().c_str());
    benchmark::DoNotOptimize(g);
  }
  // Bytes processed would misstate the external case, because the proto is small while its weights
  // are memory-mapped; the weight size (about 96.2 MiB) is reported instead.
  state.counters["weight_MiB"] = static_cast<double>(f.weight_bytes) / (1 << 20);
}

void BM_EncodeExternalWeights(benchmark::State& state) {
  const Fixture& f = fixture();
  // The graph is loaded once outside the timed loop, so only the encoding is measured.
  auto g = onnx_loader::load_from_bytes(span_of(f.external_bytes), f.dir.string());
  if (!g) {
    state.SkipWithError(g.error().to_string().c_str());
    return;
  }
  onnx_loader::ModelInfo info;
  info.ir_version = 8;
  for (auto _ : state) {
    auto m = onnx_loader::encode_model(info, g->graph, g->weights.get());
    benchmark::DoNotOptimize(m);
  }
}

BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadInlineWeights)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadExternalWeights)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeExternalWeights)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
