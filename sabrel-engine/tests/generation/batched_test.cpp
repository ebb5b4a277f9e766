// Continuous batching: every request served in a batch ends exactly as the
// same request served alone by the engine, on the static-cache and the
// shared-buffer decoders, with requests joining and leaving mid-batch, a
// request failing or cancelled beside them, and prompts going in whole while
// other rows decode; the edge cases of submission and finishing; and the
// errors of the decoder, for one request or for the batch.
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
  std::optional<std::string> failed;
  size_t events_after_done = 0;
};

void collect(ContinuousBatch& batch, std::map<uint64_t, Seen>& seen) {
  for (BatchEvent& e : batch.take_finished()) {
    Seen& s = seen[e.request_id()];
    if (s.done || s.failed) ++s.events_after_done;
    if (auto* t = std::get_if<BatchEvent::Token>(&e.event)) s.tokens.push_back(std::move(t->chunk));
    if (auto* d = std::get_if<BatchEvent::Done>(&e.event)) s.done = std::move(d->output);
    if (auto* f = std::get_if<BatchEvent::Failed>(&e.event)) s.failed = f->error.to_string();
  }
}

// Steps until idle, collecting; false when a step fails or it takes too long.
void run_to_idle(ContinuousBatch& batch, std::map<uint64_t, Seen>& seen) {
  for (int steps = 0; steps < 500 && !batch.is_idle(); ++steps) {
    auto stepped = batch.step();
    ASSERT_TRUE(stepped) << stepped.error().to_string();
    collect(batch, seen);
  }
  ASSERT_TRUE(batch.is_idle());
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
    // go in together; a seeded request draws as it would alone, whatever
    // its row.
    struct Planned {
      GenerateRequest request;
      size_t after_step;
    };
    std::vector<Planned> plan;
    plan.push_back({sampled_request(p0, 9, 7), 0});
    plan.push_back({greedy_request(p2, 16), 0});
    plan.push_back({sampled_request(p1, 12, 7), 0});
    GenerateRequest with_logprobs = greedy_request(p1, 6);
    with_logprobs.options.logprobs = 3;
    plan.push_back({std::move(with_logprobs), 2});
    GenerateRequest with_stop = greedy_request(p0, 12);
    const TokenId stop_token = refs[0].greedy[3];
    const size_t stop_len =
        static_cast<size_t>(std::find(refs[0].greedy.begin(), refs[0].greedy.end(), stop_token) - refs[0].greedy.begin()) + 1;
    with_stop.options.stop.push_back(StopTokens{{stop_token}});
    plan.push_back({std::move(with_stop), 2});
    plan.push_back({greedy_request(p2, 4), 5});
    plan.push_back({greedy_request({9, 8, 7, 6, 5}, 12), 7});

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
      GenerationOutput expected = ok(engine.generate(plan[i].request));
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
  // The script: two rows; requests 0, 1 and 2 of 1, 8 and 8 tokens from
  // one-token prompts. The first step resets rows 0 and 1 (reset calls 1 and
  // 2) and feeds both prompts in one full step (step call 1), finishes
  // request 0 (deactivation call 3 after the two of construction), refills
  // row 0 with request 2 (reset call 3, step call 2) and decodes row 1 alone
  // with a full step (call 3); the second step decodes both rows with an
  // active-only step (call 1). A failure of a prompt's feeding ends the
  // requests it concerns; a failed decode step or a row that cannot be
  // stopped fails the batch.
  const std::string prefill = "Continuous static-cache prefill failed: Invalid argument: ";
  struct Case {
    Op op;
    size_t on_call;
    const char* batch_error;                         // empty: every step succeeds
    std::map<uint64_t, std::string> request_errors;  // the requests that failed alone
  } cases[] = {
      {Op::Deactivate, 1, "Failed to initialize continuous row 0: Invalid argument: fake deactivate failure", {}},
      {Op::Reset, 2, "", {{1, "Failed to assign continuous row: Invalid argument: fake reset failure"}}},
      {Op::Step, 1, "", {{0, prefill + "fake step failure"}, {1, prefill + "fake step failure"}}},
      {Op::Step, 2, "", {{2, prefill + "fake step failure"}}},
      {Op::BadLogits, 1, "",
       {{0, prefill + "expected Float32 logits [B, S, V], got Float32 [2, 64]"},
        {1, prefill + "expected Float32 logits [B, S, V], got Float32 [2, 64]"}}},
      {Op::StepActive, 1, "Continuous active static-cache step failed: Invalid argument: fake active step failure", {}},
      {Op::Step, 3, "Continuous static-cache decode step failed: Invalid argument: fake step failure", {}},
      {Op::Deactivate, 3, "Failed to deactivate continuous row: Invalid argument: fake deactivate failure", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.batch_error) + " / " + std::to_string(static_cast<int>(c.op)) + "@" +
                 std::to_string(c.on_call));
    auto created = ContinuousBatch::create(std::make_unique<FakeDecoder>(2, c.op, c.on_call), text, std::nullopt, 2);
    if (!created) {
      EXPECT_EQ(created.error().to_string(), c.batch_error);
      continue;
    }
    ContinuousBatch& batch = *created;
    for (size_t n : {1, 8, 8}) ok(batch.submit(greedy_request({3}, n)));
    std::map<uint64_t, Seen> seen;
    base::Result<void> result;
    for (int s = 0; s < 20 && result && !batch.is_idle(); ++s) {
      result = batch.step();
      collect(batch, seen);
    }
    if (*c.batch_error) {
      EXPECT_EQ(error_text(result), c.batch_error);
    } else {
      EXPECT_TRUE(result) << error_text(result);
      EXPECT_TRUE(batch.is_idle());
      for (uint64_t id = 0; id < 3; ++id) {
        auto failed = c.request_errors.find(id);
        if (failed == c.request_errors.end()) {
          ASSERT_TRUE(seen[id].done) << id;
          EXPECT_EQ(seen[id].done->tokens.size(), id == 0 ? 1u : 8u) << id;
        } else {
          EXPECT_EQ(seen[id].failed, failed->second) << id;
          EXPECT_FALSE(seen[id].done) << id;
        }
        EXPECT_EQ(seen[id].events_after_done, 0u) << id;
      }
    }
  }
}

