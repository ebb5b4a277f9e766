// What the engine's decode state adds per token on top of its decoders: one
// single-token step of a 4-layer decoder (4 heads of 16, vocabulary 4096,
// decoder_bench.onnx) over P cached positions, one intra-op thread.
//
//   Decoder/P      the decode session's own logits step (the layer below),
//                  then a rewind to P outside the timing: the baseline.
//   Runner/P       DecodeState::next_logits with a decode-session runner:
//                  the pending tokens, cursor reconciliation, step inputs, the
//                  step, logits rows, the paged cache's length bookkeeping.
//   General/P      DecodeState::next_logits without a runner (the general
//                  step): every input built on the host, the whole KV copied
//                  back after the run, the cache's length advanced.
//   GeneralMirror/P  the same with the step's new KV rows mirrored into F32
//                  pages (what a state that keeps pages for prefix reuse pays).
//   Mirror/P       mirror_present_kv alone for one token of a P + 1 step.
//
// State is put back to P positions outside the timing between iterations.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sabrel-engine/decode/general_step.h"
#include "sabrel-engine/decode/state.h"
#include "sabrel-engine/decode/tensors.h"
#include "sabrel-engine/kv/bridge.h"
#include "sabrel-kv/paged_cache.h"
#include "sabrel-ort/binding/env.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/decode/session.h"

namespace {

using namespace sabrel;
using engine::TokenId;

template <class T, class E>
T must(std::expected<T, E> r) {
  if (!r) {
    std::fprintf(stderr, "decode state bench: %s\n", r.error().to_string().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

std::shared_ptr<const ort::OnnxSession> session() {
  static const ort::OrtEnvironment env = must(ort::OrtEnvironment::acquire("sabrel-bench"));
  static const std::shared_ptr<const ort::OnnxSession> s = [] {
    ort::SessionConfig config;
    config.intra_op_threads = 1;
    return must(ort::OnnxSession::load(env, std::string(SABREL_FIXTURE_DIR) + "/decoder_bench.onnx", config));
  }();
  return s;
}

std::vector<TokenId> history(int64_t p) {
  std::vector<TokenId> ids(static_cast<size_t>(p) + 1);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<TokenId>((i * 37 + 11) % 4096);
  return ids;
}

std::vector<int64_t> range(int64_t from, int64_t n) {
  std::vector<int64_t> out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = from + i;
  return out;
}

void Decoder(benchmark::State& state) {
  const int64_t p = state.range(0);
  auto onnx = session();
  auto s = must(ort::DecodeSession::create(*onnx, {}));
  const std::vector<TokenId> tokens = history(p);
  const std::vector<int64_t> ids(tokens.begin(), tokens.end() - 1);
  must(s.step_logits(ids, std::vector<int64_t>(static_cast<size_t>(p), 1), range(0, p)));
  const std::vector<int64_t> token = {7}, mask(static_cast<size_t>(p) + 1, 1), pos = {p};
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(s.step_logits(token, mask, pos)));
    state.PauseTiming();
    must(s.rewind(static_cast<size_t>(p)));
    state.ResumeTiming();
  }
}

void Runner(benchmark::State& state) {
  const int64_t p = state.range(0);
  auto onnx = session();
  engine::DecodeState s = must(engine::DecodeState::with_plan(engine::PastPresentPlan{}, *onnx, nullptr, nullptr,
                                                              engine::DecodeState::kNoBudget));
  kv::PagedKvCache cache(16, 4096);
  const kv::SequenceId seq = cache.create_sequence();
  const std::vector<TokenId> tokens = history(p);
  const std::vector<TokenId> prompt(tokens.begin(), tokens.end() - 1);
  uint64_t fed = 0;
  must(s.next_logits(*onnx, nullptr, cache, seq, prompt, fed));
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(s.next_logits(*onnx, nullptr, cache, seq, tokens, fed)));
    state.PauseTiming();
    must(s.rewind(static_cast<uint64_t>(p)));
    must(cache.rewind(seq, static_cast<uint64_t>(p)));
    fed = static_cast<uint64_t>(p);
    state.ResumeTiming();
  }
}

// A general-step state holding P positions, with copies to put back.
struct HostKv {
  engine::DecodeState state;
  std::vector<std::pair<std::string, ort::OrtTensor>> saved;
  void restore() {
    state.kv_cache.clear();
    for (const auto& [name, t] : saved) state.kv_cache.emplace(name, must(engine::read_cached_value(t)));
  }
};

void general(benchmark::State& state, bool mirror) {
  const int64_t p = state.range(0);
  auto onnx = session();
  const auto layout = must(engine::PresentKvLayout::analyze(*onnx, 16, kv::KvCacheDtype::F32));
  auto cache = must(kv::PagedKvCache::with_layer_configs(16, kv::KvCacheDtype::F32, layout->layer_shapes(), 4096));
  const kv::SequenceId seq = cache.create_sequence();
  const engine::PresentKvLayout* pages = mirror ? &*layout : nullptr;
  HostKv host{must(engine::DecodeState::create(*onnx, nullptr, nullptr, engine::DecodeState::kNoBudget)), {}};
  const std::vector<TokenId> tokens = history(p);
  const std::vector<TokenId> prompt(tokens.begin(), tokens.end() - 1);
  uint64_t fed = 0;
  must(host.state.next_logits(*onnx, pages, cache, seq, prompt, fed));
  for (const auto& [name, t] : host.state.kv_cache) host.saved.emplace_back(name, must(engine::read_cached_value(t)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(host.state.next_logits(*onnx, pages, cache, seq, tokens, fed)));
    state.PauseTiming();
    host.restore();
    must(cache.rewind(seq, static_cast<uint64_t>(p)));
    fed = static_cast<uint64_t>(p);
    state.ResumeTiming();
  }
}
void General(benchmark::State& state) { general(state, false); }
void GeneralMirror(benchmark::State& state) { general(state, true); }

void Mirror(benchmark::State& state) {
  const int64_t p = state.range(0);
  auto onnx = session();
  const auto layout = must(engine::PresentKvLayout::analyze(*onnx, 16, kv::KvCacheDtype::F32));
  auto cache = must(kv::PagedKvCache::with_layer_configs(16, kv::KvCacheDtype::F32, layout->layer_shapes(), 4096));
  const kv::SequenceId seq = cache.create_sequence();
  engine::DecodeState s = must(engine::DecodeState::create(*onnx, nullptr, nullptr, engine::DecodeState::kNoBudget));
  const std::vector<TokenId> tokens = history(p);
  auto outputs = must(engine::decode_step(*onnx, s, tokens, 0));
  must(cache.advance(seq, static_cast<uint64_t>(p)));
  for (auto _ : state) {
    must(engine::mirror_present_kv(onnx->output_names(), outputs, *layout, cache, seq, static_cast<uint64_t>(p), 1));
    state.PauseTiming();
    must(cache.rewind(seq, static_cast<uint64_t>(p)));
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(Decoder)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);
BENCHMARK(Runner)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);
BENCHMARK(General)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);
BENCHMARK(GeneralMirror)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);
BENCHMARK(Mirror)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
