// The engine driver loop over a scripted model: per-request and batching
// modes, bursts and the backlog, detached batch rows, failures of batch
// set-up, admission and steps, and the driver's end.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "lib/base/log.h"
#include "sabrel-server/drivers/engine.h"
#include "sabrel-server/tests/atomic_driver_metrics.h"

namespace sabrel::server {
namespace {

using namespace std::chrono_literals;
using engine::FinishReason;
using engine::GenerationOutput;
using engine::TokenId;

// A barrier the test opens once.
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> future = promise.get_future().share();
  void open() { promise.set_value(); }
};

// What the scripted model did, and how it behaves.
struct Script {
  bool batching = true;
  int setup_failures = 0;        // batch builds after the probe that fail
  int fail_at_step = -1;         // the step (counted over all batches, from 0) that fails
  int hold_batch = -1;                       // the first step of this batch waits on `hold`
  std::shared_future<void> hold;
  std::shared_future<void> hold_tag;         // a generation whose prompt is {9} waits here
  std::promise<void> dropped;

  std::mutex mu;
  std::vector<std::string> journal;
  int batches = 0;
  int steps = 0;
  void note(std::string line) {
    std::lock_guard l(mu);
    journal.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard l(mu);
    return journal;
  }
};

// Request "tag" t (its first prompt token) generates t*100, t*100+1, ...;
// an empty prompt is refused and the tag 0 ends at submission.
TokenId tag_of(const engine::GenerateRequest& r) {
  const auto& ids = std::get<engine::PromptTokens>(r.prompt).ids;
  return ids.empty() ? 0 : ids[0];
}

GenerationOutput output_of(std::vector<TokenId> tokens, FinishReason reason = FinishReason::max_new_tokens()) {
  GenerationOutput out;
  out.finish_reason = reason;
  out.tokens = std::move(tokens);
  return out;
}

class FakeBatch final : public DriverBatch {
 public:
  FakeBatch(Script& s, int number) : s_(s), number_(number) {}
  ~FakeBatch() override { s_.note("batch " + std::to_string(number_) + " done"); }

  base::Result<uint64_t> submit(engine::GenerateRequest request) override {
    uint64_t id = next_++;
    const auto& ids = std::get<engine::PromptTokens>(request.prompt).ids;
    if (ids.empty()) return base::fail("prompt must contain at least one token");
    TokenId tag = ids[0];
    s_.note("batch " + std::to_string(number_) + ": submit " + std::to_string(tag));
    if (tag == 0) {
      events_.push_back({engine::BatchEvent::Done{id, output_of({}, FinishReason::context_limit())}});
    } else {
      rows_.push_back({id, tag, request.options.max_new_tokens, {}});
    }
    return id;
  }
  base::Result<void> step() override {
    int index;
    std::shared_future<void> hold;
    {
      std::lock_guard l(s_.mu);
      index = s_.steps++;
      if (number_ == s_.hold_batch && !stepped_) hold = s_.hold;
    }
    stepped_ = true;
    if (hold.valid()) {
      s_.note("batch " + std::to_string(number_) + " held");
      hold.wait();
    }
    if (index == s_.fail_at_step) return base::fail("decoder exploded");
    for (Row& row : rows_) {
      TokenId token = row.tag * 100 + static_cast<TokenId>(row.made.size());
      row.made.push_back(token);
      events_.push_back({engine::BatchEvent::Token{row.id, engine::TokenChunk{std::nullopt, std::to_string(token), token}}});
      if (row.made.size() == row.max) events_.push_back({engine::BatchEvent::Done{row.id, output_of(row.made)}});
    }
    std::erase_if(rows_, [](const Row& r) { return r.made.size() == r.max; });
    return {};
  }
  std::vector<engine::BatchEvent> take_finished() override { return std::exchange(events_, {}); }
  bool is_idle() const override { return rows_.empty() && events_.empty(); }

