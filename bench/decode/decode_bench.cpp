// The decoders' own cost per decode step: one single-token step of a
// 4-layer decoder (4 heads of 16, vocabulary 4096) over a KV cache of P
// positions, through the system's decoder, against the bare ONNX Runtime run
// of the same graph with the same inputs made once outside the loop.
//
//   Bare/<mode>/P      OrtApi::Run alone: inputs prepared once, the caches
//                      bound as they are (shared and static: the same buffers
//                      given as outputs, so the run writes in place).
//   Session/<mode>/P   the decoder's step (building and binding the inputs,
//                      the run, taking the outputs back, bookkeeping), then a
//                      rewind to P outside the timing so every step sees P.
//
// The difference is the per-step overhead of the decoder. Modes: zero-copy
// rebinding (decoder_bench.onnx), shared buffers (decoder_bench_shared.onnx,
// standard path and the captured path with host tensors), static cache
// (decoder_bench_static.onnx, 1024 positions). Sessions run with one
// intra-op thread.
#include <benchmark/benchmark.h>
#include <onnxruntime_c_api.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sabrel-ort/decode_session.h"
#include "sabrel-ort/decode_static.h"
#include "sabrel-ort/env.h"
#include "sabrel-ort/session.h"

namespace {

using namespace sabrel::ort;

constexpr int64_t kVocab = 4096;
constexpr int64_t kLayers = 4;

template <class T>
T must(OrtResult<T> r) {
  if (!r) {
    std::fprintf(stderr, "decode bench: %s\n", r.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*r);
}
void must(OrtResult<void> r) {
  if (!r) {
    std::fprintf(stderr, "decode bench: %s\n", r.error().to_string().c_str());
    std::exit(1);
  }
}

const OrtEnvironment& environment() {
  static const OrtEnvironment env = must(OrtEnvironment::acquire("sabrel-bench"));
  return env;
}

std::shared_ptr<const OnnxSession> load(const char* file, bool graph_capture = false) {
  SessionConfig config;
  config.graph_capture = graph_capture;
  // One intra-op thread: the figures compare per-step overheads, which
  // thread scheduling on a busy machine would drown.
  config.intra_op_threads = 1;
  return must(OnnxSession::load(environment(), std::string(SABREL_FIXTURE_DIR) + "/" + file, std::move(config)));
}

DecodeSessionOptions shared_options() {
  DecodeSessionOptions o;
  o.max_length = 1024;
  return o;
}

std::vector<int64_t> prompt(int64_t n) {
  std::vector<int64_t> ids(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) ids[static_cast<size_t>(i)] = (i * 37 + 11) % kVocab;
  return ids;
}

std::vector<int64_t> iota(int64_t from, int64_t n) {
  std::vector<int64_t> out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = from + i;
  return out;
}

const OrtApi* api() { return OrtGetApiBase()->GetApi(27); }

// The inputs of one single-token step at position p, for the bare runs.
struct StepInputs {
  explicit StepInputs(int64_t p)
      : ids(must(OrtTensor::from_i64_vec({7}, std::vector<int64_t>{1, 1}))),
        mask(must(OrtTensor::from_i64_vec(std::vector<int64_t>(static_cast<size_t>(p) + 1, 1),
                                          std::vector<int64_t>{1, p + 1}))),
        pos(must(OrtTensor::from_i64_vec({p}, std::vector<int64_t>{1, 1}))) {}
  OrtTensor ids, mask, pos;
};

// One bare run: named inputs, outputs either preallocated or left to the runtime.
class BareRun {
 public:
  explicit BareRun(const OnnxSession& session) : session_(session) {}
  void step_inputs(const StepInputs& in) {
    input("input_ids", in.ids);
    input("attention_mask", in.mask);
    input("position_ids", in.pos);
  }
  void input(const std::string& name, const OrtTensor& t) {
    in_names_.push_back(name);
    in_values_.push_back(t.value());
  }
  void output(const std::string& name, const OrtTensor* t) {
    out_names_.push_back(name);
    preallocated_.push_back(t ? t->value() : nullptr);
  }
  void run() {
    std::vector<const char*> in, out;
    for (auto& n : in_names_) in.push_back(n.c_str());
    for (auto& n : out_names_) out.push_back(n.c_str());
    values_ = preallocated_;
    OrtStatus* status = api()->Run(session_.handle(), nullptr, in.data(), in_values_.data(), in.size(), out.data(),
                                   out.size(), values_.data());
    if (status != nullptr) {
      std::fprintf(stderr, "decode bench: %s\n", api()->GetErrorMessage(status));
      std::exit(1);
    }
    for (size_t i = 0; i < values_.size(); ++i) {
      if (preallocated_[i] == nullptr) api()->ReleaseValue(values_[i]);
    }
  }

 private:
  const OnnxSession& session_;
  std::vector<std::string> in_names_, out_names_;
  std::vector<const OrtValue*> in_values_;
  std::vector<OrtValue*> preallocated_, values_;
};

// ---- zero-copy rebinding ----

void Session_ZeroCopy(benchmark::State& state) {
  const int64_t p = state.range(0);
  auto onnx = load("decoder_bench.onnx");
  auto s = must(DecodeSession::create(*onnx, {}));
  must(s.step_logits(prompt(p), std::vector<int64_t>(static_cast<size_t>(p), 1), iota(0, p)));
  const std::vector<int64_t> token = {7}, mask(static_cast<size_t>(p) + 1, 1), pos = {p};
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(s.step_logits(token, mask, pos)));
    state.PauseTiming();
    must(s.rewind(static_cast<size_t>(p)));
    state.ResumeTiming();
  }
}

