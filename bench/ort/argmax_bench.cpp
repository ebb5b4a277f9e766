// Greedy token choice over the last logits row: argmax_last_row on f32 and
// f16 rows of 32k and 256k entries, against a plain scalar loop (and, for f16,
// widening the whole row first) measured in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "lib/base/half.h"
#include "sabrel-ort/decode/tensor_rows.h"

namespace {

using sabrel::ort::ElementType;
using sabrel::ort::OrtTensor;

std::vector<float> logits(size_t n) {
  std::mt19937 rng(7);
  std::normal_distribution<float> d(0.0f, 4.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  v[n * 3 / 4] = 40.0f;  // the winner sits late in the row
  return v;
}

uint32_t scalar_argmax(const float* p, size_t n) {
  float best = -std::numeric_limits<float>::infinity();
  size_t at = n;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] > best || (at == n && p[i] == best)) {
      best = p[i];
      at = i;
    }
  }
  return at == n ? 0 : static_cast<uint32_t>(at);
}

void BM_ArgmaxLastRow(benchmark::State& state, ElementType type) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto t = OrtTensor::from_f32_as(logits(n), std::vector<int64_t>{1, 1, static_cast<int64_t>(n)}, type);
  if (!t) {
    state.SkipWithError(t.error().to_string().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(sabrel::ort::argmax_last_row(*t));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_ScalarBaselineF32(benchmark::State& state) {
  const std::vector<float> v = logits(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(scalar_argmax(v.data(), v.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}

void BM_ScalarBaselineF16(benchmark::State& state) {
  const std::vector<float> v = logits(static_cast<size_t>(state.range(0)));
  std::vector<uint16_t> bits(v.size());
  base::f32_to_f16(v.data(), bits.data(), v.size());
  for (auto _ : state) {
    std::vector<float> wide(bits.size());  // widen the whole row, then scan
    for (size_t i = 0; i < bits.size(); ++i) wide[i] = base::f16_to_f32(bits[i]);
    benchmark::DoNotOptimize(scalar_argmax(wide.data(), wide.size()));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}

BENCHMARK_CAPTURE(BM_ArgmaxLastRow, f32, ElementType::Float32)->Arg(32768)->Arg(262144);
BENCHMARK(BM_ScalarBaselineF32)->Arg(32768)->Arg(262144);
BENCHMARK_CAPTURE(BM_ArgmaxLastRow, f16, ElementType::Float16)->Arg(32768)->Arg(262144);
BENCHMARK_CAPTURE(BM_ArgmaxLastRow, bf16, ElementType::BFloat16)->Arg(32768)->Arg(262144);
BENCHMARK(BM_ScalarBaselineF16)->Arg(32768)->Arg(262144);

}  // namespace

BENCHMARK_MAIN();