// Runs `middle` in a batch between a greedy and a sampled request, checks
// that those two end as they would alone, and returns what the batch
// reported for `middle`.
Seen run_between_two_others(Engine& engine, const GenerateRequest& middle) {
  const auto& refs = small_decoder_cases();
  const std::vector<GenerateRequest> requests = {greedy_request(refs[0].prompt, 14), middle,
                                                 sampled_request(refs[1].prompt, 10, 5)};
  ContinuousBatch batch = ok(engine.continuous_batch(3));
  std::map<uint64_t, Seen> seen;
  for (const GenerateRequest& r : requests) ok(batch.submit(r));
  run_to_idle(batch, seen);
  for (uint64_t id : {0, 2}) {
    EXPECT_FALSE(seen[id].failed) << id;
    if (!seen[id].done) {
      ADD_FAILURE() << "request " << id << " did not end";
      continue;
    }
    expect_same_output(*seen[id].done, ok(engine.generate(requests[id])), "request " + std::to_string(id));
  }
  if (seen[0].done) {
    EXPECT_EQ(seen[0].done->tokens, std::vector<TokenId>(refs[0].greedy.begin(), refs[0].greedy.begin() + 14));
  }
  return seen[1];
}

TEST(ContinuousBatch, AJsonAnswerCutShortEndsAsAloneBesideTheOthers) {
  const auto& refs = small_decoder_cases();
  for (const Package* package_ptr : {&kStatic, &kShared}) {
    SCOPED_TRACE(package_ptr->decoder);
    RunnerPackage package(package_ptr->decoder, package_ptr->metadata);
    Engine engine = load(package);
    // A JSON-mode answer cut short after three tokens (alone it ends at its
    // budget with the partial text), between a greedy and a sampled request.
    GenerateRequest json = greedy_request(refs[2].prompt, 3);
    json.options.constraint = ConstraintSpec::json();
    const Seen seen = run_between_two_others(engine, json);
    const GenerationOutput alone = ok(engine.generate(json));
    EXPECT_EQ(alone.finish_reason, FinishReason::max_new_tokens());
    ASSERT_TRUE(seen.done);
    EXPECT_FALSE(seen.failed);
    EXPECT_EQ(seen.tokens.size(), 3u);
    expect_same_output(*seen.done, alone, "the JSON request");
  }
}

