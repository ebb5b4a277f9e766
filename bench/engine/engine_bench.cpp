// The engine's own cost per generated token, against the bare decoder doing
// the same work.
//
// Model: engine_bench (tests/fixtures/gen_engine_packages.py), a past/present
// decoder of 4 layers, 4 heads of 16 and a vocabulary of 1758, on the CPU
// with one intra-op thread. Argument: the prompt length P. Each iteration is
// one whole request: a prompt of P tokens, then N = 32 greedy tokens.
//
//   Bare/P     a DecodeSession stepped directly: the prompt in one step, then
//              one single-token greedy step per token (what the engine's
//              decode-session runner does, with nothing around it).
//   Engine/P   Engine::generate of the same request: a throw-away session,
//              admission, prefix lookup, the token loop, the output with its
//              text, and closing the session.
//   Stream/P   the same through generate_stream with a callback, which adds
//              the detokenization of every token.
//   Split/P    Bare and Engine requests alternating, each measured from
//              inside: the trace spans of ONNX Runtime's Run
//              ("ort.session_run") are summed per request, and everything
//              else a request took is its own time. Counters per generated
//              token: bare_run, bare_own, engine_run, engine_own; added_pct is
//              what the engine request takes beyond the bare one, in percent
//              of the bare one, and own_added_pct the same for the time
//              outside ONNX Runtime's Run only.
//
// "per_token" is the iteration time divided by N; the difference between
// Engine and Bare is what the engine adds per generated token. This machine
// is shared and loaded, so Engine and Bare (measured apart) differ by noise of
// a few percent; Split takes both figures from the same requests.
//
// Tracing is switched on for the whole run (SABREL_TRACE), so every variant
// pays the same span bookkeeping.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/engine_fixture.h"
#include "sabrel-engine/decode/runner_step.h"
#include "sabrel-engine/engine.h"
#include "sabrel-ort/binding/env.h"
#include "sabrel-ort/binding/profile.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/decode/session.h"

