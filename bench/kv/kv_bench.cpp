// Append and gather throughput of the paged KV cache, per token, for F32 and
// Int8 pages (FP8 E4M3 alongside), against a plain memcpy of the same f32 data
// as the baseline. Gathers run into kept arrays (gather_sequence_into) and,
// marked "alloc", through the allocating gather_sequence.
//
// Geometries: "small" = 4 layers x 4 KV heads x 64 dims; "7b" = 32 layers x
// 8 KV heads x 128 dims (a grouped-query 7B model: 256 KiB of f32 K+V per
// token). Pages of 16 tokens. Run: make bench, or build-bench/bench/bench_kv.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "sabrel-kv/paged_cache.h"

namespace {

using namespace sabrel::kv;

struct Geometry {
  const char* name;
  size_t layers, heads, dim;
};
constexpr Geometry kGeometries[] = {{"small", 4, 4, 64}, {"7b", 32, 8, 128}};
constexpr uint64_t kPageSize = 16;
constexpr uint64_t kSequence = 512;  // tokens per sequence before it starts over

struct TokenData {
  std::vector<std::vector<float>> keys, values;
  std::vector<LayerRows> rows;
  explicit TokenData(const Geometry& g) {
    std::mt19937 gen(7);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    for (size_t l = 0; l < g.layers; ++l) {
      std::vector<float> k(g.heads * g.dim), v(g.heads * g.dim);
      for (float& x : k) x = dist(gen);
      for (float& x : v) x = dist(gen);
      keys.push_back(std::move(k));
      values.push_back(std::move(v));
    }
    for (size_t l = 0; l < g.layers; ++l) rows.push_back({keys[l], values[l]});
  }
  size_t floats() const { return keys.size() * keys[0].size() * 2; }
};

// Tokens per second, f32 bytes per second and the time per token.
void report(benchmark::State& state, uint64_t tokens, size_t floats_per_token) {
  state.SetItemsProcessed(static_cast<int64_t>(tokens));
  state.SetBytesProcessed(static_cast<int64_t>(tokens * floats_per_token * sizeof(float)));
  state.counters["ns_per_token"] =
      benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

PagedKvCache make_cache(const Geometry& g, KvCacheDtype dtype) {
  std::vector<LayerShape> layers(g.layers, LayerShape{g.heads, g.dim});
  return std::move(*PagedKvCache::with_layer_configs(kPageSize, dtype, layers, kSequence / kPageSize + 1));
}

void BM_Append(benchmark::State& state, Geometry g, KvCacheDtype dtype) {
  PagedKvCache cache = make_cache(g, dtype);
  TokenData token(g);
  SequenceId seq = cache.create_sequence();
  // One untimed pass gives every page its arrays; after that a page is
  // reused in place, which is the steady state of a running server.
  for (uint64_t t = 0; t < kSequence; ++t) (void)cache.append(seq, token.rows);
  (void)cache.free_sequence(seq);
  seq = cache.create_sequence();
  uint64_t written = 0;
  for (auto _ : state) {
    if (written == kSequence) {  // start over: the pages go back to the free list
      (void)cache.free_sequence(seq);
      seq = cache.create_sequence();
      written = 0;
    }
    auto pos = cache.append(seq, token.rows);
    benchmark::DoNotOptimize(pos);
    ++written;
  }
  report(state, state.iterations(), token.floats());
}

void BM_AppendBaseline(benchmark::State& state, Geometry g) {
  TokenData token(g);
  std::vector<float> store(kSequence * token.floats(), 1.0f);
  uint64_t written = 0;
  for (auto _ : state) {
    if (written == kSequence) written = 0;
    float* out = store.data() + written * token.floats();
    for (size_t l = 0; l < g.layers; ++l) {
      std::memcpy(out, token.keys[l].data(), token.keys[l].size() * sizeof(float));
      out += token.keys[l].size();
      std::memcpy(out, token.values[l].data(), token.values[l].size() * sizeof(float));
      out += token.values[l].size();
    }
    benchmark::ClobberMemory();
    ++written;
  }
  report(state, state.iterations(), token.floats());
}

// `reuse` gathers into one GatheredKv kept across calls; otherwise each call
// allocates its arrays (the plain gather_sequence).
void BM_Gather(benchmark::State& state, Geometry g, KvCacheDtype dtype, bool reuse) {
  PagedKvCache cache = make_cache(g, dtype);
  TokenData token(g);
  const SequenceId seq = cache.create_sequence();
  for (uint64_t t = 0; t < kSequence; ++t) (void)cache.append(seq, token.rows);
  GatheredKv out;
  (void)cache.gather_sequence_into(seq, out);  // the kept arrays exist before timing
  for (auto _ : state) {
    if (reuse) {
      auto r = cache.gather_sequence_into(seq, out);
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(out.layers[0].key.data());
    } else {
      auto gathered = cache.gather_sequence(seq);
      benchmark::DoNotOptimize(gathered);
    }
  }
  report(state, state.iterations() * kSequence, token.floats());
}

void BM_GatherBaseline(benchmark::State& state, Geometry g) {
  TokenData token(g);
  const size_t per_layer = g.heads * g.dim * kSequence;
  std::vector<float> source(2 * g.layers * per_layer, 0.5f);
  std::vector<std::vector<float>> out(2 * g.layers, std::vector<float>(per_layer));
  for (auto _ : state) {
    // The copy volume of a gather of F32 pages, into kept arrays.
    for (size_t i = 0; i < out.size(); ++i) {
      std::memcpy(out[i].data(), source.data() + i * per_layer, per_layer * sizeof(float));
    }
    benchmark::DoNotOptimize(out.front().data());
    benchmark::ClobberMemory();
  }
  report(state, state.iterations() * kSequence, token.floats());
}

void register_all() {
  const std::pair<const char*, KvCacheDtype> dtypes[] = {
      {"f32", KvCacheDtype::F32}, {"int8", KvCacheDtype::Int8}, {"fp8_e4m3", KvCacheDtype::Fp8E4m3}};
  for (const Geometry& g : kGeometries) {
    benchmark::RegisterBenchmark((std::string("append/") + g.name + "/memcpy").c_str(), BM_AppendBaseline, g);
    for (const auto& [name, dtype] : dtypes) {
      benchmark::RegisterBenchmark((std::string("append/") + g.name + "/" + name).c_str(), BM_Append, g, dtype);
    }
    benchmark::RegisterBenchmark((std::string("gather512/") + g.name + "/memcpy").c_str(), BM_GatherBaseline, g);
    for (const auto& [name, dtype] : dtypes) {
      benchmark::RegisterBenchmark((std::string("gather512/") + g.name + "/" + name).c_str(), BM_Gather, g, dtype,
                                   true);
      benchmark::RegisterBenchmark((std::string("gather512/") + g.name + "/" + name + "/alloc").c_str(), BM_Gather,
                                   g, dtype, false);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
