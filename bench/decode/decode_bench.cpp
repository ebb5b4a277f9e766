// The decoders' own cost per decode step, against the bare ONNX Runtime run
// of the same graph.
//
// Graphs, each in three KV forms (past/present, shared buffers, static cache):
//   small  decoder_small*.onnx: 2 layers, 2 heads of 8, vocabulary 64, a
//          static cache of 64 positions; P = 16. Its steps are short, so
//          the decoder's overhead shows.
//   bench  decoder_bench*.onnx: 4 layers, 4 heads of 16, vocabulary 4096, a
//          static cache of 1024 positions; P = 128 and 512.
// Arguments: graph (0 small, 1 bench), P. Each benchmark iteration is one
// single-token decode step; the cache holds P positions at the start of a
// window of 32 steps, and between windows the sequence goes back to P
// (outside the timing).
//
//   Bare/<mode>/P      OrtApi::Run alone, doing what the decoder does with
//                      the least work: step inputs made over ready memory, the
//                      previous step's present outputs given as the past
//                      inputs (past/present), or the cache buffers given as
//                      both inputs and outputs (shared and static).
//   Session/<mode>/P   the decoder's step: its inputs built and bound, the
//                      run, its outputs taken back, its bookkeeping.
//
// The difference is the decoder's overhead per step. "SharedCaptured" runs
// the shared-buffer session with graph capture on, which on the CPU provider
// exercises the captured path with host tensors (inputs written in place,
// rebinding of the inputs only). Sessions run with one intra-op thread.
#include <benchmark/benchmark.h>
#include <onnxruntime_c_api.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/log.h"
#include "sabrel-ort/binding/env.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/decode/session.h"
#include "sabrel-ort/decode/static.h"

namespace {

using namespace sabrel::ort;

constexpr int64_t kWindow = 32;
constexpr int64_t kMaxLength = 1024;

// The graph of a mode ("", "_shared", "_static") for the benchmark's first argument.
std::string graph(const benchmark::State& state, const char* mode) {
  return std::string(state.range(0) == 0 ? "decoder_small" : "decoder_bench") + mode + ".onnx";
}

void die(const std::string& what) {
  std::fprintf(stderr, "decode bench: %s\n", what.c_str());
  std::exit(1);
}
template <class T>
T must(OrtResult<T> r) {
  if (!r) die(r.error().to_string());
  return std::move(*r);
}
void must(OrtResult<void> r) {
  if (!r) die(r.error().to_string());
}

const OrtEnvironment& environment() {
  static const OrtEnvironment env = [] {
    // Model loading logs at info; the figures are what matters here.
    if (auto filter = base::log::Filter::parse("warn")) {
      base::log::install(*filter, std::make_shared<base::log::StdoutSink>(false));
    }
    return must(OrtEnvironment::acquire("sabrel-bench"));
  }();
  return env;
}

// Each graph is loaded once and kept for the whole run.
std::shared_ptr<const OnnxSession> load(const std::string& file, bool graph_capture = false) {
  static std::map<std::pair<std::string, bool>, std::shared_ptr<const OnnxSession>> loaded;
  auto& slot = loaded[{file, graph_capture}];
  if (!slot) {
    SessionConfig config;
    config.graph_capture = graph_capture;
    // One intra-op thread: the figures compare per-step overheads, which
    // thread scheduling on a busy machine would drown.
    config.intra_op_threads = 1;
    slot = must(OnnxSession::load(environment(), std::string(SABREL_FIXTURE_DIR) + "/" + file, std::move(config)));
  }
  return slot;
}

DecodeSessionOptions shared_options() {
  DecodeSessionOptions o;
  o.max_length = kMaxLength;
  return o;
}

std::vector<int64_t> prompt(int64_t n) {
  std::vector<int64_t> ids(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) ids[static_cast<size_t>(i)] = (i * 37 + 11) % 64;  // in every vocabulary
  return ids;
}

std::vector<int64_t> iota(int64_t from, int64_t n) {
  std::vector<int64_t> out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = from + i;
  return out;
}

const OrtApi& api() { return *OrtGetApiBase()->GetApi(27); }

void check(OrtStatus* status) {
  if (status != nullptr) die(api().GetErrorMessage(status));
}

OrtMemoryInfo* host_memory() {
  static OrtMemoryInfo* info = [] {
    OrtMemoryInfo* m = nullptr;
    check(api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &m));
    return m;
  }();
  return info;
}

// An Int64 value over caller memory.
OrtValue* i64_value(int64_t* data, std::vector<int64_t> shape) {
  size_t n = 1;
  for (int64_t d : shape) n *= static_cast<size_t>(d);
  OrtValue* v = nullptr;
  check(api().CreateTensorWithDataAsOrtValue(host_memory(), data, n * sizeof(int64_t), shape.data(), shape.size(),
                                             ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &v));
  return v;
}

// A sequence of ones as long as the longest mask, and the step's token.
struct StepData {
  explicit StepData(int64_t p) : ones(static_cast<size_t>(p + kWindow), 1) {}
  std::vector<int64_t> ones;
  int64_t token = 7;
};