TEST(ContinuousBatch, ARequestWhoseConstraintPassesItsLimitsFailsAlone) {
  RunnerPackage package(kShared.decoder, kShared.metadata);
  Engine engine = load(package);
  // Five thousand parts that can each take any stretch of the output: the
  // parser's limits stop it within a few tokens.
  std::string stars;
  for (int i = 0; i < 5000; ++i) stars += ".*";
  GenerateRequest hostile = greedy_request(small_decoder_cases()[2].prompt, 20);
  hostile.options.constraint = ConstraintSpec::regex(stars);
  const Seen seen = run_between_two_others(engine, hostile);
  ASSERT_TRUE(seen.failed);
  EXPECT_FALSE(seen.done);
  EXPECT_TRUE(seen.failed->starts_with("the output constraint is too complex (")) << *seen.failed;
  EXPECT_LT(seen.tokens.size(), 20u);
  // Alone it fails the same way.
  auto alone = engine.generate(hostile);
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error().to_string(), *seen.failed);
}

// A decoder that counts the calls made to a real one.
class CountingDecoder final : public ort::BatchedDecoder {
 public:
  explicit CountingDecoder(std::unique_ptr<ort::BatchedDecoder> inner, size_t& prefills, size_t& steps)
      : inner_(std::move(inner)), prefills_(prefills), steps_(steps) {}
  size_t batch_size() const override { return inner_->batch_size(); }
  size_t max_len() const override { return inner_->max_len(); }
  ort::OrtResult<size_t> row_len(size_t row) const override { return inner_->row_len(row); }
  std::vector<size_t> active_rows() const override { return inner_->active_rows(); }
  ort::OrtResult<void> deactivate_row(size_t row) override { return inner_->deactivate_row(row); }
  ort::OrtResult<void> reset_row(size_t row) override { return inner_->reset_row(row); }
  ort::OrtResult<ort::OrtTensor> step(std::span<const int64_t> ids, std::span<const int64_t> positions,
                                      std::span<const uint8_t> advance) override {
    ++steps_;
    return inner_->step(ids, positions, advance);
  }
  ort::OrtResult<ort::OrtTensor> step_active(std::span<const int64_t> ids,
                                             std::span<const int64_t> positions) override {
    ++steps_;
    return inner_->step_active(ids, positions);
  }
  ort::OrtResult<ort::OrtTensor> prefill_rows(std::span<const size_t> rows,
                                              std::span<const std::span<const int64_t>> prompts) override {
    ++prefills_;
    return inner_->prefill_rows(rows, prompts);
  }

 private:
  std::unique_ptr<ort::BatchedDecoder> inner_;
  size_t& prefills_;
  size_t& steps_;
};