void Bare_ZeroCopy(benchmark::State& state) {
  const int64_t p = state.range(0);
  auto onnx = load("decoder_bench.onnx");
  auto s = must(DecodeSession::create(*onnx, {}));
  must(s.step_logits(prompt(p), std::vector<int64_t>(static_cast<size_t>(p), 1), iota(0, p)));
  auto past = must(s.export_kv());
  StepInputs step(p);
  BareRun run(*onnx);
  run.step_inputs(step);
  for (auto& [name, t] : past) run.input(name, t);
  for (const std::string& name : onnx->output_names()) run.output(name, nullptr);
  for (auto _ : state) run.run();
}

// ---- shared buffers ----

void shared_session(benchmark::State& state, bool capture) {
  const int64_t p = state.range(0);
  auto onnx = load("decoder_bench_shared.onnx", capture);
  auto s = must(DecodeSession::create(*onnx, shared_options()));
  must(s.step_logits(prompt(p), std::vector<int64_t>(static_cast<size_t>(p), 1), iota(0, p)));
  const std::vector<int64_t> token = {7}, mask(static_cast<size_t>(p) + 1, 1), pos = {p};
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(s.step_logits(token, mask, pos)));
    must(s.rewind(static_cast<size_t>(p)));  // moves the length only
  }
  if (capture && s.capture_disabled()) state.SkipWithError("capture was switched off");
}
void Session_Shared(benchmark::State& state) { shared_session(state, false); }
void Session_SharedCaptured(benchmark::State& state) { shared_session(state, true); }

void Bare_Shared(benchmark::State& state) {
  const int64_t p = state.range(0);
  auto onnx = load("decoder_bench_shared.onnx");
  auto s = must(DecodeSession::create(*onnx, shared_options()));
  must(s.step_logits(prompt(p), std::vector<int64_t>(static_cast<size_t>(p), 1), iota(0, p)));
  // One step, so that the buffers have the capacity the timed steps of the
  // session see.
  must(s.step_logits(std::vector<int64_t>{7}, std::vector<int64_t>(static_cast<size_t>(p) + 1, 1),
                     std::vector<int64_t>{p}));
  must(s.rewind(static_cast<size_t>(p)));
  StepInputs step(p);
  BareRun run(*onnx);
  run.step_inputs(step);
  for (const KvIoPair& pair : s.pairs()) run.input(pair.past_name, *s.kv_tensor(pair.past_name));
  run.output("logits", nullptr);
  for (const KvIoPair& pair : s.pairs()) run.output(pair.present_name, s.kv_tensor(pair.past_name));
  for (auto _ : state) run.run();
}

// ---- static cache ----

void Session_Static(benchmark::State& state) {
  const int64_t p = state.range(0);
  auto onnx = load("decoder_bench_static.onnx");
  auto d = must(StaticCacheDecoder::create(*onnx, 1));
  must(d.prefill(prompt(p), iota(0, p)));
  const std::vector<int64_t> token = {7}, pos = {p};
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(d.step(token, pos)));
    must(d.rewind(static_cast<size_t>(p)));
  }
}

void Bare_Static(benchmark::State& state) {
  const int64_t p = state.range(0);
  auto onnx = load("decoder_bench_static.onnx");
  const int64_t cache_shape[] = {1, 1024, 64};
  std::vector<OrtTensor> caches;
  for (int64_t i = 0; i < 2 * kLayers; ++i) {
    caches.push_back(must(OrtTensor::from_f32_vec(std::vector<float>(1024 * 64), cache_shape)));
  }
  auto ids = must(OrtTensor::from_i64_vec({7}, std::vector<int64_t>{1, 1}));
  auto pos = must(OrtTensor::from_i64_vec({p}, std::vector<int64_t>{1, 1}));
  auto write = must(OrtTensor::from_i64_vec({p}, std::vector<int64_t>{1}));
  auto valid = must(OrtTensor::from_i64_vec({p + 1}, std::vector<int64_t>{1}));
  BareRun run(*onnx);
  run.input("input_ids", ids);
  run.input("position_ids", pos);
  run.input("write_indices", write);
  run.input("nonpad_kv_seqlen", valid);
  run.output("logits", nullptr);
  for (int64_t l = 0; l < kLayers; ++l) {
    for (int half = 0; half < 2; ++half) {
      const std::string name = (half == 0 ? "key_cache." : "value_cache.") + std::to_string(l);
      const OrtTensor& t = caches[static_cast<size_t>(2 * l + half)];
      run.input(name, t);
      run.output("updated_" + name, &t);
    }
  }
  for (auto _ : state) run.run();
}

#define DECODE_BENCH(fn) BENCHMARK(fn)->Arg(128)->Arg(512)->Unit(benchmark::kMicrosecond)
DECODE_BENCH(Bare_ZeroCopy);
DECODE_BENCH(Session_ZeroCopy);
DECODE_BENCH(Bare_Shared);
DECODE_BENCH(Session_Shared);
DECODE_BENCH(Session_SharedCaptured);
DECODE_BENCH(Bare_Static);
DECODE_BENCH(Session_Static);

}  // namespace

BENCHMARK_MAIN();
