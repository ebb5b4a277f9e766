// What the external KV store costs a request, against copying the same KV.
//
// A model of 8 layers with 8 KV heads of 64 (32 KiB of f32 keys and values
// per token); prompts of P tokens in chunks of 256, the store's hot tier
// large enough to keep everything resident.
//
//   Copy/P          baseline: the P tokens' keys and values copied into
//                   freshly allocated buffers, one per layer and half (the
//                   least any store that keeps its own copy must do; on this
//                   machine's virtualised memory, first-touch page faults
//                   dominate it).
//   StoreChunks/P   ConnectorBridge::store_chunks into a fresh LocalTiered
//                   store: the chunks cut out of the runner's exported
//                   [1, heads, P, head_dim] tensors, head-major, and stored.
//   ExtendPrefix/P  ConnectorBridge::extend_prefix over a store holding the
//                   prompt: lookup, fetch (a copy out of the store) and the
//                   payload checks of every chunk that fits the budget P - 1.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "sabrel-engine/kv/connector_bridge.h"
#include "sabrel-kv/local_tiered.h"

namespace {

using namespace sabrel;

constexpr size_t kLayers = 8;
constexpr size_t kHeads = 8;
constexpr size_t kDim = 64;
constexpr uint64_t kChunk = 256;

engine::PresentKvLayout layout() {
  engine::PresentKvLayout l;
  for (size_t i = 0; i < kLayers; ++i) {
    l.geometry.push_back({kHeads, kDim});
    const std::string n = std::to_string(i);
    l.layers.push_back({"present." + n + ".key", "present." + n + ".value", "past." + n + ".key", "past." + n + ".value"});
  }
  l.num_layers = kLayers;
  l.num_kv_heads = kHeads;
  l.head_dim = kDim;
  l.page_size = 16;
  return l;
}

std::vector<engine::ExportedKvLayer> exported(size_t tokens) {
  std::vector<engine::ExportedKvLayer> out(kLayers);
  for (size_t l = 0; l < kLayers; ++l) {
    const sabrel::ort::Shape dims{1, int64_t(kHeads), int64_t(tokens), int64_t(kDim)};
    out[l].key.resize(kHeads * tokens * kDim);
    std::iota(out[l].key.begin(), out[l].key.end(), float(l));
    out[l].value = out[l].key;
    out[l].key_dims = dims;
    out[l].value_dims = dims;
  }
  return out;
}

std::shared_ptr<kv::LocalTiered> store() {
  kv::LocalTieredConfig c;
  c.page_tokens = 16;
  c.hot_pages = 1 << 16;
  c.max_pages = 1 << 20;
  return std::shared_ptr<kv::LocalTiered>(std::move(*kv::LocalTiered::create(c)));
}

engine::ConnectorBridge bridge(std::shared_ptr<kv::LocalTiered> s) {
  return std::move(*engine::ConnectorBridge::create(std::move(s), "bench", kChunk, 0, 0.05, kLayers, 1));
}

std::vector<uint32_t> prompt(size_t n) {
  std::vector<uint32_t> t(n);
  std::iota(t.begin(), t.end(), 1u);
  return t;
}

void Copy(benchmark::State& state) {
  const size_t tokens = state.range(0);
  const auto kv = exported(tokens);
  for (auto _ : state) {
    std::vector<std::unique_ptr<float[]>> kept;
    for (const auto& l : kv) {
      for (const std::vector<float>* half : {&l.key, &l.value}) {
        kept.emplace_back(new float[half->size()]);
        std::memcpy(kept.back().get(), half->data(), half->size() * sizeof(float));
      }
    }
    benchmark::DoNotOptimize(kept.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(tokens * kLayers * 2 * kHeads * kDim * 4));
}

void StoreChunks(benchmark::State& state) {
  const size_t tokens = state.range(0);
  const auto kv = exported(tokens);
  const auto t = prompt(tokens);
  const engine::PresentKvLayout l = layout();
  for (auto _ : state) {
    state.PauseTiming();
    engine::ConnectorBridge b = bridge(store());
    state.ResumeTiming();
    b.store_chunks(t, tokens, tokens, kv, l);
    if (b.stats().stored_chunks != tokens / kChunk) state.SkipWithError("chunks not stored");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(tokens * kLayers * 2 * kHeads * kDim * 4));
}

void ExtendPrefix(benchmark::State& state) {
  const size_t tokens = state.range(0);
  const auto t = prompt(tokens);
  auto s = store();
  bridge(s).store_chunks(t, tokens, tokens, exported(tokens), layout());
  engine::ConnectorBridge b = bridge(s);
  for (auto _ : state) {
    engine::PrefixExtension e = b.extend_prefix(t, tokens, 0, tokens - 1, 1, 0);
    if (e.token_count != (tokens - 1) / kChunk * kChunk) state.SkipWithError("chunks not loaded");
    benchmark::DoNotOptimize(e.chunks.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(tokens * kLayers * 2 * kHeads * kDim * 4));
}

BENCHMARK(Copy)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(StoreChunks)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(ExtendPrefix)->Arg(513)->Arg(2049)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
