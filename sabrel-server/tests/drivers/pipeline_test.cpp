// The pipeline driver loop over a scripted pipeline: the refused kinds, the
// media route with its injected tensors and presence keys, injection
// failures, a client that stops reading, and the driver's end.
#include "sabrel-server/drivers/pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "sabrel-server/tests/atomic_driver_metrics.h"
#include "sabrel-server/tests/drivers/event_transcript.h"

namespace sabrel::server {
namespace {

using namespace std::chrono_literals;
using engine::TokenId;
using testing::drain;
using testing::transcript;

// What the scripted pipeline saw.
struct Script {
  // Guards runs and callback_error, which the driver thread writes while the test thread reads
  // them.
  std::mutex mu;
  // One entry per generate call, in call order. Each name ends in a comma, so empty lists read
  // "inputs= keys=".
  std::vector<std::string> runs;  // "prompt=<first token> inputs=<names> keys=<keys>"
  std::string callback_error;
  // Set by the pipeline's destructor; Harness waits on it to see the driver release the pipeline.
  std::promise<void> dropped;
  std::promise<void> gate;  // the generation of tag 9 waits until it opens
  // Shared so that the driver thread can wait on it while the test keeps the promise. Holding tag
  // 9 keeps later submissions queued until the test has acted on them.
  std::shared_future<void> gate_future = gate.get_future().share();
};

// Generates tag*100, tag*100+1, ... for a prompt whose first token is the
// tag; presents "image" for every input endpoint that begins with "vision.".
class FakePipeline final : public DriverPipeline {
 public:
  // Keeps a reference, so Script must outlive the pipeline; Harness waits for dropped in its
  // destructor before script goes away.
  explicit FakePipeline(Script& s) : s_(s) {}
  ~FakePipeline() override { s_.dropped.set_value(); }

  // A set, so several vision endpoints still give the single key "image".
  pipeline::PresenceKeys presence_keys_for(const pipeline::RoutedTensors& inputs) const override {
    pipeline::PresenceKeys keys;
    for (const auto& [name, tensor] : inputs) {
      if (name.starts_with("vision.")) keys.insert("image");
    }
    return keys;
  }

  // The prompt's first token picks the behaviour: 13 fails, 9 waits for the gate, 11 synthesizes,
  // and any other tag streams max_new_tokens tokens. For example, tag 5 with 3 gives 500, 501,
  // 502.
  base::Result<engine::GenerationOutput> generate(pipeline::PipelineRequest request,
                                                  const engine::TokenCallback& callback) override {
    const TokenId tag = std::get<engine::PromptTokens>(request.request.prompt).ids.at(0);
    std::string seen = "prompt=" + std::to_string(tag) + " inputs=";
    std::vector<std::string> names;
    for (const auto& [name, tensor] : request.named_inputs) names.push_back(name);
    // Sorted so that the run string does not depend on the map's iteration order.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) seen += n + ",";
    seen += " keys=";
    for (const std::string& k : request.presence_keys) seen += k + ",";
    {
      std::lock_guard l(s_.mu);
      s_.runs.push_back(seen);
    }
    // Fails after its run is recorded, so a failing request still counts in runs().
    if (tag == 13) return base::fail("pipeline decoder exploded");
    if (tag == 9) s_.gate_future.wait();
    if (tag == 11) return synthesize(request);
    engine::GenerationOutput out;
    for (size_t i = 0; i < request.request.options.max_new_tokens; ++i) {
      const TokenId token = tag * 100 + static_cast<TokenId>(i);
      out.tokens.push_back(token);
      // A failed send ends the generation. i + 1 counts the refused token, so 17 means 16 were
      // accepted.
      if (auto sent = callback(engine::TokenChunk{std::nullopt, std::to_string(token), token}); !sent) {
        std::lock_guard l(s_.mu);
        s_.callback_error = sent.error().to_string() + " after " + std::to_string(i + 1);
        return std::unexpected(sent.error());
      }
    }
    return out;
  }

 private:
  // As a nested synthesis: frames streamed to nobody, each asked for first.
  base::Result<engine::GenerationOutput> synthesize(const pipeline::PipelineRequest& request) {
    engine::GenerationOutput out;
    for (size_t frame = 0; frame < request.request.options.max_new_tokens; ++frame) {
      if (auto go_on = request.before_frame(); !go_on) {
        std::lock_guard l(s_.mu);
        s_.callback_error = go_on.error().to_string() + " after " + std::to_string(frame) + " frames";
        return std::unexpected(go_on.error());
      }
      out.tokens.push_back(static_cast<TokenId>(frame));
    }
    return out;
  }