TEST(ContinuousBatch, PromptsGoInWholeWhileRunningRowsKeepDecoding) {
  const auto& refs = small_decoder_cases();
  for (const Package* package_ptr : {&kStatic, &kShared}) {
    SCOPED_TRACE(package_ptr->decoder);
    RunnerPackage package(package_ptr->decoder, package_ptr->metadata);
    Engine engine = load(package);
    const ort::OnnxSession& session = *engine.decoder_session();
    std::unique_ptr<ort::BatchedDecoder> inner;
    if (package_ptr == &kStatic) {
      inner = ok(ort::BatchedStaticCacheDecoder::create(session, 3));
    } else {
      inner = ok(ort::BatchedSharedBufferDecoder::create(session, 3, 128));
    }
    size_t prefills = 0, steps = 0;
    auto text = std::make_shared<const ModelTokenizerText>(engine.shared_tokenizer());
    ContinuousBatch batch = ok(ContinuousBatch::create(std::make_unique<CountingDecoder>(std::move(inner), prefills, steps),
                                                       text, std::nullopt, 3));
    std::map<uint64_t, Seen> seen;
    const uint64_t first = ok(batch.submit(greedy_request(refs[0].prompt, 16)));
    // The first half of a step gives the first token, before any decode.
    ok(batch.take_tokens());
    collect(batch, seen);
    EXPECT_EQ(prefills, 1u);
    EXPECT_EQ(steps, 0u);
    EXPECT_EQ(seen[first].tokens.size(), 1u);
    ok(batch.decode());
    EXPECT_EQ(steps, 1u);  // the first token's decode
    // Two prompts arrive together while the first request decodes: both go
    // in with one feeding, and the first request gets its token in the same step.
    const uint64_t second = ok(batch.submit(greedy_request(refs[1].prompt, 9)));
    const uint64_t third = ok(batch.submit(greedy_request({9, 8, 7, 6, 5, 4, 3, 2, 1, 9, 8, 7}, 6)));
    const size_t tokens_before = seen[first].tokens.size();
    ok(batch.step());
    collect(batch, seen);
    EXPECT_EQ(prefills, 2u);
    EXPECT_EQ(steps, 2u);
    EXPECT_EQ(seen[first].tokens.size(), tokens_before + 1);
    run_to_idle(batch, seen);
    EXPECT_EQ(prefills, 2u);
    for (uint64_t id : {first, second, third}) ASSERT_TRUE(seen[id].done) << id;
    EXPECT_EQ(seen[first].done->tokens, refs[0].greedy);
    expect_same_output(*seen[second].done, ok(engine.generate(greedy_request(refs[1].prompt, 9))), "second");
    expect_same_output(*seen[third].done,
                       ok(engine.generate(greedy_request({9, 8, 7, 6, 5, 4, 3, 2, 1, 9, 8, 7}, 6))), "third");
  }
}

TEST(ContinuousBatch, ACancelledRequestFreesItsPlace) {
  const auto& refs = small_decoder_cases();
  RunnerPackage package(kShared.decoder, kShared.metadata);
  Engine engine = load(package);
  ContinuousBatch batch = ok(engine.continuous_batch(1));
  std::map<uint64_t, Seen> seen;
  const uint64_t gone = ok(batch.submit(greedy_request(refs[0].prompt, 16)));
  const uint64_t waiting_gone = ok(batch.submit(greedy_request(refs[1].prompt, 16)));
  const uint64_t next = ok(batch.submit(greedy_request(refs[2].prompt, 5)));
  ok(batch.step());
  ok(batch.step());
  collect(batch, seen);
  EXPECT_EQ(seen[gone].tokens.size(), 2u);
  EXPECT_TRUE(ok(batch.cancel(gone)));
  EXPECT_TRUE(ok(batch.cancel(waiting_gone)));
  EXPECT_FALSE(ok(batch.cancel(gone)));
  EXPECT_FALSE(ok(batch.cancel(99)));
  EXPECT_EQ(batch.running(), 0u);
  EXPECT_EQ(batch.waiting(), 1u);
  run_to_idle(batch, seen);
  EXPECT_EQ(seen[gone].tokens.size(), 2u);
  EXPECT_FALSE(seen[gone].done);
  EXPECT_FALSE(seen.count(waiting_gone));
  ASSERT_TRUE(seen[next].done);
  EXPECT_EQ(seen[next].done->tokens, std::vector<TokenId>(refs[2].greedy.begin(), refs[2].greedy.begin() + 5));
}

}  // namespace
}  // namespace sabrel::engine
