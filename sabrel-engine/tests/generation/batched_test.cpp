// Continuous batching: every request served in a batch ends exactly as the
// same request served alone by the engine, on the static-cache and the
// shared-buffer decoders, with requests joining and leaving mid-batch; the
// edge cases of submission and finishing; and the errors of the decoder
// passed on with their prefixes.
#include "sabrel-engine/generation/batched.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>

#include "sabrel-engine/engine.h"
#include "sabrel-engine/generation/loop.h"
#include "sabrel-engine/tests/decode_fixtures.h"
#include "sabrel-engine/tests/engine_packages.h"

namespace sabrel::engine {
namespace {

using testing::error_text;
using testing::greedy_request;
using testing::ok;
using testing::RunnerPackage;
using testing::small_decoder_cases;

struct Package {
  const char* decoder;
  const char* metadata;
};
const Package kStatic{"decoder_small_static.onnx", ""};                                   // 64 positions
const Package kShared{"decoder_small_shared.onnx", "model: {max_sequence_length: 128}\n"};  // 128 positions

Engine load(const RunnerPackage& package) {
  return ok(Engine::load_with_session_config(package.dir.path(), {}, ort::SessionConfig::make_default()));
}

// Everything the batch reported for one request.
struct Seen {
  std::vector<TokenChunk> tokens;
  std::optional<GenerationOutput> done;
  size_t events_after_done = 0;
};

void collect(ContinuousBatch& batch, std::map<uint64_t, Seen>& seen) {
  for (BatchEvent& e : batch.take_finished()) {
    Seen& s = seen[e.request_id()];
    if (s.done) ++s.events_after_done;
    if (auto* t = std::get_if<BatchEvent::Token>(&e.event)) s.tokens.push_back(std::move(t->chunk));
    if (auto* d = std::get_if<BatchEvent::Done>(&e.event)) s.done = std::move(d->output);
  }
}

GenerateRequest sampled_request(std::vector<TokenId> prompt, size_t max_new_tokens, uint64_t seed) {
  GenerateRequest r = greedy_request(std::move(prompt), max_new_tokens);
  r.options.greedy = false;
  r.options.temperature = 2.0f;
  r.options.top_k = 40;
  r.options.seed = seed;
  return r;
}

void expect_same_output(const GenerationOutput& batched, const GenerationOutput& alone, const std::string& what) {
  EXPECT_EQ(batched.tokens, alone.tokens) << what;
  EXPECT_EQ(batched.text, alone.text) << what;
  EXPECT_EQ(batched.finish_reason, alone.finish_reason) << what;
  ASSERT_EQ(batched.logprobs.has_value(), alone.logprobs.has_value()) << what;
  if (!alone.logprobs) return;
  ASSERT_EQ(batched.logprobs->size(), alone.logprobs->size()) << what;
  for (size_t i = 0; i < alone.logprobs->size(); ++i) {
    const TokenLogprobs& b = (*batched.logprobs)[i];
    const TokenLogprobs& a = (*alone.logprobs)[i];
    EXPECT_EQ(b.token, a.token) << what;
    EXPECT_NEAR(b.logprob, a.logprob, 1e-4) << what;
    ASSERT_EQ(b.alternatives.size(), a.alternatives.size()) << what;
    for (size_t k = 0; k < a.alternatives.size(); ++k) EXPECT_EQ(b.alternatives[k].first, a.alternatives[k].first);
  }
}

TEST(ContinuousBatch, EveryRequestEndsAsItWouldAlone) {
  const auto& refs = small_decoder_cases();
  const std::vector<TokenId> p0 = refs[0].prompt, p1 = refs[1].prompt, p2 = refs[2].prompt;
  for (const Package* package_ptr : {&kStatic, &kShared}) {
    const Package& pkg = *package_ptr;
    SCOPED_TRACE(pkg.decoder);
    RunnerPackage package(pkg.decoder, pkg.metadata);
    Engine engine = load(package);

    // Requests, with the step after which each is submitted. The first three
    // take rows 0, 1 and 2 in order, so a seeded request in row r draws as a
    // lone request seeded with seed + r.
    struct Planned {
      GenerateRequest request;
      size_t after_step;
      uint64_t seed_shift;
    };
    std::vector<Planned> plan;
    plan.push_back({sampled_request(p0, 9, 7), 0, 0});
    plan.push_back({greedy_request(p2, 16), 0, 0});
    plan.push_back({sampled_request(p1, 12, 7), 0, 2});
    GenerateRequest with_logprobs = greedy_request(p1, 6);
    with_logprobs.options.logprobs = 3;
    plan.push_back({std::move(with_logprobs), 2, 0});
    GenerateRequest with_stop = greedy_request(p0, 12);
    const TokenId stop_token = refs[0].greedy[3];
    const size_t stop_len =
        static_cast<size_t>(std::find(refs[0].greedy.begin(), refs[0].greedy.end(), stop_token) - refs[0].greedy.begin()) + 1;
    with_stop.options.stop.push_back(StopTokens{{stop_token}});
    plan.push_back({std::move(with_stop), 2, 0});
    plan.push_back({greedy_request(p2, 4), 5, 0});
    plan.push_back({greedy_request({9, 8, 7, 6, 5}, 12), 7, 0});

    ContinuousBatch batch = ok(engine.continuous_batch(3));
    EXPECT_EQ(batch.batch_size(), 3u);
    const bool static_cache = dynamic_cast<const ort::BatchedStaticCacheDecoder*>(&batch.decoder()) != nullptr;
    const bool shared = dynamic_cast<const ort::BatchedSharedBufferDecoder*>(&batch.decoder()) != nullptr;
    EXPECT_EQ(static_cache, &pkg == &kStatic);
    EXPECT_EQ(shared, &pkg == &kShared);
    std::map<uint64_t, Seen> seen;
    std::vector<uint64_t> ids(plan.size());
    size_t steps = 0;
    for (; steps < 200; ++steps) {
      for (size_t i = 0; i < plan.size(); ++i) {
        if (plan[i].after_step == steps) ids[i] = ok(batch.submit(plan[i].request));
      }
      collect(batch, seen);
      if (steps > 7 && batch.is_idle()) break;
      EXPECT_LE(batch.running(), 3u);
      auto stepped = batch.step();
      ASSERT_TRUE(stepped) << stepped.error().to_string();
    }
    ASSERT_TRUE(batch.is_idle());

    for (size_t i = 0; i < plan.size(); ++i) {
      const std::string what = "request " + std::to_string(i);
      ASSERT_TRUE(seen.count(ids[i])) << what;
      const Seen& s = seen[ids[i]];
      ASSERT_TRUE(s.done) << what;
      EXPECT_EQ(s.events_after_done, 0u) << what;
      GenerateRequest alone = plan[i].request;
      if (alone.options.seed) *alone.options.seed += plan[i].seed_shift;
      GenerationOutput expected = ok(engine.generate(std::move(alone)));
      expect_same_output(*s.done, expected, what);
      // One chunk per token, in order; only the last one may carry a finish.
      ASSERT_EQ(s.tokens.size(), s.done->tokens.size()) << what;
      for (size_t k = 0; k < s.tokens.size(); ++k) {
        EXPECT_EQ(s.tokens[k].token, s.done->tokens[k]) << what;
        if (k + 1 < s.tokens.size()) {
          EXPECT_FALSE(s.tokens[k].finish) << what;
        }
      }
    }
    // The greedy ones are the reference continuations themselves.
    EXPECT_EQ(seen[ids[1]].done->tokens, refs[2].greedy);
    EXPECT_EQ(seen[ids[4]].done->finish_reason, FinishReason::stop_condition(0));
    EXPECT_EQ(seen[ids[4]].done->tokens.size(), stop_len);
    EXPECT_EQ(seen[ids[3]].done->logprobs->size(), 6u);
  }
}

TEST(ContinuousBatch, SubmissionEdgeCases) {
  RunnerPackage package(kStatic.decoder, kStatic.metadata);
  Engine engine = load(package);
  ContinuousBatch batch = ok(engine.continuous_batch(2));
  EXPECT_TRUE(batch.is_idle());

  // An empty prompt fails and still uses up its id.
  EXPECT_EQ(error_text(batch.submit(greedy_request({}, 4))), "prompt must contain at least one token");
  GenerateRequest invalid = greedy_request({1}, 0);
  EXPECT_EQ(error_text(batch.submit(std::move(invalid))), "max_new_tokens must be greater than zero");
  // A prompt that fills the context (the cache's 64 positions) ends at once,
  // without a row and without log-probabilities.
  GenerateRequest full = greedy_request(std::vector<TokenId>(64, 3), 4);
  full.options.logprobs = 2;
  EXPECT_EQ(ok(batch.submit(std::move(full))), 2u);
  EXPECT_EQ(batch.running(), 0u);
  EXPECT_FALSE(batch.is_idle());  // its event waits
  std::vector<BatchEvent> events = batch.take_finished();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].is_done());
  const GenerationOutput& out = std::get<BatchEvent::Done>(events[0].event).output;
  EXPECT_EQ(out.finish_reason, FinishReason::context_limit());
  EXPECT_TRUE(out.tokens.empty());
  EXPECT_EQ(out.text, "");
  EXPECT_FALSE(out.logprobs);
  EXPECT_TRUE(batch.is_idle());
  // Under JSON mode the same submission ends the same way: an empty partial
  // answer cut by the limit, not an error.
  GenerateRequest json = greedy_request(std::vector<TokenId>(64, 3), 4);
  json.options.constraint = ConstraintSpec::json();
  ok(batch.submit(std::move(json)));
  std::vector<BatchEvent> json_events = batch.take_finished();
  ASSERT_EQ(json_events.size(), 1u);
  ASSERT_TRUE(json_events[0].is_done());
  EXPECT_EQ(std::get<BatchEvent::Done>(json_events[0].event).output.finish_reason, FinishReason::context_limit());
  EXPECT_EQ(std::get<BatchEvent::Done>(json_events[0].event).output.text, "");
  // The request's own limit applies when the engine has none: a prompt of 5
  // under a limit of 6 gives one token.
  GenerateRequest tight = greedy_request({1, 2, 3, 4, 5}, 10);
  tight.options.max_context = 6;
  const uint64_t tight_id = ok(batch.submit(std::move(tight)));
  EXPECT_EQ(tight_id, 4u);
  GenerateRequest one = greedy_request({1, 2, 3}, 1);
  const uint64_t one_id = ok(batch.submit(std::move(one)));
  ok(batch.step());
  std::map<uint64_t, Seen> seen;
  collect(batch, seen);
  EXPECT_TRUE(batch.is_idle());
  ASSERT_TRUE(seen[tight_id].done);
  EXPECT_EQ(seen[tight_id].tokens.size(), 1u);
  EXPECT_EQ(seen[tight_id].done->finish_reason, FinishReason::context_limit());
  ASSERT_TRUE(seen[one_id].done);
  EXPECT_EQ(seen[one_id].tokens.size(), 1u);
  EXPECT_EQ(seen[one_id].done->finish_reason, FinishReason::max_new_tokens());
}