// Names and values of one bare run; the caller owns the values.
struct BareRun {
  std::vector<std::string> in_names, out_names;
  std::vector<OrtValue*> in_values, out_values;
  std::vector<const char*> in_c, out_c;

  void run(const OnnxSession& session) {
    in_c.clear();
    out_c.clear();
    for (auto& n : in_names) in_c.push_back(n.c_str());
    for (auto& n : out_names) out_c.push_back(n.c_str());
    check(api().Run(session.handle(), nullptr, in_c.data(), in_values.data(), in_c.size(), out_c.data(),
                    out_c.size(), out_values.data()));
  }

  // One step of a past/present graph at length `len`: the token, the mask of
  // len + 1 ones and the position, then the KV inputs. Outputs as set by the caller.
  void step(const OnnxSession& session, StepData& d, int64_t len, const std::vector<OrtValue*>& kv) {
    int64_t pos = len;
    OrtValue* ids = i64_value(&d.token, {1, 1});
    OrtValue* mask = i64_value(d.ones.data(), {1, len + 1});
    OrtValue* position = i64_value(&pos, {1, 1});
    in_values = {ids, mask, position};
    in_values.insert(in_values.end(), kv.begin(), kv.end());
    run(session);
    for (OrtValue* v : {ids, mask, position}) api().ReleaseValue(v);
  }
};

// ---- past/present ----

void Session_ZeroCopy(benchmark::State& state) {
  const int64_t p = state.range(1);
  auto onnx = load(graph(state, ""));
  auto s = must(DecodeSession::create(*onnx, {}));
  StepData d(p);
  must(s.step_logits(prompt(p), std::span(d.ones).first(static_cast<size_t>(p)), iota(0, p)));
  for (auto _ : state) {
    const int64_t len = static_cast<int64_t>(s.kv_len());
    const int64_t pos = len;
    benchmark::DoNotOptimize(must(s.step_logits(std::span(&d.token, 1),
                                                std::span(d.ones).first(static_cast<size_t>(len + 1)),
                                                std::span(&pos, 1))));
    if (len + 1 == p + kWindow) {
      state.PauseTiming();
      must(s.rewind(static_cast<size_t>(p)));
      state.ResumeTiming();
    }
  }
}

void Bare_ZeroCopy(benchmark::State& state) {
  const int64_t p = state.range(1);
  auto onnx = load(graph(state, ""));
  auto s = must(DecodeSession::create(*onnx, {}));
  StepData d(p);
  must(s.step_logits(prompt(p), std::span(d.ones).first(static_cast<size_t>(p)), iota(0, p)));
  auto start = must(s.export_kv());  // the past of P positions, restored between windows

  const std::vector<std::string>& outputs = onnx->output_names();
  std::vector<std::string> past_names;
  for (const KvIoPair& pair : s.pairs()) past_names.push_back(pair.past_name);
  // present outputs in output order map to past inputs in pair order
  std::vector<size_t> present_of(past_names.size());
  for (size_t k = 0; k < s.pairs().size(); ++k) {
    for (size_t o = 0; o < outputs.size(); ++o) {
      if (outputs[o] == s.pairs()[k].present_name) present_of[k] = o;
    }
  }
  std::vector<OrtValue*> past(past_names.size()), present;
  auto restore = [&] {
    for (OrtValue* v : present) api().ReleaseValue(v);
    present.clear();
    for (size_t k = 0; k < past.size(); ++k) past[k] = start[k].second.value();
  };
  restore();
  int64_t len = p;
  BareRun run;
  run.in_names = {"input_ids", "attention_mask", "position_ids"};
  run.in_names.insert(run.in_names.end(), past_names.begin(), past_names.end());
  run.out_names = outputs;
  for (auto _ : state) {
    run.out_values.assign(outputs.size(), nullptr);
    run.step(*onnx, d, len, past);
    // The presents become the next past; the previous ones (and the logits) go.
    for (OrtValue* v : present) api().ReleaseValue(v);
    present.clear();
    for (size_t o = 0; o < outputs.size(); ++o) {
      bool kv = false;
      for (size_t k = 0; k < past.size(); ++k) {
        if (present_of[k] == o) {
          past[k] = run.out_values[o];
          kv = true;
        }
      }
      if (kv) {
        present.push_back(run.out_values[o]);
      } else {
        api().ReleaseValue(run.out_values[o]);
      }
    }
    if (++len == p + kWindow) {
      state.PauseTiming();
      restore();
      len = p;
      state.ResumeTiming();
    }
  }
  restore();
}

// ---- shared buffers ----