 private:
  struct Row {
    uint64_t id;
    TokenId tag;
    size_t max;
    std::vector<TokenId> made;
  };
  Script& s_;
  int number_;
  uint64_t next_ = 0;
  bool stepped_ = false;
  std::vector<Row> rows_;
  std::vector<engine::BatchEvent> events_;
};

class FakeEngine final : public DriverEngine {
 public:
  explicit FakeEngine(Script& s) : s_(s) {}
  ~FakeEngine() override { s_.dropped.set_value(); }

  base::Result<std::unique_ptr<DriverBatch>> continuous_batch(uint64_t max_batch) override {
    if (max_batch != 4) return base::fail("unexpected batch size");
    if (!s_.batching) return base::fail("continuous batching requires a STATIC-CACHE or shared-buffer past/present model");
    int number;
    {
      std::lock_guard l(s_.mu);
      if (s_.batches > 0 && s_.setup_failures > 0) {
        --s_.setup_failures;
        return base::fail("no rows left");
      }
      number = s_.batches++;
    }
    return std::make_unique<FakeBatch>(s_, number);
  }
  base::Result<uint64_t> create_session() override { return uint64_t{7}; }
  base::Result<void> close_session(uint64_t) override { return {}; }
  base::Result<size_t> session_token_count(uint64_t) override { return size_t{3}; }
  base::Result<GenerationOutput> generate_stream(engine::GenerateRequest r, const engine::TokenCallback& cb) override {
    return run("generate", r, cb);
  }
  base::Result<GenerationOutput> generate_in_session(uint64_t session, engine::GenerateRequest r,
                                                     const engine::TokenCallback& cb) override {
    return run("session " + std::to_string(session), r, cb);
  }
  base::Result<GenerationOutput> generate(engine::GenerateRequest r) override {
    s_.note("infill " + std::get<engine::PromptText>(r.prompt).text);
    return output_of({1, 2});
  }
  base::Result<std::vector<float>> embed(std::span<const TokenId> tokens, const engine::EmbeddingOptions&) override {
    s_.note("embed");
    if (s_.hold_tag.valid()) s_.hold_tag.wait();
    return std::vector<float>(tokens.size(), 0.5f);
  }
  base::Result<scheduler::GovernorSnapshot> resource_snapshot() override { return scheduler::GovernorSnapshot{}; }
  std::expected<void, engine::SetVramLimitError> set_vram_limit(scheduler::ResourceLimit) override {
    return std::unexpected(engine::SetVramLimitError::override_disabled());
  }
  engine::GenerateOptions add_fim_stop_tokens(const engine::FimTokens&, engine::GenerateOptions o) override {
    o.stop.push_back(engine::StopText{"<fim>"});
    return o;
  }

 private:
  base::Result<GenerationOutput> run(const std::string& what, engine::GenerateRequest& r,
                                     const engine::TokenCallback& cb) {
    TokenId tag = tag_of(r);
    if (tag == 9 && s_.hold_tag.valid()) s_.hold_tag.wait();
    std::vector<TokenId> made;
    for (size_t i = 0; i < r.options.max_new_tokens; ++i) {
      TokenId token = tag * 100 + static_cast<TokenId>(i);
      made.push_back(token);
      if (auto sent = cb(engine::TokenChunk{std::nullopt, std::to_string(token), token}); !sent) {
        s_.note(what + " " + std::to_string(tag) + " failed: " + sent.error().to_string());
        return std::unexpected(sent.error());
      }
    }
    s_.note(what + " " + std::to_string(tag));
    return output_of(std::move(made));
  }
  Script& s_;
};

engine::GenerateRequest request(std::vector<TokenId> prompt, size_t max_new_tokens) {
  engine::GenerateRequest r{engine::PromptTokens{std::move(prompt)}, {}};
  r.options.max_new_tokens = max_new_tokens;
  return r;
}

// Every event until the channel ends.
std::vector<GenerationEvent> drain(EventReceiver& events) {
  std::vector<GenerationEvent> out;
  while (std::optional<GenerationEvent> e = events.recv()) out.push_back(std::move(*e));
  return out;
}

// "t500 t501 done" / "error: ..." as a compact transcript.
std::string transcript(const std::vector<GenerationEvent>& events) {
  std::string out;
  for (const GenerationEvent& e : events) {
    if (!out.empty()) out += ' ';
    if (auto* t = std::get_if<event::Token>(&e)) out += "t" + std::to_string(t->chunk.token);
    else if (auto* d = std::get_if<event::Done>(&e)) out += "done" + std::to_string(d->output.tokens.size());
    else out += "error: " + std::get<event::Error>(e).message;
  }
  return out;
}

struct Harness {
  Script script;
  std::shared_ptr<testing::AtomicDriverMetrics> metrics = std::make_shared<testing::AtomicDriverMetrics>();
  std::optional<DriverHandle> handle;
  size_t capacity;

