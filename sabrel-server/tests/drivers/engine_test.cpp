// The engine driver loop over a scripted model: per-request and batching
// modes, the backlog served between batch steps and between the tokens of a
// single generation, rows of clients that went away, failures of one row,
// of batch set-up, admission and steps, and the driver's end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "lib/base/log.h"
#include "sabrel-server/drivers/engine.h"
#include "sabrel-server/tests/atomic_driver_metrics.h"
#include "sabrel-server/tests/drivers/event_transcript.h"
#include "sabrel-server/tests/event_collector.h"

namespace sabrel::server {
namespace {

using namespace std::chrono_literals;
using testing::drain;
using testing::transcript;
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
  int setup_failures = 0;        // batch builds after the first that fail
  int fail_at_step = -1;         // the step (counted over all batches, from 0) that fails
  int hold_batch = -1;                       // the next step of this batch waits on `hold`
  std::shared_future<void> hold;
  std::shared_future<void> hold_tag;         // a generation whose prompt is {9} waits here
  std::shared_future<void> hold_decode;      // the next decoder run of a batch waits here
  std::chrono::milliseconds step_delay{0};   // each batch step and each single-path token takes this long
  size_t rows = SIZE_MAX;                    // a batch's rows; further requests wait in its queue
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
  size_t count(const std::string& line) {
    std::lock_guard l(mu);
    return static_cast<size_t>(std::count(journal.begin(), journal.end(), line));
  }
  bool noted(const std::string& line) { return count(line) > 0; }
  // Where `line` was noted first; the journal's length when it was not.
  size_t position(const std::string& line) {
    std::lock_guard l(mu);
    return static_cast<size_t>(std::find(journal.begin(), journal.end(), line) - journal.begin());
  }
};

// Request "tag" t (its first prompt token) generates t*100, t*100+1, ...;
// an empty prompt is refused, the tag 0 ends at submission, and the tag 8
// fails on its second token as a JSON-mode answer cut short does.
TokenId tag_of(const engine::GenerateRequest& r) {
  const auto& ids = std::get<engine::PromptTokens>(r.prompt).ids;
  return ids.empty() ? 0 : ids[0];
}

const std::string kJsonCut = "JSON constrained decoding stopped before a complete JSON value";

GenerationOutput output_of(std::vector<TokenId> tokens, FinishReason reason = FinishReason::max_new_tokens()) {
  GenerationOutput out;
  out.finish_reason = reason;
  out.tokens = std::move(tokens);
  return out;
}

class FakeBatch final : public DriverBatch {
 public:
  FakeBatch(Script& s, int number) : s_(s), number_(number) { s_.note(name() + " built"); }
  ~FakeBatch() override { s_.note(name() + " dropped"); }

