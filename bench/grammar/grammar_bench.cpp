// Time to compute one token mask of a grammar constraint.
//
// Vocabulary: N synthetic tokens, deterministic: words of 1-8 lower-case
// letters with and without a leading space, digit runs, JSON punctuation
// runs, and a few two-byte characters, the mix a byte-level BPE vocabulary
// has. Grammar: a JSON schema of an object with a free string, an integer and
// an enum. Positions: at the start ("{" expected), inside the free string
// (almost every token allowed: the worst case), and after the integer's
// first digit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/grammar/synthetic_vocabulary.h"
#include "lib/grammar/compile.h"
#include "lib/grammar/matcher.h"

namespace {

const char* kSchema = R"({"type":"object","properties":{"note":{"type":"string"},"count":{"type":"integer"},
  "color":{"enum":["red","green","blue"]}},"required":["note","count","color"],"additionalProperties":false})";

void Mask(benchmark::State& state, const char* prefix) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto vocab = grammar_bench::synthetic_vocabulary(n);
  vocab.push_back("\xFF<eos>");
  auto env = grammar::TokenEnv::make(vocab, vocab.size(), static_cast<uint32_t>(n));
  auto g = grammar::compile(grammar::SourceKind::JsonSchema, kSchema);
  if (!env || !g) {
    std::fprintf(stderr, "grammar bench: set-up failed\n");
    std::exit(1);
  }
  // Reach the position by committing single-byte tokens of the prefix.
  auto env_bytes = vocab;
  grammar::Matcher m(*g, *env);
  for (char c : std::string(prefix)) {
    uint32_t id = 0;
    while (id < n && env_bytes[id] != std::string(1, c)) ++id;
    if (id == n || !m.commit(id)) {
      std::fprintf(stderr, "grammar bench: cannot reach the position at '%c'\n", c);
      std::exit(1);
    }
  }
  size_t allowed = 0;
  for (auto _ : state) {
    auto r = m.step();
    benchmark::DoNotOptimize(r);
    if (r && r->mask) {
      allowed = 0;
      for (uint64_t w : *r->mask) allowed += static_cast<size_t>(__builtin_popcountll(w));
    }
  }
  state.counters["allowed"] = static_cast<double>(allowed);
}

void Start(benchmark::State& s) { Mask(s, ""); }
void InString(benchmark::State& s) { Mask(s, "{\"note\":\"ab"); }
void InNumber(benchmark::State& s) { Mask(s, "{\"note\":\"a\",\"count\":1"); }

BENCHMARK(Start)->Arg(32000)->Arg(128000)->Unit(benchmark::kMicrosecond);
BENCHMARK(InString)->Arg(32000)->Arg(128000)->Unit(benchmark::kMicrosecond);
BENCHMARK(InNumber)->Arg(32000)->Arg(128000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