TEST(ContinuousBatch, TheEngineLimitReplacesTheRequestLimit) {
  RunnerPackage package(kShared.decoder, kShared.metadata);
  Engine engine = load(package);
  ContinuousBatch batch = ok(engine.continuous_batch(1));
  GenerateRequest r = greedy_request({1, 2, 3, 4, 5}, 8);
  r.options.max_context = 6;
  const uint64_t id = ok(batch.submit(std::move(r)));
  std::map<uint64_t, Seen> seen;
  while (!batch.is_idle()) {
    ok(batch.step());
    collect(batch, seen);
  }
  ASSERT_TRUE(seen[id].done);
  EXPECT_EQ(seen[id].done->tokens.size(), 8u);
  EXPECT_EQ(seen[id].done->finish_reason, FinishReason::max_new_tokens());
}

TEST(ContinuousBatch, OneRowServesRequestsInArrivalOrder) {
  RunnerPackage package(kStatic.decoder, kStatic.metadata);
  Engine engine = load(package);
  ContinuousBatch batch = ok(engine.continuous_batch(1));
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(ok(batch.submit(greedy_request({1, 2, TokenId(3 + i)}, 2))), i);
  EXPECT_EQ(batch.waiting(), 3u);
  // Each step: the row's token; a finished request's row is refilled in the
  // same step and its successor's first token comes in the next.
  const std::vector<std::vector<std::pair<uint64_t, bool>>> expected = {
      {{0, false}},
      {{0, false}, {0, true}},
      {{1, false}},
      {{1, false}, {1, true}},
      {{2, false}},
      {{2, false}, {2, true}},
  };
  for (size_t s = 0; s < expected.size(); ++s) {
    ok(batch.step());
    std::vector<std::pair<uint64_t, bool>> got;
    for (const BatchEvent& e : batch.take_finished()) got.emplace_back(e.request_id(), e.is_done());
    EXPECT_EQ(got, expected[s]) << "step " << s;
  }
  EXPECT_TRUE(batch.is_idle());
}

