// What the pipeline runtime costs per generated token, against the bare runs
// of the same graphs doing the same work.
//
// Model: pipeline_vlm (tests/fixtures/gen_pipeline_packages.py): a vision
// encoder (prologue, gated by "image"), an every-step embedder that puts the
// image features at the placeholder tokens, and a past/present decoder of 2
// layers reading embeddings; hidden size 16, on the CPU with one intra-op
// thread. Every iteration is one whole request: a 10-token prompt whose image
// placeholder expands to 4 tokens, one image tile, then N = 32 greedy tokens.
//
//   Bare       the vision encoder once, then per token the embedder and the
//              engine's general decoder step called directly, and an argmax
//              over the last logits row: the graph work with nothing around it.
//   Pipeline   Pipeline::generate of the same request: request inputs and
//              fallbacks, prologue, bindings, a fresh decoder state, and per
//              token the every-step component run, the routed copies, the
//              decoder step and the engine's token loop (host sampling).
//   Stream     the same with a streaming callback (detokenizes every token).
//   Split      Bare and Pipeline requests alternating, so that both meet the
//              same machine load; counters: bare and pipeline per token and
//              added_pct, what a pipeline request takes beyond a bare one in
//              percent of the bare one.
//
// "per_token" is the iteration time divided by N. The graphs are tiny, so
// this measures the runtime's own per-token cost at its most visible.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/log.h"
#include "sabrel-engine/decode/extract.h"
#include "sabrel-engine/decode/general_step.h"
#include "sabrel-pipeline/runtime/pipeline.h"