  Script& s_;
};

// The single prompt token is the tag that FakePipeline keys its behaviour on.
engine::GenerateRequest request(TokenId tag, size_t max_new_tokens) {
  engine::GenerateRequest r{engine::PromptTokens{{tag}}, {}};
  r.options.max_new_tokens = max_new_tokens;
  return r;
}

// Six floats with produced shape [1, 6] against declared [-1, 6]. The summary indexes default to
// one image at 0; an empty list means no images.
PipelineInputs pixels(std::string endpoint, std::vector<size_t> summary_indexes = {0}) {
  PipelineInputs in;
  in.tensors.push_back(preprocess::MediaTensor{std::move(endpoint), std::vector<float>(6, 0.5f), {1, 6}, {-1, 6},
                                               ort::ElementType::Float32});
  for (size_t i : summary_indexes) {
    preprocess::ImageExpansionSummary s;
    s.index = i;
    in.summaries.push_back(s);
  }
  return in;
}

// handle is optional so the destructor can drop it before checking that the driver released the
// pipeline.
struct Harness {
  Script script;
  std::shared_ptr<testing::AtomicDriverMetrics> metrics = std::make_shared<testing::AtomicDriverMetrics>();
  std::optional<DriverHandle> handle;

  explicit Harness(size_t capacity = 4) {
    auto spawned = spawn_pipeline_driver(std::make_unique<FakePipeline>(script), capacity, metrics);
    EXPECT_TRUE(spawned);
    handle.emplace(std::move(*spawned));
  }
  // Drains to the channel's end, so it returns only once the generation has finished.
  std::string media(engine::GenerateRequest r, std::optional<PipelineInputs> inputs) {
    auto events = handle->submit_with_media(std::move(r), std::move(inputs));
    EXPECT_TRUE(events);
    return events ? transcript(drain(*events)) : "<refused>";
  }
  std::vector<std::string> runs() {
    std::lock_guard l(script.mu);
    return script.runs;
  }
  // Dropping the last handle ends the driver loop, which destroys the pipeline and sets dropped;
  // 10s bounds the wait.
  ~Harness() {
    handle.reset();
    EXPECT_EQ(script.dropped.get_future().wait_for(10s), std::future_status::ready);
  }
};

// Reply kinds are answered with an error. Plain and infill generations are accepted, but their
// channel carries a single error event. Capacity defaults to 4.
TEST(PipelineDriver, RefusesEveryKindButTheMediaRoute) {
  Harness h;
  DriverHandle& d = *h.handle;
  EXPECT_EQ(d.create_session().error().to_string(), "sessions are not supported by pipeline models");
  EXPECT_EQ(d.close_session(1).error().to_string(), "sessions are not supported by pipeline models");
  EXPECT_EQ(d.session_info(1).error().to_string(), "sessions are not supported by pipeline models");
  EXPECT_EQ(d.embed({1, 2}, {}).error().to_string(), "embeddings are not supported by pipeline models");
  EXPECT_EQ(d.resource_snapshot().error().to_string(), "resource governor is not available for pipeline models");
  EXPECT_EQ(d.set_vram_limit({}).error().to_string(), "resource governor is not available for pipeline models");

  auto plain = d.submit(std::nullopt, request(1, 3));
  ASSERT_TRUE(plain);
  EXPECT_EQ(transcript(drain(*plain)), "error: invalid generation route for pipeline model");
  auto infill = d.submit_infill("pre", "suf", engine::FimTokens{"<P>", "<M>", "<S>", false}, {});
  ASSERT_TRUE(infill);
  EXPECT_EQ(transcript(drain(*infill)), "error: invalid generation route for pipeline model");
  // Refused without starting: no latency recorded, nothing left waiting or running, permits back.
  EXPECT_EQ(h.metrics->request_latency_count(), 0u);
  EXPECT_EQ(h.metrics->gauge(Gauge::RequestsWaiting), 0u);
  EXPECT_EQ(h.metrics->gauge(Gauge::BatchSizeCurrent), 0u);
  EXPECT_EQ(d.available_permits(), 4u);
  EXPECT_TRUE(h.runs().empty());
}

// Completion tokens add up to 3 + 1 + 1 = 5, and each of the three runs records one first-token
// time.
TEST(PipelineDriver, InjectsTheMediaAndPresentsTheirKeys) {
  Harness h;
  EXPECT_EQ(h.media(request(5, 3), pixels("vision.pixel_values")), "t500 t501 t502 done3");
  EXPECT_EQ(h.media(request(6, 1), std::nullopt), "t600 done1");  // the prompt alone
  // An endpoint outside "vision." is injected but gives no presence key. Having no summaries is
  // accepted when there are no images.
  EXPECT_EQ(h.media(request(7, 1), pixels("encoder.input_features", {})), "t700 done1");
  EXPECT_EQ(h.runs(), (std::vector<std::string>{"prompt=5 inputs=vision.pixel_values, keys=image,",
                                                "prompt=6 inputs= keys=", "prompt=7 inputs=encoder.input_features, keys="}));
  EXPECT_EQ(h.metrics->request_latency_count(), 3u);
  EXPECT_EQ(h.metrics->time_to_first_token_count(), 3u);
  EXPECT_EQ(h.metrics->completion_tokens(), 5u);
  EXPECT_EQ(h.metrics->gauge(Gauge::RequestsWaiting), 0u);
  EXPECT_EQ(h.metrics->gauge(Gauge::BatchSizeCurrent), 0u);

  // An injection failure ends that request alone, with the outermost message, before the pipeline runs.
  EXPECT_EQ(h.media(request(8, 1), pixels("vision.pixel_values", {1})),
            "error: What: pipeline image admission ordering is inconsistent. Why: prompt image 0 carries expansion "
            "summary index 1. How: preserve image content parts, tensor packing, and summaries in prompt order.");
  PipelineInputs wrong = pixels("vision.pixel_values");
  // Sets the produced shape to [1, 7]. The error names the mismatch against the declared [-1, 6],
  // even though the data length is also off.
  std::get<preprocess::MediaTensor>(wrong.tensors[0]).shape = {1, 7};
  EXPECT_EQ(h.media(request(8, 1), std::move(wrong)),
            "error: What: pipeline endpoint 'vision.pixel_values' could not be injected. Why: expected dtype Float32 "
            "shape [-1, 6], got dtype Float32 shape [1, 7]. How: correct the typed preprocessing output and its "
            "endpoint binding.");
  EXPECT_EQ(h.media(request(13, 1), std::nullopt), "error: pipeline decoder exploded");
  // Three successes plus tag 13; the two injection failures never ran.
  EXPECT_EQ(h.runs().size(), 4u);
  // Six is every media request here: three successes, two injection failures and tag 13. The
  // refused routes of the test above record none.
  EXPECT_EQ(h.metrics->request_latency_count(), 6u);  // started, then released
  EXPECT_EQ(h.metrics->gauge(Gauge::BatchSizeCurrent), 0u);
  EXPECT_EQ(h.handle->available_permits(), 4u);
}

// Tag 9 holds the driver, so the tag 2 request waits while its client drops the receiver. It still
// runs, and its first send fails as closed (after 1). Tag 3 then runs after it, which shows the
// driver goes on and that tag 2 has finished before callback_error is read.
TEST(PipelineDriver, EndsAGenerationWhoseClientStopsReading) {
  Harness h;
  auto busy = h.handle->submit_with_media(request(9, 1), std::nullopt);
  ASSERT_TRUE(busy);
  {
    auto events = h.handle->submit_with_media(request(2, 100), std::nullopt);
    ASSERT_TRUE(events);
  }  // the client is gone before its generation starts
  h.script.gate.set_value();
  EXPECT_EQ(transcript(drain(*busy)), "t900 done1");
  auto next = h.handle->submit_with_media(request(3, 1), std::nullopt);
  ASSERT_TRUE(next);
  EXPECT_EQ(transcript(drain(*next)), "t300 done1");
  {
    std::lock_guard l(h.script.mu);
    EXPECT_EQ(h.script.callback_error, "stream receiver closed: channel closed after 1");
  }
  // A client that reads nothing sees at most 16 events; the generation ends early.
  auto unread = h.handle->submit_with_media(request(4, 100), std::nullopt);
  ASSERT_TRUE(unread);
  // Waits up to about 5 s for the permit to come back, which means the request ended. Draining
  // earlier would free room and let more tokens through.
  for (int i = 0; i < 5000 && h.handle->available_permits() != 4; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(h.handle->available_permits(), 4u);
  EXPECT_EQ(drain(*unread).size(), 16u);
  std::lock_guard l(h.script.mu);
  EXPECT_EQ(h.script.callback_error, "stream receiver closed: channel full after 17");
}

// A synthesis reports through before_frame instead of tokens. With a reading client all three
// frames run, while a client dropped during the tag 9 hold stops the synthesis before frame 0 of
// 100000.
TEST(PipelineDriver, ASynthesisStopsBeforeItsNextFrameOnceItsClientIsGone) {
  Harness h;
  EXPECT_EQ(h.media(request(11, 3), std::nullopt), "done3");  // its client waits: every frame
  auto busy = h.handle->submit_with_media(request(9, 1), std::nullopt);
  ASSERT_TRUE(busy);
  {
    auto events = h.handle->submit_with_media(request(11, 100000), std::nullopt);
    ASSERT_TRUE(events);
  }  // the client is gone before the synthesis starts
  h.script.gate.set_value();
  EXPECT_EQ(transcript(drain(*busy)), "t900 done1");
  for (int i = 0; i < 5000 && h.handle->available_permits() != 4; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(h.handle->available_permits(), 4u);
  std::lock_guard l(h.script.mu);
  EXPECT_EQ(h.script.callback_error, "stream receiver closed: channel closed after 0 frames");
}

TEST(PipelineDriver, RunsOnAThreadOfItsOwnName) {
  Harness h;
  ASSERT_FALSE(h.handle->create_session());  // answered: the thread is running
  bool found = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    found = found || name == "sabrel-pipeline";
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace sabrel::server