TEST(ContinuousBatch, EventsOfOneStepComeInRowOrder) {
  RunnerPackage package(kShared.decoder, kShared.metadata);
  Engine engine = load(package);
  ContinuousBatch batch = ok(engine.continuous_batch(3));
  for (TokenId t : {5u, 6u, 7u}) ok(batch.submit(greedy_request({t, 1}, 1)));
  ok(batch.step());
  std::vector<std::pair<uint64_t, bool>> got;
  for (const BatchEvent& e : batch.take_finished()) got.emplace_back(e.request_id(), e.is_done());
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, bool>>{{0, false}, {0, true}, {1, false}, {1, true}, {2, false},
                                                         {2, true}}));
}

TEST(ContinuousBatch, ConstructionRefusals) {
  Engine yaml = testing::load_package("engine_yaml");  // past/present without shared buffers
  EXPECT_EQ(error_text(yaml.continuous_batch(0)), "continuous batch max_batch must be greater than zero");
  EXPECT_EQ(error_text(yaml.continuous_batch(4)),
            "continuous batching requires a STATIC-CACHE or shared-buffer past/present model");
  RunnerPackage package(kStatic.decoder, kStatic.metadata);
  Engine engine = load(package);
  EXPECT_EQ(error_text(engine.continuous_batch(uint64_t{1} << 63)), "batch size exceeds i64");
}

