// Per-step cost of host-side token selection: the processor chain plus the
// selection itself, on one logits row, at vocabularies of 32k and 152k; and
// the JSON-mode constraint per step. Each iteration first copies a fresh row
// (the decoder would hand one over); "CopyRowOnly" measures that copy alone as
// the baseline to subtract.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "sabrel-engine/logits/chain.h"
#include "sabrel-engine/logits/sampling.h"

namespace {

using namespace sabrel::engine;

std::vector<float> make_row(size_t n) {
  std::mt19937 gen(1234);
  std::normal_distribution<float> dist(0.0f, 2.5f);
  std::vector<float> row(n);
  for (auto& v : row) v = dist(gen);
  return row;
}

// A vocabulary shaped like a byte-level BPE one: words with and without a
// leading space, digits, punctuation runs, JSON-ish fragments.
class SyntheticTokenizer final : public TokenTextDecoder {
 public:
  explicit SyntheticTokenizer(size_t n) : pieces_(n) {
    std::mt19937 gen(99);
    const char* fragments[] = {"{", "}", "[", "]", "\":", "\",", "{\"", "\"}", ",", ":", " \"", "\"", "],", "},",
                               " {", " [", "null", "true", "false", "\\n", "\\\""};
    const std::string letters = "etaoinshrdlucmfwypvbgkjqxz";
    for (size_t id = 0; id < n; ++id) {
      std::string& p = pieces_[id];
      switch (gen() % 8) {
        case 0:
          p = fragments[gen() % std::size(fragments)];
          break;
        case 1:
          p = std::to_string(gen() % 1000);
          break;
        case 2:
        case 3:
          p = " ";
          [[fallthrough]];
        default:
          for (int i = 0, len = 2 + gen() % 7; i < len; ++i) p += letters[gen() % letters.size()];
      }
    }
    pieces_[0].clear();  // the end-of-sequence token decodes to nothing
  }
  base::Result<std::string> decode(std::span<const TokenId> ids) const override {
    std::string out;
    for (TokenId id : ids) out += pieces_.at(id);
    return out;
  }
  std::optional<TokenId> highest_token_id() const override { return static_cast<TokenId>(pieces_.size() - 1); }

 private:
  std::vector<std::string> pieces_;
};

void run_chain(benchmark::State& state, const GenerateOptions& options) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<float> base_row = make_row(n);
  std::vector<float> row(n);
  auto chain = build_logits_processors(options, nullptr);
  if (!chain) {
    state.SkipWithError(chain.error().to_string().c_str());
    return;
  }
  std::vector<TokenId> history(512);
  for (size_t i = 0; i < history.size(); ++i) history[i] = static_cast<TokenId>((i * 7919) % n);
  std::vector<TokenId> generated(history.end() - 64, history.end());
  ProcessingContext ctx{history, generated, "", generated.size()};
  auto rng = base::ChaCha12Rng::seed_from_u64(1);
  for (auto _ : state) {
    row = base_row;
    TokenId t = sample_token_with_rng(row, ctx, options, *chain, rng);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}

void CopyRowOnly(benchmark::State& state) {
  const std::vector<float> base_row = make_row(static_cast<size_t>(state.range(0)));
  std::vector<float> row(base_row.size());
  for (auto _ : state) {
    row = base_row;
    benchmark::DoNotOptimize(row.data());
  }
}

void GreedyEmptyChain(benchmark::State& state) { run_chain(state, GenerateOptions{}); }

void GreedyRepetitionPenalty(benchmark::State& state) {
  GenerateOptions o;
  o.repetition_penalty = 1.1f;
  run_chain(state, o);
}

void SampleTemperatureTopKTopP(benchmark::State& state) {
  GenerateOptions o;
  o.greedy = false;
  o.temperature = 0.8f;
  o.top_k = 50;
  o.top_p = 0.9f;
  run_chain(state, o);
}

void SampleTemperatureTopP(benchmark::State& state) {
  GenerateOptions o;
  o.greedy = false;
  o.temperature = 0.8f;
  o.top_p = 0.9f;
  run_chain(state, o);
}

void SampleEverything(benchmark::State& state) {
  GenerateOptions o;
  o.greedy = false;
  o.temperature = 0.8f;
  o.top_k = 50;
  o.top_p = 0.9f;
  o.min_p = 0.05f;
  o.repetition_penalty = 1.1f;
  o.frequency_penalty = 0.2f;
  o.presence_penalty = 0.2f;
  o.stop = {StopText{"\n\n"}};
  run_chain(state, o);
}

// JSON mode: the constraint processor over the whole vocabulary, with the
// committed text in the middle of an object.
void JsonModeStep(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  SyntheticTokenizer tok(n);
  GenerateOptions o;
  o.constraint = ConstraintSpec::json();
  o.eos_token_id = 0;
  auto chain = build_logits_processors(o, &tok);
  if (!chain) {
    state.SkipWithError(chain.error().to_string().c_str());
    return;
  }
  const std::vector<float> base_row = make_row(n);
  std::vector<float> row(n);
  const std::string text = R"({"name": "Alice", "tags": ["a", "b"], "address": {"city": "Paris", "zip": 75001, "note)";
  ProcessingContext ctx{{}, {}, text, 40};
  for (auto _ : state) {
    row = base_row;
    for (auto& p : *chain) p->process(row, ctx);
    benchmark::DoNotOptimize(row.data());
  }
  state.SetItemsProcessed(state.iterations());
}

#define VOCABS ->Arg(32000)->Arg(152064)->Unit(benchmark::kMicrosecond)
BENCHMARK(CopyRowOnly) VOCABS;
BENCHMARK(GreedyEmptyChain) VOCABS;
BENCHMARK(GreedyRepetitionPenalty) VOCABS;
BENCHMARK(SampleTemperatureTopKTopP) VOCABS;
BENCHMARK(SampleTemperatureTopP) VOCABS;
BENCHMARK(SampleEverything) VOCABS;
BENCHMARK(JsonModeStep) VOCABS;

}  // namespace

BENCHMARK_MAIN();
