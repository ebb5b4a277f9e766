// Serving under load: N streaming clients against one model's engine driver,
// as the server runs it (the driver thread, its continuous batch, one event
// channel per request read by the client's own thread).
//
// Models: batched_bench_static and batched_bench_shared
// (tests/fixtures/gen_batched.py), one decoder of 4 layers, 4 heads of 16 and
// a vocabulary of 1758, with static caches of 512 positions or with shared
// past/present buffers of 512 positions; on the CPU with one intra-op thread.
// The driver gets the batch width that model loading gives
// (`kDriverMaxBatch`).
//
//   Clients/<form>/N   N client threads, each sending R = 3 requests one
//                      after the other (the next one as soon as the previous
//                      answer ended): a prompt of P = 24 tokens of its own,
//                      T = 48 greedy tokens (end-of-sequence ignored).
//   Prefill/<form>     the cost of one prompt of P tokens alone: a fresh
//                      engine session fed the prompt, until its first token.
//
// Counters: "tokens_per_s", generated tokens of all clients per second of
// wall time; "ttft_ms", the mean time from sending a request to its first
// token event; "prefill_ms", one prefill of Prefill. The figures to compare
// come from the same run: tokens_per_s of N = 16 against N = 1, and ttft_ms
// of N = 16 against twice that of N = 1 plus one prefill.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/log.h"
#include "sabrel-engine/engine.h"
#include "sabrel-server/drivers/engine.h"
#include "sabrel-server/registry/model_loader.h"

namespace {

using namespace sabrel;
using engine::TokenId;
using Clock = std::chrono::steady_clock;

constexpr size_t kPrompt = 24;
constexpr size_t kNewTokens = 48;
constexpr size_t kRequestsPerClient = 3;

void die(const std::string& what) {
  std::fprintf(stderr, "serving bench: %s\n", what.c_str());
  std::exit(1);
}

engine::Engine load(const std::string& form) {
  static const bool quiet = [] {
    if (auto filter = base::log::Filter::parse("warn"))
      base::log::install(*filter, std::make_shared<base::log::StdoutSink>(false));
    return true;
  }();
  (void)quiet;
  ort::SessionConfig session = ort::SessionConfig::make_default();
  session.intra_op_threads = 1;
  engine::EngineConfig config;
  config.decode_backend = engine::EngineDecodeBackend::Ort;
  auto loaded = engine::Engine::load_with_session_config(std::string(SABREL_FIXTURE_DIR) + "/batched_bench_" + form,
                                                         std::move(config), std::move(session));
  if (!loaded) die(loaded.error().to_string());
  return std::move(*loaded);
}

// Request k of client c: a prompt of its own, T greedy tokens.
engine::GenerateRequest request(size_t c, size_t k) {
  std::vector<TokenId> ids(kPrompt);
  for (size_t i = 0; i < kPrompt; ++i) ids[i] = static_cast<TokenId>(300 + (c * 131 + k * 17 + i * 37) % 1400);
  engine::GenerateRequest r{engine::PromptTokens{std::move(ids)}, {}};
  r.options.max_new_tokens = kNewTokens;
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
        done = d->output.tokens.size() == kNewTokens;
      } else {
        die("generation failed: " + std::get<server::event::Error>(*e).message);
      }
    }
    if (!done || tokens != kNewTokens) die("a request ended short");
    totals.tokens += tokens;
    totals.requests += 1;
  }
}

void Clients(benchmark::State& state, const std::string& form) {
  const auto n = static_cast<size_t>(state.range(0));
  auto handle = server::spawn_batch_driver(load(form), server::kDriverMaxBatch, 256);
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

void Prefill(benchmark::State& state, const std::string& form) {
  engine::Engine e = load(form);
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

void clients(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
}

BENCHMARK_CAPTURE(Prefill, static, std::string("static"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Clients, static, std::string("static"))->Apply(clients);
BENCHMARK_CAPTURE(Prefill, shared, std::string("shared"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Clients, shared, std::string("shared"))->Apply(clients);

}  // namespace

BENCHMARK_MAIN();