// A decoder double whose logits put all weight on (the row's last token + 1)
// mod 64, and which fails the chosen operation on its n-th call.
class FakeDecoder final : public ort::BatchedDecoder {
 public:
  enum class Op { None, Deactivate, Reset, Step, StepActive, BadLogits };
  FakeDecoder(size_t rows, Op fail, size_t on_call) : lens_(rows, 0), active_(rows, true), fail_(fail), on_(on_call) {}

  size_t batch_size() const override { return lens_.size(); }
  size_t max_len() const override { return 32; }
  ort::OrtResult<size_t> row_len(size_t row) const override { return lens_.at(row); }
  std::vector<size_t> active_rows() const override {
    std::vector<size_t> out;
    for (size_t r = 0; r < active_.size(); ++r)
      if (active_[r]) out.push_back(r);
    return out;
  }
  ort::OrtResult<void> deactivate_row(size_t row) override {
    if (fails(Op::Deactivate)) return ort::invalid_argument("fake deactivate failure");
    active_.at(row) = false;
    return {};
  }
  ort::OrtResult<void> reset_row(size_t row) override {
    if (fails(Op::Reset)) return ort::invalid_argument("fake reset failure");
    lens_.at(row) = 0;
    active_.at(row) = true;
    return {};
  }
  ort::OrtResult<ort::OrtTensor> step(std::span<const int64_t> ids, std::span<const int64_t>,
                                      std::span<const uint8_t> advance) override {
    if (fails(Op::Step)) return ort::invalid_argument("fake step failure");
    for (size_t r = 0; r < lens_.size(); ++r) lens_[r] += active_[r] && advance[r];
    return logits(ids);
  }
  ort::OrtResult<ort::OrtTensor> step_active(std::span<const int64_t> ids, std::span<const int64_t>) override {
    if (fails(Op::StepActive)) return ort::invalid_argument("fake active step failure");
    for (size_t r : active_rows()) ++lens_[r];
    return logits(ids);
  }

