// Prompt-lookup speculation against plain greedy decoding on a repetitive
// prompt: accepted tokens per round and time per generated token.
//
// Model: spec_target (tests/fixtures/gen_speculative.py), a past/present
// decoder of 2 layers, 2 heads of 8 and a vocabulary of 299 whose greedy
// output mostly walks a cycle of ten words, on the CPU with one intra-op
// thread. Prompt: the cycle three times (30 tokens); each iteration is one
// whole request of N = 64 greedy tokens.
//
//   Plain              speculation Disabled: one target step per token.
//   Lookup/ngram/max   prompt lookup with that key length and most drafts
//                      per round.
//
// Counters: per_token (time per generated token), tokens_per_round
// (committed tokens per target verification round, 1.0 for Plain),
// accepted_per_round (drafts the target agreed with per round) and
// acceptance (accepted / proposed drafts).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/log.h"
#include "sabrel-engine/engine.h"

namespace {

using namespace sabrel;
using engine::TokenId;

constexpr size_t kNewTokens = 64;

void die(const std::string& what) {
  std::fprintf(stderr, "speculative bench: %s\n", what.c_str());
  std::exit(1);
}

engine::Engine& shared_engine() {
  static engine::Engine e = [] {
    if (auto filter = base::log::Filter::parse("warn"))
      base::log::install(*filter, std::make_shared<base::log::StdoutSink>(false));
    ort::SessionConfig session = ort::SessionConfig::make_default();
    session.intra_op_threads = 1;
    engine::EngineConfig config;
    config.decode_backend = engine::EngineDecodeBackend::Ort;
    auto loaded = engine::Engine::load_with_session_config(std::string(SABREL_FIXTURE_DIR) + "/spec_target",
                                                           std::move(config), std::move(session));
    if (!loaded) die(loaded.error().to_string());
    return std::move(*loaded);
  }();
  return e;
}

// The cycle of words the model walks (its ids), three times over.
std::vector<TokenId> repetitive_prompt() {
  const TokenId cycle[] = {259, 263, 268, 273, 276, 280, 282, 287, 291, 296};
  std::vector<TokenId> ids;
  for (int r = 0; r < 3; ++r) ids.insert(ids.end(), std::begin(cycle), std::end(cycle));
  return ids;
}

void run(benchmark::State& state, engine::SpeculationMode mode) {
  engine::Engine& e = shared_engine();
  engine::GenerateRequest request{engine::PromptTokens{repetitive_prompt()}, {}};
  request.options.max_new_tokens = kNewTokens;
  request.options.stop_on_eos = false;
  request.options.speculation = std::move(mode);
  const bool speculative = e.speculation_enabled(request.options);
  double rounds = 0, proposed = 0, accepted = 0;
  for (auto _ : state) {
    auto out = e.generate(request);
    if (!out || out->tokens.size() != kNewTokens) die(out ? "short output" : out.error().to_string());
    const engine::SpeculationCounters& c = e.speculation_counters();
    rounds += speculative ? static_cast<double>(c.rounds) : static_cast<double>(kNewTokens);
    proposed += static_cast<double>(c.proposed);
    accepted += static_cast<double>(c.accepted);
  }
  const double requests = static_cast<double>(state.iterations());
  state.counters["per_token"] = benchmark::Counter(requests * kNewTokens, benchmark::Counter::kIsRate |
                                                                              benchmark::Counter::kInvert);
  state.counters["tokens_per_round"] = requests * kNewTokens / rounds;
  state.counters["accepted_per_round"] = accepted / rounds;
  state.counters["acceptance"] = proposed > 0 ? accepted / proposed : 0.0;
}

void Plain(benchmark::State& state) { run(state, engine::speculation::Disabled{}); }

void Lookup(benchmark::State& state) {
  run(state, engine::speculation::PromptLookup{static_cast<uint64_t>(state.range(0)),
                                               static_cast<uint64_t>(state.range(1))});
}

}  // namespace

BENCHMARK(Plain)->Unit(benchmark::kMicrosecond);
BENCHMARK(Lookup)->ArgNames({"ngram", "max"})->Args({1, 4})->Args({2, 4})->Args({2, 8})->Args({3, 8})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