  explicit Harness(bool batching, size_t cap = 8) : capacity(cap) { script.batching = batching; }
  DriverHandle& start() {
    auto spawned = spawn_batch_driver(std::make_unique<FakeEngine>(script), 4, capacity, metrics);
    EXPECT_TRUE(spawned);
    handle.emplace(std::move(*spawned));
    if (script.batching) wait_for("batch 0 done");  // the probe
    return *handle;
  }
  EventReceiver submit(std::vector<TokenId> prompt, size_t n, std::optional<uint64_t> session = std::nullopt) {
    auto events = handle->submit(session, request(std::move(prompt), n));
    EXPECT_TRUE(events);
    return std::move(*events);
  }
  // Waits until every permit is back: every generation was released.
  void wait_idle() {
    for (int i = 0; i < 5000 && handle->available_permits() != capacity; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(handle->available_permits(), capacity);
  }
  // Waits until the model has noted `line`.
  void wait_for(const std::string& line) {
    for (int i = 0; i < 5000; ++i) {
      auto lines = script.lines();
      if (std::find(lines.begin(), lines.end(), line) != lines.end()) return;
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "never noted: " << line;
  }
  // The next batch's first step waits for `gate`; returns its number.
  int hold_next_batch(Gate& gate) {
    std::lock_guard l(script.mu);
    script.hold_batch = script.batches;
    script.hold = gate.future;
    return script.batches;
  }
  ~Harness() {
    handle.reset();
    EXPECT_EQ(script.dropped.get_future().wait_for(10s), std::future_status::ready);
  }
};

TEST(EngineDriver, PerRequestModeServesEachKindAlone) {
  base::log::CaptureLog log;
  Harness h(false);
  DriverHandle& handle = h.start();
  EventReceiver gen = h.submit({5}, 3);
  EXPECT_EQ(transcript(drain(gen)), "t500 t501 t502 done3");
  EXPECT_EQ(h.metrics->gauge(Gauge::RequestsWaiting), 0u);
  EXPECT_EQ(h.metrics->gauge(Gauge::BatchSizeCurrent), 0u);
  EXPECT_EQ(h.metrics->completion_tokens(), 3u);
  EXPECT_EQ(h.metrics->time_to_first_token_count(), 1u);
  EXPECT_EQ(h.metrics->request_latency_count(), 1u);

  auto media = handle.submit_with_media(request({1}, 3), std::nullopt);
  ASSERT_TRUE(media);
  EXPECT_EQ(transcript(drain(*media)), "error: invalid pipeline generation route for single model");
  EXPECT_EQ(h.metrics->request_latency_count(), 1u);  // never started

  auto infill = handle.submit_infill("pre", "suf", engine::FimTokens{"<P>", "<M>", "<S>", false}, {});
  ASSERT_TRUE(infill);
  EXPECT_EQ(transcript(drain(*infill)), "done2");  // no token events
  EXPECT_EQ(h.script.lines().back(), "infill <P>pre<S>suf<M>");

  EXPECT_EQ(handle.create_session(), uint64_t{7});
  EXPECT_EQ(handle.session_info(7), size_t{3});
  EXPECT_EQ(handle.embed({1, 2, 3}, {}), std::vector<float>(3, 0.5f));
  auto vram = handle.set_vram_limit(scheduler::ResourceLimit{});
  ASSERT_TRUE(vram);
  ASSERT_FALSE(*vram);
  EXPECT_EQ(vram->error().kind(), engine::SetVramLimitError::Kind::OverrideDisabled);
  EXPECT_EQ(h.metrics->gauge(Gauge::RequestsWaiting), 0u);
  EXPECT_EQ(log.matching("continuous batch driver").size(), 1u);
  EXPECT_TRUE(log.contains(base::log::Level::Info, "continuous batch driver disabled; using per-request engine path"));
}

TEST(EngineDriver, SingleRequestEndsWhenItsClientStopsReading) {
  Harness h(false);
  h.start();
  EventReceiver gen = h.submit({5}, 40);
  h.wait_idle();
  std::vector<GenerationEvent> seen = drain(gen);
  ASSERT_EQ(seen.size(), kEventChannelCapacity);  // the error is lost as well: the channel is full
  for (const GenerationEvent& e : seen) EXPECT_TRUE(std::holds_alternative<event::Token>(e));
  EXPECT_EQ(h.script.lines().back(), "generate 5 failed: stream receiver closed: channel full");
  EXPECT_EQ(h.metrics->gauge(Gauge::BatchSizeCurrent), 0u);
}

TEST(EngineDriver, WaitingPlainGenerationsEachOpenTheirOwnBurst) {
  base::log::CaptureLog log;
  Harness h(true);
  Gate gate;
  h.script.hold_tag = gate.future;
  DriverHandle& handle = h.start();
  auto embedding = std::async(std::launch::async, [&] { return handle.embed({1}, {}); });
  h.wait_for("embed");
  EventReceiver a = h.submit({1}, 2);
  EventReceiver b = h.submit({2}, 2);
  gate.open();
  EXPECT_TRUE(embedding.get());
  EXPECT_EQ(transcript(drain(a)), "t100 t101 done2");
  EXPECT_EQ(transcript(drain(b)), "t200 t201 done2");
  std::vector<std::string> want = {"batch 0 done", "embed",           "batch 1: submit 1",
                                   "batch 1 done", "batch 2: submit 2", "batch 2 done"};
  EXPECT_EQ(h.script.lines(), want);
  EXPECT_TRUE(log.contains(base::log::Level::Info, "continuous batch driver enabled"));
}

TEST(EngineDriver, ArrivalsJoinTheRunningBurstAndOthersWaitForIt) {
  Harness h(true);
  Gate gate;
  h.start();
  h.hold_next_batch(gate);
  EventReceiver a = h.submit({1}, 3);
  h.wait_for("batch 1 held");
  EventReceiver s = h.submit({4}, 1, 9);  // a session generation is never batched
  EventReceiver b = h.submit({2}, 2);
  EventReceiver c = h.submit({3}, 1);
  gate.open();
  EXPECT_EQ(transcript(drain(a)), "t100 t101 t102 done3");
  EXPECT_EQ(transcript(drain(b)), "t200 t201 done2");
  EXPECT_EQ(transcript(drain(c)), "t300 done1");
  EXPECT_EQ(transcript(drain(s)), "t400 done1");
  std::vector<std::string> want = {"batch 0 done",      "batch 1: submit 1", "batch 1 held", "batch 1: submit 2",
                                   "batch 1: submit 3", "batch 1 done",      "session 9 4"};
  EXPECT_EQ(h.script.lines(), want);
  EXPECT_EQ(h.metrics->completion_tokens(), 7u);
  EXPECT_EQ(h.metrics->gauge(Gauge::BatchSizeCurrent), 0u);
}

TEST(EngineDriver, DetachedBatchRowRunsToItsEndKeepingItsPermit) {
  Harness h(true, 2);
  Gate gate;
  DriverHandle& handle = h.start();
  h.hold_next_batch(gate);
  EventReceiver unread = h.submit({1}, 40);
  h.wait_for("batch 1 held");
  EventReceiver other = h.submit({2}, 1);
  gate.open();
  EXPECT_EQ(transcript(drain(other)), "t200 done1");
  // The detached request holds the other permit until its 40 tokens are made.
  h.wait_idle();
  std::vector<GenerationEvent> seen = drain(unread);
  ASSERT_EQ(seen.size(), kEventChannelCapacity);  // no final event
  for (const GenerationEvent& e : seen) EXPECT_TRUE(std::holds_alternative<event::Token>(e));
  EXPECT_EQ(h.metrics->completion_tokens(), 41u);
  EXPECT_EQ(h.metrics->gauge(Gauge::BatchSizeCurrent), 0u);
  EXPECT_EQ(handle.available_permits(), 2u);
}

TEST(EngineDriver, BatchFailuresEndOnlyTheRequestsTheyConcern) {
  Harness h(true);
  h.script.setup_failures = 1;
  h.start();
  EventReceiver refused = h.submit({1}, 2);
  EXPECT_EQ(transcript(drain(refused)), "error: continuous batch setup failed: no rows left");
  EventReceiver retried = h.submit({1}, 1);  // the next burst builds a batch again
  EXPECT_EQ(transcript(drain(retried)), "t100 done1");

  Gate gate;
  int held = h.hold_next_batch(gate);
  EventReceiver empty = h.submit({}, 2);
  h.wait_for("batch " + std::to_string(held) + " held");
  EventReceiver at_once = h.submit({0}, 2);
  gate.open();
  EXPECT_EQ(transcript(drain(empty)), "error: prompt must contain at least one token");
  EXPECT_EQ(transcript(drain(at_once)), "done0");  // finished at submission, in the burst after
  h.wait_for("batch " + std::to_string(held + 1) + " done");

  Gate second;
  held = h.hold_next_batch(second);
  {
    std::lock_guard l(h.script.mu);
    h.script.fail_at_step = h.script.steps + 1;  // the step after the held one
  }
  EventReceiver a = h.submit({2}, 5);
  h.wait_for("batch " + std::to_string(held) + " held");
  EventReceiver b = h.submit({3}, 5);
  second.open();
  const std::string failed = "error: continuous batch generation failed: decoder exploded";
  EXPECT_EQ(transcript(drain(a)), "t200 " + failed);
  EXPECT_EQ(transcript(drain(b)), failed);
  EventReceiver after = h.submit({4}, 1);
  EXPECT_EQ(transcript(drain(after)), "t400 done1");
  h.wait_idle();
  EXPECT_EQ(h.metrics->gauge(Gauge::RequestsWaiting), 0u);
  EXPECT_EQ(h.metrics->gauge(Gauge::BatchSizeCurrent), 0u);
}

TEST(EngineDriver, QueuedRequestsAreServedAfterTheLastHandleIsGone) {
  Harness h(false);
  Gate gate;
  h.script.hold_tag = gate.future;
  h.start();
  std::vector<EventReceiver> receivers;
  receivers.push_back(h.submit({9}, 1));
  for (TokenId t : {1, 2, 3}) receivers.push_back(h.submit({t}, 1));
  h.handle.reset();  // the driver holds the only requests now
  gate.open();
  std::vector<std::string> got;
  for (EventReceiver& r : receivers) got.push_back(transcript(drain(r)));
  EXPECT_EQ(got, (std::vector<std::string>{"t900 done1", "t100 done1", "t200 done1", "t300 done1"}));
  // ~Harness waits for the engine to be dropped.
}

}  // namespace
}  // namespace sabrel::server