  base::Result<uint64_t> submit(engine::GenerateRequest request) override {
    uint64_t id = next_++;
    const auto& ids = std::get<engine::PromptTokens>(request.prompt).ids;
    if (ids.empty()) return base::fail("prompt must contain at least one token");
    TokenId tag = ids[0];
    s_.note(name() + ": submit " + std::to_string(tag));
    if (tag == 0) {
      events_.push_back({engine::BatchEvent::Done{id, output_of({}, FinishReason::context_limit())}});
    } else {
      queue_.push_back({id, tag, request.options.max_new_tokens, {}});
    }
    return id;
  }
  base::Result<void> decode() override {
    std::shared_future<void> hold;
    {
      std::lock_guard l(s_.mu);
      hold = std::exchange(s_.hold_decode, {});
    }
    if (hold.valid()) {
      s_.note(name() + " decode held");
      hold.wait();
    }
    return {};
  }
  base::Result<void> take_tokens() override {
    int index;
    std::shared_future<void> hold;
    {
      std::lock_guard l(s_.mu);
      index = s_.steps++;
      if (number_ == s_.hold_batch) {
        hold = s_.hold;
        s_.hold_batch = -1;
      }
    }
    if (hold.valid()) {
      s_.note(name() + " held");
      hold.wait();
    }
    std::this_thread::sleep_for(s_.step_delay);
    if (index == s_.fail_at_step) return base::fail("decoder exploded");
    // Free rows go to the queue, oldest first, as the engine's batch does.
    while (!queue_.empty() && rows_.size() < s_.rows) {
      rows_.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    for (Row& row : rows_) {
      TokenId token = row.tag * 100 + static_cast<TokenId>(row.made.size());
      row.made.push_back(token);
      events_.push_back({engine::BatchEvent::Token{row.id, engine::TokenChunk{std::nullopt, std::to_string(token), token}}});
      if (row.tag == 8 && row.made.size() == 2) {
        events_.push_back({engine::BatchEvent::Failed{row.id, base::Error(kJsonCut)}});
        row.made.resize(row.max);  // gone with the finished ones
      } else if (row.made.size() == row.max) {
        s_.note(name() + ": done " + std::to_string(row.tag));
        events_.push_back({engine::BatchEvent::Done{row.id, output_of(row.made)}});
      }
    }
    std::erase_if(rows_, [](const Row& r) { return r.made.size() >= r.max; });
    return {};
  }
  base::Result<bool> cancel(uint64_t request_id) override {
    auto is_it = [&](const Row& r) { return r.id == request_id; };
    if (auto queued = std::find_if(queue_.begin(), queue_.end(), is_it); queued != queue_.end()) {
      s_.note(name() + ": cancel " + std::to_string(queued->tag) + " waiting");
      queue_.erase(queued);
      return true;
    }
    auto row = std::find_if(rows_.begin(), rows_.end(), is_it);
    if (row == rows_.end()) return false;
    s_.note(name() + ": cancel " + std::to_string(row->tag));
    rows_.erase(row);
    return true;
  }
  std::vector<engine::BatchEvent> take_finished() override { return std::exchange(events_, {}); }
  bool is_idle() const override { return queue_.empty() && rows_.empty() && events_.empty(); }
  size_t waiting() const override { return queue_.size(); }

 private:
  struct Row {
    uint64_t id;
    TokenId tag;
    size_t max;
    std::vector<TokenId> made;
  };
  std::string name() const { return "batch " + std::to_string(number_); }
  Script& s_;
  int number_;
  uint64_t next_ = 0;
  std::deque<Row> queue_;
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
    if (const auto* text = std::get_if<engine::PromptText>(&r.prompt)) {
      for (TokenId token : {1u, 2u}) {
        if (auto sent = cb(engine::TokenChunk{std::nullopt, "", token}); !sent) return std::unexpected(sent.error());
      }
      s_.note("infill " + text->text);
      return output_of({1, 2});
    }
    TokenId tag = tag_of(r);
    if (tag == 9 && s_.hold_tag.valid()) s_.hold_tag.wait();
    std::vector<TokenId> made;
    for (size_t i = 0; i < r.options.max_new_tokens; ++i) {
      std::this_thread::sleep_for(s_.step_delay);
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
    if (script.batching) wait_for("batch 0 built");  // the probe, kept for the first burst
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
  // Waits until the model has noted `line` `times` times.
  void wait_for(const std::string& line, size_t times = 1) {
    for (int i = 0; i < 5000; ++i) {
      if (script.count(line) >= times) return;
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "never noted " << times << " times: " << line;
  }
  // The current batch's next step waits for `gate`.
  void hold_next_step(Gate& gate) {
    std::lock_guard l(script.mu);
    script.hold_batch = script.batches - 1;
    script.hold = gate.future;
  }
  ~Harness() {
    handle.reset();
    EXPECT_EQ(script.dropped.get_future().wait_for(10s), std::future_status::ready);
  }
};

// How long a call took.
template <class F>
std::chrono::milliseconds timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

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

TEST(EngineDriver, SnapshotsAndEmbeddingsAnswerBetweenTokensOfASingleGeneration) {
  Harness h(false);
  h.script.step_delay = 2ms;
  DriverHandle& handle = h.start();
  EventReceiver gen = h.submit({5}, 400);  // nearly a second
  testing::EventCollector reader(gen);
  h.submit({6}, 1);  // waits for the running generation
  std::this_thread::sleep_for(20ms);
  EXPECT_LT(timed([&] { EXPECT_TRUE(handle.resource_snapshot()); }), 500ms);
  EXPECT_LT(timed([&] { EXPECT_EQ(handle.embed({1, 2}, {}), std::vector<float>(2, 0.5f)); }), 500ms);
  EXPECT_FALSE(h.script.noted("generate 5"));  // still running
  std::vector<GenerationEvent> seen = reader.wait();
  EXPECT_EQ(seen.size(), 401u);
  h.wait_idle();
  // The other generation waited for the first, in arrival order.
  EXPECT_LT(h.script.position("generate 5"), h.script.position("generate 6"));
}

TEST(EngineDriver, PlainGenerationsJoinTheBatchWhateverWaitedBeforeThem) {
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
  std::vector<std::string> want = {"batch 0 built",      "embed",         "batch 0: submit 1",
                                   "batch 0: submit 2",  "batch 0: done 1", "batch 0: done 2"};
  EXPECT_EQ(h.script.lines(), want);
  EXPECT_TRUE(log.contains(base::log::Level::Info, "continuous batch driver enabled"));
}

TEST(EngineDriver, OtherRequestsAreServedBetweenBatchSteps) {
  Harness h(true);
  Gate gate;
  DriverHandle& handle = h.start();
  h.hold_next_step(gate);
  EventReceiver a = h.submit({1}, 30);
  testing::EventCollector reader(a);
  h.wait_for("batch 0 held");
  EventReceiver s = h.submit({4}, 3, 9);  // a session generation never joins the batch
  EventReceiver b = h.submit({2}, 2);
  auto session = std::async(std::launch::async, [&] { return handle.create_session(); });
  gate.open();
  EXPECT_EQ(transcript(drain(s)), "t400 t401 t402 done3");
  EXPECT_EQ(session.get(), uint64_t{7});
  EXPECT_EQ(transcript(drain(b)), "t200 t201 done2");
  std::string want_a;
  for (int i = 0; i < 30; ++i) want_a += "t" + std::to_string(100 + i) + " ";
  EXPECT_EQ(transcript(reader.wait()), want_a + "done30");
  // The session's answer came while the batch still ran.
  EXPECT_LT(h.script.position("session 9 4"), h.script.position("batch 0: done 1"));
  EXPECT_EQ(h.metrics->completion_tokens(), 35u);
  EXPECT_EQ(h.metrics->gauge(Gauge::BatchSizeCurrent), 0u);
}

TEST(EngineDriver, TokensAreHandedOutBeforeTheNextDecoderRun) {
  Harness h(true);
  Gate gate;
  h.start();
  {
    std::lock_guard l(h.script.mu);
    h.script.hold_decode = gate.future;
  }
  EventReceiver a = h.submit({1}, 3);
  // The first token comes while the decoder run that follows it is held.
  std::optional<GenerationEvent> first = a.recv_for(5s);
  h.wait_for("batch 0 decode held");
  gate.open();
  ASSERT_TRUE(first);
  std::vector<GenerationEvent> events{std::move(*first)};
  for (GenerationEvent& e : drain(a)) events.push_back(std::move(e));
  EXPECT_EQ(transcript(events), "t100 t101 t102 done3");
}

TEST(EngineDriver, ManagementRequestsAnswerWithinABoundWhileABatchRuns) {
  Harness h(true);
  h.script.step_delay = 2ms;
  DriverHandle& handle = h.start();
  // A client reading its stream until it leaves.
  std::atomic<bool> leave{false};
  std::thread client([&leave, events = h.submit({1}, 2000)]() mutable {  // about four seconds of steps
    while (!leave && events.recv()) {
    }
  });
  h.wait_for("batch 0: submit 1");
  const std::pair<const char*, std::function<void()>> asks[] = {
      {"snapshot", [&] { EXPECT_TRUE(handle.resource_snapshot()); }},
      {"create session", [&] { EXPECT_EQ(handle.create_session(), uint64_t{7}); }},
      {"session info", [&] { EXPECT_EQ(handle.session_info(7), size_t{3}); }},
      {"close session", [&] { EXPECT_TRUE(handle.close_session(7)); }},
      {"embed", [&] { EXPECT_TRUE(handle.embed({1}, {})); }},
      {"vram limit", [&] { EXPECT_TRUE(handle.set_vram_limit(scheduler::ResourceLimit{})); }},
  };
  for (const auto& [what, ask] : asks) EXPECT_LT(timed(ask), 500ms) << what;
  EXPECT_FALSE(h.script.noted("batch 0: done 1"));  // the batch still runs
  // The client goes: its row is freed at the next step.
  leave = true;
  client.join();
  h.wait_for("batch 0: cancel 1");
  h.wait_idle();
  EXPECT_FALSE(h.script.noted("batch 0: done 1"));
}

TEST(EngineDriver, ARowWhoseClientIsGoneIsFreed) {
  Harness h(true, 2);
  Gate gate;
  DriverHandle& handle = h.start();
  h.hold_next_step(gate);
  std::optional<EventReceiver> gone = h.submit({1}, 1000);
  h.wait_for("batch 0 held");
  EventReceiver other = h.submit({2}, 3);
  gone.reset();  // the client disconnects while its row waits
  gate.open();
  EXPECT_EQ(transcript(drain(other)), "t200 t201 t202 done3");
  h.wait_for("batch 0: cancel 1");
  h.wait_idle();
  EXPECT_EQ(handle.available_permits(), 2u);

  // A client that stops reading is given up once its channel stays full: the
  // 16 events it holds, no final event, and its row freed long before its end.
  EventReceiver unread = h.submit({3}, 1000);
  h.wait_for("batch 0: cancel 3");
  h.wait_idle();
  std::vector<GenerationEvent> seen = drain(unread);
  ASSERT_EQ(seen.size(), kEventChannelCapacity);
  for (const GenerationEvent& e : seen) EXPECT_TRUE(std::holds_alternative<event::Token>(e));
  EXPECT_EQ(h.metrics->completion_tokens(), 3u);  // only the finished request counts
  EXPECT_EQ(h.metrics->gauge(Gauge::BatchSizeCurrent), 0u);
  EXPECT_EQ(h.metrics->request_latency_count(), 3u);
}

TEST(EngineDriver, RequestsWaitingForARowCountAsWaiting) {
  // Two rows, four requests: two run, two wait in the batch's queue; one of
  // those leaves before it gets a row.
  Harness h(true);
  h.script.rows = 2;
  h.start();
  auto gauges = [&] {
    return std::pair{h.metrics->gauge(Gauge::RequestsWaiting), h.metrics->gauge(Gauge::BatchSizeCurrent)};
  };
  using Gauges = std::pair<uint64_t, uint64_t>;
  auto hold_decode = [&](Gate& gate) {
    std::lock_guard l(h.script.mu);
    h.script.hold_decode = gate.future;
  };
  Gate first, first_decode, second, second_decode;
  h.hold_next_step(first);
  EventReceiver a = h.submit({1}, 30);
  testing::EventCollector read_a(a);
  h.wait_for("batch 0 held");
  // In the batch's queue, and still in the channel: all waiting, none running.
  EventReceiver b = h.submit({2}, 30);
  testing::EventCollector read_b(b);
  EventReceiver c = h.submit({3}, 30);
  testing::EventCollector read_c(c);
  std::optional<EventReceiver> d = h.submit({4}, 30);
  EXPECT_EQ(gauges(), (Gauges{4, 0}));
  d.reset();  // d's client leaves before d gets a row
  hold_decode(first_decode);
  first.open();
  h.wait_for("batch 0 decode held");
  EXPECT_EQ(gauges(), (Gauges{3, 1}));  // a took a row
  // b, c and d join the queue, d is cancelled there, and the next step gives
  // b the second row.
  h.hold_next_step(second);
  first_decode.open();
  h.wait_for("batch 0 held", 2);
  EXPECT_TRUE(h.script.noted("batch 0: cancel 4 waiting"));
  EXPECT_EQ(gauges(), (Gauges{2, 1}));
  hold_decode(second_decode);
  second.open();
  h.wait_for("batch 0 decode held", 2);
  EXPECT_EQ(gauges(), (Gauges{1, 2}));  // a and b run, c waits
  second_decode.open();
  EXPECT_EQ(read_a.wait().size(), 31u);
  EXPECT_EQ(read_b.wait().size(), 31u);
  EXPECT_EQ(read_c.wait().size(), 31u);
  h.wait_idle();
  EXPECT_EQ(gauges(), (Gauges{0, 0}));
  EXPECT_EQ(h.metrics->request_latency_count(), 4u);
}

TEST(EngineDriver, BatchFailuresEndOnlyTheRequestsTheyConcern) {
  Harness h(true);
  h.start();
  // A request that fails on its own ends alone; its neighbour goes on.
  Gate gate;
  h.hold_next_step(gate);
  EventReceiver cut = h.submit({8}, 5);
  h.wait_for("batch 0 held");
  EventReceiver beside = h.submit({2}, 4);
  EventReceiver empty = h.submit({}, 2);
  EventReceiver at_once = h.submit({0}, 2);
  gate.open();
  EXPECT_EQ(transcript(drain(cut)), "t800 t801 error: " + kJsonCut);
  EXPECT_EQ(transcript(drain(beside)), "t200 t201 t202 t203 done4");
  EXPECT_EQ(transcript(drain(empty)), "error: prompt must contain at least one token");
  EXPECT_EQ(transcript(drain(at_once)), "done0");  // finished at submission

  // A failed step fails every request of the batch, which is dropped.
  Gate second;
  h.hold_next_step(second);
  {
    std::lock_guard l(h.script.mu);
    h.script.fail_at_step = h.script.steps + 1;  // the step after the held one
    h.script.setup_failures = 1;
  }
  EventReceiver a = h.submit({2}, 5);
  h.wait_for("batch 0 held", 2);
  EventReceiver b = h.submit({3}, 5);
  second.open();
  const std::string failed = "error: continuous batch generation failed: decoder exploded";
  EXPECT_EQ(transcript(drain(a)), "t200 " + failed);
  EXPECT_EQ(transcript(drain(b)), failed);
  h.wait_for("batch 0 dropped");
  // The next plain generation needs a new batch; when that fails, only it fails.
  EventReceiver refused = h.submit({1}, 2);
  EXPECT_EQ(transcript(drain(refused)), "error: continuous batch setup failed: no rows left");
  EventReceiver after = h.submit({4}, 1);
  EXPECT_EQ(transcript(drain(after)), "t400 done1");
  h.wait_for("batch 1 built");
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