namespace {

using namespace sabrel;
using engine::TokenId;

constexpr size_t kNewTokens = 32;

void die(const std::string& what) {
  std::fprintf(stderr, "pipeline bench: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
auto must(R r) {
  if (!r) die(r.error().to_string());
  return std::move(*r);
}

pipeline::Pipeline& shared_pipeline() {
  static pipeline::Pipeline p = [] {
    if (auto filter = base::log::Filter::parse("warn"))
      base::log::install(*filter, std::make_shared<base::log::StdoutSink>(false));
    ort::SessionConfig one_thread = ort::SessionConfig::make_default();
    one_thread.intra_op_threads = 1;
    engine::EngineConfig config;
    config.decode_backend = engine::EngineDecodeBackend::Ort;
    return must(pipeline::Pipeline::load_with_session_config(std::string(SABREL_FIXTURE_DIR) + "/pipeline_vlm",
                                                             std::move(config),
                                                             pipeline::SchedulerRegistry::with_builtins(),
                                                             one_thread));
  }();
  return p;
}

std::vector<float> pixel_values() {
  std::vector<float> v(3 * 8 * 8);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 37) % 255) / 127.5f - 1.0f;
  return v;
}

// "<|user|>\n<|image|>Describe the image<|end|>\n<|assistant|>\n" in the fixture's ids.
const std::vector<TokenId> kPrompt = {302, 10, 305, 262, 265, 270, 304, 10, 303, 10};

pipeline::PipelineRequest request() {
  engine::GenerateRequest r{engine::PromptTokens{kPrompt}, {}};
  r.options.max_new_tokens = kNewTokens;
  r.options.greedy = true;
  r.options.stop_on_eos = false;
  pipeline::PipelineRequest p(std::move(r));
  p.num_image_tiles = 1;
  p.presence_keys.insert("image");
  p.named_inputs.emplace("vision.pixel_values",
                         must(ort::OrtTensor::from_f32_vec(pixel_values(), std::array<int64_t, 4>{1, 3, 8, 8})));
  return p;
}

// One bare request over the pipeline's own sessions.
void bare_request(const pipeline::Pipeline& p) {
  const auto& c = p.components();
  const ort::OnnxSession& vision = *c.session("vision");
  const ort::OnnxSession& embedder = *c.session("embedder");
  const ort::OnnxSession& decoder = *c.session("decoder");
  const ort::OrtTensor pixels = must(ort::OrtTensor::from_f32_vec(pixel_values(), std::array<int64_t, 4>{1, 3, 8, 8}));
  const std::array<ort::NamedInput, 1> vision_in = {ort::NamedInput{"pixel_values", &pixels}};
  std::vector<ort::OrtTensor> features = must(vision.run(vision_in));

  const auto& io = p.spec().models.at("decoder").io;
  engine::DecodeState state = must(engine::DecodeState::create(decoder, &*io, nullptr, p.fixed_state_budget()));
  const auto placeholder = static_cast<TokenId>(*p.spec().vision->image_placeholder_token_id);
  std::vector<TokenId> fed;
  for (TokenId t : kPrompt) {
    if (t == placeholder) {
      fed.insert(fed.end(), *p.spec().vision->tokens_per_tile, t);
    } else {
      fed.push_back(t);
    }
  }
  uint64_t past = 0;
  std::vector<engine::NamedTensor> extra;
  for (size_t i = 0; i < kNewTokens; ++i) {
    const ort::OrtTensor ids = must(ort::OrtTensor::from_i64_vec(
        std::vector<int64_t>(fed.begin(), fed.end()), std::array<int64_t, 2>{1, static_cast<int64_t>(fed.size())}));
    const std::array<ort::NamedInput, 2> embed_in = {ort::NamedInput{"input_ids", &ids},
                                                     ort::NamedInput{"image_features", &features[0]}};
    std::vector<ort::OrtTensor> embeds = must(embedder.run(embed_in));
    extra.clear();
    extra.emplace_back("inputs_embeds", std::move(embeds[0]));
    auto outputs = must(engine::decode_step(decoder, state, fed, past, extra));
    const std::vector<float> logits = must(engine::last_logits_row(decoder.output_names(), std::move(outputs), std::nullopt));
    const auto token = static_cast<TokenId>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    past += fed.size();
    fed.assign(1, token);
    benchmark::DoNotOptimize(token);
  }
}

void pipeline_request(pipeline::Pipeline& p, const engine::TokenCallback& callback = {}) {
  auto out = p.generate(request(), callback);
  if (!out || out->tokens.size() != kNewTokens) die(out ? "short output" : out.error().to_string());
  benchmark::DoNotOptimize(out->text.data());
}

void per_token(benchmark::State& state) {
  state.counters["per_token"] = benchmark::Counter(static_cast<double>(state.iterations() * kNewTokens),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Bare(benchmark::State& state) {
  const pipeline::Pipeline& p = shared_pipeline();
  for (auto _ : state) bare_request(p);
  per_token(state);
}

void Pipeline(benchmark::State& state) {
  pipeline::Pipeline& p = shared_pipeline();
  for (auto _ : state) pipeline_request(p);
  per_token(state);
}

void Stream(benchmark::State& state) {
  pipeline::Pipeline& p = shared_pipeline();
  size_t bytes = 0;
  const engine::TokenCallback callback = [&](engine::TokenChunk chunk) -> base::Result<void> {
    bytes += chunk.text.size();
    return {};
  };
  for (auto _ : state) pipeline_request(p, callback);
  benchmark::DoNotOptimize(bytes);
  per_token(state);
}

void Split(benchmark::State& state) {
  pipeline::Pipeline& p = shared_pipeline();
  double bare_us = 0, pipeline_us = 0;
  const auto time = [](auto&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    bare_us += time([&] { bare_request(p); });
    pipeline_us += time([&] { pipeline_request(p); });
  }
  const double tokens = static_cast<double>(state.iterations() * kNewTokens);
  state.counters["bare"] = bare_us / tokens;
  state.counters["pipeline"] = pipeline_us / tokens;
  state.counters["added_pct"] = 100.0 * (pipeline_us - bare_us) / bare_us;
}

BENCHMARK(Split)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(Bare)->Unit(benchmark::kMicrosecond);
BENCHMARK(Pipeline)->Unit(benchmark::kMicrosecond);
BENCHMARK(Stream)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