void shared_session(benchmark::State& state, bool capture) {
  const int64_t p = state.range(1);
  auto onnx = load(graph(state, "_shared"), capture);
  auto s = must(DecodeSession::create(*onnx, shared_options()));
  StepData d(p);
  must(s.step_logits(prompt(p), std::span(d.ones).first(static_cast<size_t>(p)), iota(0, p)));
  for (auto _ : state) {
    const int64_t len = static_cast<int64_t>(s.kv_len());
    const int64_t pos = len;
    benchmark::DoNotOptimize(must(s.step_logits(std::span(&d.token, 1),
                                                std::span(d.ones).first(static_cast<size_t>(len + 1)),
                                                std::span(&pos, 1))));
    if (len + 1 == p + kWindow) must(s.rewind(static_cast<size_t>(p)));  // moves the length only
  }
  if (capture && s.capture_disabled()) state.SkipWithError("capture was switched off");
}
void Session_Shared(benchmark::State& state) { shared_session(state, false); }
void Session_SharedCaptured(benchmark::State& state) { shared_session(state, true); }

void Bare_Shared(benchmark::State& state) {
  const int64_t p = state.range(1);
  auto onnx = load(graph(state, "_shared"));
  auto s = must(DecodeSession::create(*onnx, shared_options()));
  StepData d(p);
  must(s.step_logits(prompt(p), std::span(d.ones).first(static_cast<size_t>(p)), iota(0, p)));
  // Steps to the end of the window and back, so that the buffers have the
  // capacity the session's timed steps see.
  for (int64_t i = 0; i < kWindow; ++i) {
    const int64_t pos = p + i;
    must(s.step_logits(std::span(&d.token, 1), std::span(d.ones).first(static_cast<size_t>(pos + 1)),
                       std::span(&pos, 1)));
  }
  must(s.rewind(static_cast<size_t>(p)));
  BareRun run;
  run.in_names = {"input_ids", "attention_mask", "position_ids"};
  run.out_names = {"logits"};
  std::vector<OrtValue*> buffers;
  for (const KvIoPair& pair : s.pairs()) {
    run.in_names.push_back(pair.past_name);
    run.out_names.push_back(pair.present_name);
    buffers.push_back(s.kv_tensor(pair.past_name)->value());
  }
  int64_t len = p;
  for (auto _ : state) {
    run.out_values = {nullptr};
    run.out_values.insert(run.out_values.end(), buffers.begin(), buffers.end());
    run.step(*onnx, d, len, buffers);
    api().ReleaseValue(run.out_values[0]);
    if (++len == p + kWindow) len = p;
  }
}

// ---- static cache ----

void Session_Static(benchmark::State& state) {
  const int64_t p = state.range(1);
  auto onnx = load(graph(state, "_static"));
  auto d = must(StaticCacheDecoder::create(*onnx, 1));
  must(d.prefill(prompt(p), iota(0, p)));
  const int64_t token = 7;
  for (auto _ : state) {
    const int64_t pos = static_cast<int64_t>(d.position());
    benchmark::DoNotOptimize(must(d.step(std::span(&token, 1), std::span(&pos, 1))));
    if (pos + 1 == p + kWindow) must(d.rewind(static_cast<size_t>(p)));
  }
}

void Bare_Static(benchmark::State& state) {
  const int64_t p = state.range(1);
  auto onnx = load(graph(state, "_static"));
  auto layout = must(discover_static_cache_layout(*onnx));
  auto caches = must(build_static_cache_buffers(1, layout->layers));
  BareRun run;
  run.in_names = {"input_ids", "position_ids", "write_indices", "nonpad_kv_seqlen"};
  run.out_names = {"logits"};
  std::vector<OrtValue*> buffers;
  for (const StaticCacheBuffer& b : caches) {
    run.in_names.push_back(b.input_name);
    run.out_names.push_back(b.output_name);
    buffers.push_back(b.tensor->value());
  }
  int64_t token = 7;
  int64_t len = p;
  for (auto _ : state) {
    int64_t pos = len, valid = len + 1;
    OrtValue* ids = i64_value(&token, {1, 1});
    OrtValue* position = i64_value(&pos, {1, 1});
    OrtValue* write = i64_value(&pos, {1});
    OrtValue* nonpad = i64_value(&valid, {1});
    run.in_values = {ids, position, write, nonpad};
    run.in_values.insert(run.in_values.end(), buffers.begin(), buffers.end());
    run.out_values = {nullptr};
    run.out_values.insert(run.out_values.end(), buffers.begin(), buffers.end());
    run.run(*onnx);
    for (OrtValue* v : {ids, position, write, nonpad, run.out_values[0]}) api().ReleaseValue(v);
    if (++len == p + kWindow) len = p;
  }
}

#define DECODE_BENCH(fn) \
  BENCHMARK(fn)->Args({0, 16})->Args({1, 128})->Args({1, 512})->Unit(benchmark::kMicrosecond)
DECODE_BENCH(Bare_ZeroCopy);
DECODE_BENCH(Session_ZeroCopy);
DECODE_BENCH(Bare_Shared);
DECODE_BENCH(Session_Shared);
DECODE_BENCH(Session_SharedCaptured);
DECODE_BENCH(Bare_Static);
DECODE_BENCH(Session_Static);

}  // namespace

BENCHMARK_MAIN();