namespace {

using namespace sabrel;
using engine::TokenId;

constexpr size_t kNewTokens = 32;

void die(const std::string& what) {
  std::fprintf(stderr, "engine bench: %s\n", what.c_str());
  std::exit(1);
}

std::string model_dir() { return std::string(SABREL_FIXTURE_DIR) + "/engine_bench"; }

engine::Engine& shared_engine() {
  static engine::Engine e = [] {
    engine::EngineConfig config;
    config.decode_backend = engine::EngineDecodeBackend::Ort;
    auto loaded = engine::Engine::load_with_session_config(model_dir(), std::move(config), bench::one_thread_session());
    if (!loaded) die(loaded.error().to_string());
    return std::move(*loaded);
  }();
  return e;
}

std::vector<TokenId> prompt(size_t n) {
  std::vector<TokenId> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = static_cast<TokenId>(300 + (i * 37) % 1400);
  return ids;
}

engine::GenerateRequest request(size_t p) {
  engine::GenerateRequest r{engine::PromptTokens{prompt(p)}, {}};
  r.options.max_new_tokens = kNewTokens;
  r.options.greedy = true;
  r.options.stop_on_eos = false;
  return r;
}

// One bare request: the prompt, then one greedy step per further token.
void bare_request(const ort::OnnxSession& session, const std::vector<TokenId>& ids) {
  auto decoder = ort::DecodeSession::create(session, ort::DecodeSessionOptions{std::nullopt, 1, false});
  if (!decoder) die(decoder.error().to_string());
  uint64_t past = 0;
  std::vector<TokenId> pending = ids;
  for (size_t i = 0; i < kNewTokens; ++i) {
    auto token = engine::session_greedy_step(*decoder, pending, past);
    if (!token) die(token.error().to_string());
    past += pending.size();
    pending.assign(1, *token);
    benchmark::DoNotOptimize(*token);
  }
}

const std::shared_ptr<const ort::OnnxSession>& bare_session() {
  static const ort::OrtEnvironment env = [] {
    auto e = ort::OrtEnvironment::acquire("sabrel-bench");
    if (!e) die(e.error().to_string());
    return std::move(*e);
  }();
  static const std::shared_ptr<const ort::OnnxSession> session = [] {
    auto s = ort::OnnxSession::load(env, model_dir() + "/decoder.onnx", bench::one_thread_session());
    if (!s) die(s.error().to_string());
    return *s;
  }();
  return session;
}

void per_token(benchmark::State& state) {
  state.counters["per_token"] = benchmark::Counter(static_cast<double>(state.iterations() * kNewTokens),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Bare(benchmark::State& state) {
  const auto& session = bare_session();
  const std::vector<TokenId> ids = prompt(static_cast<size_t>(state.range(0)));
  for (auto _ : state) bare_request(*session, ids);
  per_token(state);
}

void Engine(benchmark::State& state) {
  engine::Engine& e = shared_engine();
  const auto p = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto out = e.generate(request(p));
    if (!out || out->tokens.size() != kNewTokens) die(out ? "short output" : out.error().to_string());
    benchmark::DoNotOptimize(out->text.data());
  }
  per_token(state);
}

void Stream(benchmark::State& state) {
  engine::Engine& e = shared_engine();
  const auto p = static_cast<size_t>(state.range(0));
  size_t bytes = 0;
  const engine::TokenCallback callback = [&](engine::TokenChunk chunk) -> base::Result<void> {
    bytes += chunk.text.size();
    return {};
  };
  for (auto _ : state) {
    auto out = e.generate_stream(request(p), callback);
    if (!out || out->tokens.size() != kNewTokens) die(out ? "short output" : out.error().to_string());
  }
  benchmark::DoNotOptimize(bytes);
  per_token(state);
}

// Wall time of the requests of one kind, and the trace-event ranges they produced.
struct Tally {
  double total_us = 0;
  std::vector<std::pair<size_t, size_t>> spans;
  template <class F>
  void time(F&& request) {
    const size_t before = ort::trace_event_count();
    const auto start = std::chrono::steady_clock::now();
    request();
    total_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    spans.emplace_back(before, ort::trace_event_count());
  }
  double run_us(const json::JsonValue::Array& events) const {
    double us = 0;
    for (auto [from, to] : spans)
      for (size_t i = from; i < to && i < events.size(); ++i) {
        const auto& ev = events[i].as_object();
        if (ev.find("name")->as_string() == "ort.session_run") us += ev.find("dur")->as_number().as_f64();
      }
    return us;
  }
};

// Bare and engine requests alternate, so both meet the same machine load.
void Split(benchmark::State& state) {
  engine::Engine& e = shared_engine();
  const auto& session = bare_session();
  const auto p = static_cast<size_t>(state.range(0));
  const std::vector<TokenId> ids = prompt(p);
  Tally bare, eng;
  for (auto _ : state) {
    bare.time([&] { bare_request(*session, ids); });
    eng.time([&] {
      auto out = e.generate(request(p));
      if (!out || out->tokens.size() != kNewTokens) die(out ? "short output" : out.error().to_string());
    });
  }
  const json::JsonValue doc = ort::trace_document();
  const auto& events = doc.as_object().find("traceEvents")->as_array();
  if (events.size() >= ort::kMaxTraceEvents) die("the trace is full; spans were dropped");
  const double tokens = static_cast<double>(state.iterations() * kNewTokens);
  const double bare_run = bare.run_us(events), eng_run = eng.run_us(events);
  state.counters["bare_run"] = bare_run / tokens;
  state.counters["bare_own"] = (bare.total_us - bare_run) / tokens;
  state.counters["engine_run"] = eng_run / tokens;
  state.counters["engine_own"] = (eng.total_us - eng_run) / tokens;
  state.counters["added_pct"] = 100.0 * (eng.total_us - bare.total_us) / bare.total_us;
  state.counters["own_added_pct"] = 100.0 * ((eng.total_us - eng_run) - (bare.total_us - bare_run)) / bare.total_us;
}

// Split first, while the trace is small.
BENCHMARK(Split)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond)->Iterations(100);
BENCHMARK(Bare)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(Engine)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(Stream)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Before anything reads the run-time settings.
  setenv("SABREL_TRACE", "1", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