 private:
  bool fails(Op op) { return op == fail_ && ++calls_ == on_; }
  ort::OrtResult<ort::OrtTensor> logits(std::span<const int64_t> ids) {
    const int64_t n = static_cast<int64_t>(ids.size());
    std::vector<float> values(ids.size() * 64, 0.0f);
    for (size_t j = 0; j < ids.size(); ++j) values[j * 64 + static_cast<size_t>(ids[j] + 1) % 64] = 10.0f;
    if (fails(Op::BadLogits)) return ort::OrtTensor::from_f32_vec(std::move(values), std::array<int64_t, 2>{n, 64});
    return ort::OrtTensor::from_f32_vec(std::move(values), std::array<int64_t, 3>{n, 1, 64});
  }
  std::vector<size_t> lens_;
  std::vector<bool> active_;
  Op fail_;
  size_t on_;
  size_t calls_ = 0;
};

TEST(ContinuousBatch, DecoderFailuresCarryTheirStage) {
  RunnerPackage package(kStatic.decoder, kStatic.metadata);
  Engine engine = load(package);
  auto text = std::make_shared<const ModelTokenizerText>(engine.shared_tokenizer());
  using Op = FakeDecoder::Op;
  // The script: two rows; requests of 1, 8 and 8 tokens from one-token
  // prompts. The first step prefills rows 0 and 1 (step calls 1 and 2),
  // finishes the one-token request (deactivation call 3 after the two of
  // construction), refills row 0 (step call 3) and decodes row 1 alone with a
  // full step (call 4); the second step decodes both rows with an
  // active-only step (call 1).
  struct Case {
    Op op;
    size_t on_call;
    const char* error;
  } cases[] = {
      {Op::Deactivate, 1, "Failed to initialize continuous row 0: Invalid argument: fake deactivate failure"},
      {Op::Reset, 2, "Failed to assign continuous row: Invalid argument: fake reset failure"},
      {Op::Step, 2, "Continuous static-cache prefill failed: Invalid argument: fake step failure"},
      {Op::StepActive, 1, "Continuous active static-cache step failed: Invalid argument: fake active step failure"},
      {Op::Step, 4, "Continuous static-cache decode step failed: Invalid argument: fake step failure"},
      {Op::Deactivate, 3, "Failed to deactivate continuous row: Invalid argument: fake deactivate failure"},
      {Op::BadLogits, 1,
       "Failed to extract row logits: Invalid argument: expected Float32 logits [B, S, V], got Float32 [2, 64]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto created = ContinuousBatch::create(std::make_unique<FakeDecoder>(2, c.op, c.on_call), text, std::nullopt, 2);
    if (!created) {
      EXPECT_EQ(created.error().to_string(), c.error);
      continue;
    }
    ContinuousBatch& batch = *created;
    for (size_t n : {1, 8, 8}) ok(batch.submit(greedy_request({3}, n)));
    base::Result<void> result;
    for (int s = 0; s < 3 && result; ++s) result = batch.step();
    EXPECT_EQ(error_text(result), c.error);
  }
  // A reset failure drops the request being admitted; the others keep their rows.
  ContinuousBatch batch = ok(ContinuousBatch::create(std::make_unique<FakeDecoder>(2, Op::Reset, 2), text, {}, 2));
  for (size_t n : {4, 4, 4}) ok(batch.submit(greedy_request({3}, n)));
  EXPECT_FALSE(batch.step());
  EXPECT_EQ(batch.running(), 1u);
  EXPECT_EQ(batch.waiting(), 1u);
}

}  // namespace
}  // namespace sabrel::engine
