// Generated tokens per second for N concurrent sequences: a continuous batch
// of N rows against the same N requests served one at a time by the engine.
//
// Models: batched_bench_static and batched_bench_shared
// (tests/fixtures/gen_batched.py), one decoder of 4 layers, 4 heads of 16 and
// a vocabulary of 1758, with static caches of 512 positions or with shared
// past/present buffers of 512 positions; on the CPU with one intra-op thread.
// Each iteration serves N requests, each a prompt of P = 8 tokens followed by
// T = 64 greedy tokens (end-of-sequence ignored, so every request runs to T).
//
//   Batched/<form>/N     Engine::continuous_batch(N): submit all N, then step
//                        until idle (a fresh batch per iteration, as the
//                        server's driver makes one per burst). Prompts go in
//                        one full-width step per prompt token.
//   Sequential/<form>/N  Engine::generate of each request in turn (the prompt
//                        in one run, then one single-row step per token).
//
// "tokens_per_s" counts generated tokens (N * T per iteration) per second of
// wall time; "per_token" is its inverse.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/engine_fixture.h"
#include "sabrel-engine/engine.h"
#include "sabrel-engine/generation/batched.h"

namespace {

using namespace sabrel;
using engine::TokenId;

constexpr size_t kPrompt = 8;
constexpr size_t kNewTokens = 64;

void die(const std::string& what) {
  std::fprintf(stderr, "batched bench: %s\n", what.c_str());
  std::exit(1);
}

engine::Engine& shared_engine(const std::string& form) {
  static std::map<std::string, std::unique_ptr<engine::Engine>> engines;
  auto& slot = engines[form];
  if (!slot) {
    auto loaded = bench::load_fixture_engine(std::string(SABREL_FIXTURE_DIR) + "/batched_bench_" + form);
    if (!loaded) die(loaded.error().to_string());
    slot = std::make_unique<engine::Engine>(std::move(*loaded));
  }
  return *slot;
}

// Request i of an iteration: a prompt of its own, T greedy tokens.
engine::GenerateRequest request(size_t i) {
  std::vector<TokenId> ids(kPrompt);
  for (size_t k = 0; k < kPrompt; ++k) ids[k] = static_cast<TokenId>(300 + (i * 131 + k * 37) % 1400);
  engine::GenerateRequest r{engine::PromptTokens{std::move(ids)}, {}};
  r.options.max_new_tokens = kNewTokens;
  r.options.greedy = true;
  r.options.stop_on_eos = false;
  return r;
}

void rate(benchmark::State& state, size_t n) {
  const auto tokens = static_cast<double>(state.iterations() * n * kNewTokens);
  state.counters["tokens_per_s"] = benchmark::Counter(tokens, benchmark::Counter::kIsRate);
  state.counters["per_token"] =
      benchmark::Counter(tokens, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Batched(benchmark::State& state, const std::string& form) {
  engine::Engine& e = shared_engine(form);
  const auto n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto batch = e.continuous_batch(n);
    if (!batch) die(batch.error().to_string());
    for (size_t i = 0; i < n; ++i) {
      if (auto id = batch->submit(request(i)); !id) die(id.error().to_string());
    }
    size_t done = 0;
    while (!batch->is_idle()) {
      if (auto ok = batch->step(); !ok) die(ok.error().to_string());
      for (const engine::BatchEvent& ev : batch->take_finished()) {
        if (!ev.is_done()) continue;
        const auto& out = std::get<engine::BatchEvent::Done>(ev.event).output;
        if (out.tokens.size() != kNewTokens) die("short output");
        ++done;
      }
    }
    if (done != n) die("a request did not finish");
  }
  rate(state, n);
}

void Sequential(benchmark::State& state, const std::string& form) {
  engine::Engine& e = shared_engine(form);
  const auto n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) {
      auto out = e.generate(request(i));
      if (!out || out->tokens.size() != kNewTokens) die(out ? "short output" : out.error().to_string());
      benchmark::DoNotOptimize(out->text.data());
    }
  }
  rate(state, n);
}

void counts(benchmark::internal::Benchmark* b) { b->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond); }

BENCHMARK_CAPTURE(Batched, static, std::string("static"))->Apply(counts);
BENCHMARK_CAPTURE(Sequential, static, std::string("static"))->Apply(counts);
BENCHMARK_CAPTURE(Batched, shared, std::string("shared"))->Apply(counts);
BENCHMARK_CAPTURE(Sequential, shared, std::string("shared"))->Apply(counts);

}  // namespace

BENCHMARK_MAIN();
