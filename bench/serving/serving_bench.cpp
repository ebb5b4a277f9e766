// Serving under load: N streaming clients against one model's engine driver,
// as the server runs it (the driver thread with the server's batch width
// `kDriverMaxBatch`, one event channel per request, read by the client's own
// thread).
//
// Model: serving_bench (tests/fixtures/gen_serving.py), a static-cache
// decoder of 96 positions, 3 layers 512 wide and an MLP of 2048 (38 MB of
// weights), whose step costs mostly its weights, as a real model's does; on
// the CPU with one intra-op thread (the driver's), the client threads on the
// other cores.
//
//   Clients/N   N client threads, each sending R = 4 requests one after the
//               other (the next as soon as the previous answer ended): a
//               prompt of P = 24 tokens of its own and 32 to 64 greedy tokens
//               (end-of-sequence ignored), the lengths varied so that answers
//               end at different times as they do in real traffic. Client c
//               sends its first request c * 10 ms after the start.
//   Prefill     one prompt of P tokens alone: a fresh engine session fed the
//               prompt, until its first token.
//
// Counters: "tokens_per_s", generated tokens of all clients per second of
// wall time; "ttft_ms", the mean time from sending a request to its first
// token event; "prefill_ms", one prefill. The figures to compare come from
// the same run: tokens_per_s of N = 16 against N = 1, and ttft_ms of N = 16
// against twice that of N = 1 plus one prefill.
//
//   taskset -c 0-3 build-bench/bench/bench_serving
//
// Measured 2026-12-14 on 8 shared AMD EPYC cores at 2.1 GHz, a
// RelWithDebInfo build pinned to cores 0-3 (a sanitizer build running on the
// other four), two runs:
//   clients   tokens/s      ttft ms       (prefill 9.4 / 9.3 ms)
//   1          356 /  333   8.1 /  9.5
//   4          858 /  781  12.4 / 15.0
//   16        1615 / 1555  17.9 / 24.6
// 16 clients give 4.5x / 4.7x the tokens/s of one; their time to first token
// is 17.9 / 24.6 ms against 2 x ttft(1) + prefill = 25.6 / 28.2 ms. Quiet
// machine, all 8 cores: 428 / 1106 / 1923 tokens/s, ttft 7.6 / 10.7 / 15.1 ms
// for 1 / 4 / 16 clients, prefill 6.7 ms: 4.5x, and 15.1 against 22.0 ms.
//
// The same bench on the earlier fixture of 2 layers (25 MB), whose graph
// copied its caches whole at every step to transpose them, quiet
// machine, cores 2-7 / 0-7:
//   1          787 / 1020   4.0 /  3.5       (prefill 4.96 / 5.03 ms)
//   4         1887 / 1567   5.6 /  5.7
//   16        2154 / 2258  11.3 / 11.8
// only 2.7x / 2.2x: a 16-row run of that graph cost five times a one-row run
// (copying the caches dominated it), so the rows gained little from sharing
// one run.
//
// With 16 clients and 16 rows, tokens are handed out before each decoder
// run, so a new request waits for at most the run in flight and its own
// prefill. Prompts that arrive together are fed together and cost a prefill
// each: a burst of 16 at the same instant waits for all 16.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine_fixture.h"
#include "sabrel-engine/engine.h"
#include "sabrel-server/drivers/engine.h"
#include "sabrel-server/registry/model_loader.h"

namespace {

using namespace sabrel;
using engine::TokenId;
using Clock = std::chrono::steady_clock;

constexpr size_t kPrompt = 24;
constexpr size_t kRequestsPerClient = 4;
constexpr std::chrono::milliseconds kStagger{10};

void die(const std::string& what) {
  std::fprintf(stderr, "serving bench: %s\n", what.c_str());
  std::exit(1);
}

engine::Engine load() {
  auto loaded = bench::load_fixture_engine(std::string(SABREL_FIXTURE_DIR) + "/serving_bench");
  if (!loaded) die(loaded.error().to_string());
  return std::move(*loaded);
}

size_t new_tokens(size_t c, size_t k) { return 32 + (c * 7 + k * 11) % 33; }

// Request k of client c: a prompt of its own (ids of the tokenizer's words).
engine::GenerateRequest request(size_t c, size_t k) {
  std::vector<TokenId> ids(kPrompt);
  for (size_t i = 0; i < kPrompt; ++i) ids[i] = static_cast<TokenId>(256 + (c * 131 + k * 17 + i * 37) % 300);
  engine::GenerateRequest r{engine::PromptTokens{std::move(ids)}, {}};
  r.options.max_new_tokens = new_tokens(c, k);
  r.options.greedy = true;
  r.options.stop_on_eos = false;
  return r;
}

struct ClientTotals {
  std::atomic<uint64_t> tokens{0};
  std::atomic<uint64_t> ttft_ns{0};
  std::atomic<uint64_t> requests{0};
};

void run_client(server::DriverHandle handle, size_t c, ClientTotals& totals) {
  std::this_thread::sleep_for(kStagger * c);
  for (size_t k = 0; k < kRequestsPerClient; ++k) {
    const Clock::time_point sent = Clock::now();
    auto events = handle.submit(std::nullopt, request(c, k));
    if (!events) die("submission refused");
    size_t tokens = 0;
    bool done = false;
    while (std::optional<server::GenerationEvent> e = events->recv()) {
      if (std::holds_alternative<server::event::Token>(*e)) {
        if (tokens++ == 0) {
          totals.ttft_ns += static_cast<uint64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count());
        }
      } else if (auto* d = std::get_if<server::event::Done>(&*e)) {
        done = d->output.tokens.size() == new_tokens(c, k);
      } else {
        die("generation failed: " + std::get<server::event::Error>(*e).message);
      }
    }
    if (!done || tokens != new_tokens(c, k)) die("a request ended short");
    totals.tokens += tokens;
    totals.requests += 1;
  }
}

void Clients(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  auto handle = server::spawn_batch_driver(load(), server::kDriverMaxBatch, 256);
  if (!handle) die(handle.error().to_string());
  ClientTotals totals;
  for (auto _ : state) {
    std::vector<std::thread> clients;
    clients.reserve(n);
    for (size_t c = 0; c < n; ++c) clients.emplace_back(run_client, *handle, c, std::ref(totals));
    for (std::thread& t : clients) t.join();
  }
  state.counters["tokens_per_s"] =
      benchmark::Counter(static_cast<double>(totals.tokens.load()), benchmark::Counter::kIsRate);
  state.counters["ttft_ms"] = static_cast<double>(totals.ttft_ns.load()) / 1e6 /
                              static_cast<double>(std::max<uint64_t>(1, totals.requests.load()));
}

void Prefill(benchmark::State& state) {
  engine::Engine e = load();
  double total_ms = 0;
  size_t runs = 0;
  for (auto _ : state) {
    engine::GenerateRequest r = request(runs, 0);
    r.options.max_new_tokens = 1;
    const Clock::time_point start = Clock::now();
    auto out = e.generate(std::move(r));
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!out) die(out.error().to_string());
    ++runs;
  }
  state.counters["prefill_ms"] = total_ms / static_cast<double>(std::max<size_t>(1, runs));
}

BENCHMARK(Prefill)->Unit(benchmark::kMillisecond);
BENCHMARK(Clients)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);

}  // namespace

BENCHMARK_MAIN();
