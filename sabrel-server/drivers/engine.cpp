#include "sabrel-server/drivers/engine.h"

#include <chrono>
#include <pthread.h>

#include <deque>
#include <exception>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "lib/base/log.h"

namespace sabrel::server {
namespace {

constexpr std::string_view kTarget = "sabrel_server::driver";
constexpr std::string_view kReceiverClosed = "stream receiver closed";

// How long the driver waits for a free place in a request's event channel
// before it gives the reader up. Not waiting at all lost healthy requests: a
// reader thread that was merely not scheduled for a few milliseconds falls 16
// events behind a fast model. A reader that is really gone or stalled still
// costs the driver this much once, then is detached.
constexpr std::chrono::milliseconds kOfferPatience{200};

// Offers one event, waiting a bounded time; false when it was not delivered.
bool offer(EventSender& events, GenerationEvent event) {
  return events.send_for(std::move(event), kOfferPatience).has_value();
}

// The outermost message, which is what a client is shown.
std::string display(const base::Error& error) { return error.message(); }

template <class T>
void reply(ReplySender<T>& to, base::Result<T> value) {
  (void)to.send(std::move(value));  // an asker that is gone loses the answer
}

// One running generation: its client's channel, its permit and its timer.
// Released when destroyed: the timer's latency (and the running gauge), the
// permit, then the channel, so that a client that sees its stream end sees
// the generation's accounting done.
class ActiveRequest {
 public:
  ActiveRequest(EventSender events, http::Permit permit, DriverMetrics& metrics)
      : events_(std::move(events)), permit_(std::move(permit)), timer_(metrics) {}
  ActiveRequest(ActiveRequest&& o) noexcept
      : events_(std::move(o.events_)), permit_(std::move(o.permit_)), timer_(o.timer_),
        live_(std::exchange(o.live_, false)) {}
  ActiveRequest& operator=(ActiveRequest&&) = delete;
  ~ActiveRequest() {
    if (!live_) return;
    timer_.observe_request_latency();
    permit_.reset();
    events_.reset();
  }
  EventSender& events() { return *events_; }
  RequestTimer& timer() { return timer_; }

 private:
  std::optional<EventSender> events_;
  std::optional<http::Permit> permit_;
  RequestTimer timer_;
  bool live_ = true;
};

using RequestMap = std::unordered_map<uint64_t, ActiveRequest>;

bool is_plain_generation(const DriverRequest& r) {
  const auto* g = std::get_if<request::Generate>(&r);
  return g && !g->session;
}

class EngineDriver {
 public:
  EngineDriver(DriverEngine& engine, RequestReceiver& requests, uint64_t max_batch, DriverMetrics& metrics)
      : engine_(engine), requests_(requests), max_batch_(max_batch), metrics_(metrics) {}

  void run() {
    if (auto probe = engine_.continuous_batch(max_batch_); probe) {
      probe->reset();
      base::log::info(kTarget, "continuous batch driver enabled", {{"max_batch", max_batch_}});
      run_batching();
    } else {
      base::log::info(kTarget, "continuous batch driver disabled; using per-request engine path");
      run_per_request();
    }
  }

 private:
  void run_per_request() {
    while (std::optional<DriverRequest> next = requests_.recv()) handle_unbatched(std::move(*next));
  }

  void run_batching() {
    std::deque<DriverRequest> backlog;
    for (;;) {
      drain_into(backlog);
      std::optional<DriverRequest> next;
      if (!backlog.empty()) {
        next.emplace(std::move(backlog.front()));
        backlog.pop_front();
      } else {
        next = requests_.recv();
        if (!next) break;
      }
      if (is_plain_generation(*next)) {
        run_burst(std::get<request::Generate>(std::move(*next)), backlog);
      } else {
        handle_unbatched(std::move(*next));
      }
    }
  }

  void drain_into(std::deque<DriverRequest>& backlog) {
    while (auto value = requests_.try_recv()) backlog.push_back(std::move(*value));
  }

  // --- bursts ---

  void run_burst(request::Generate first, std::deque<DriverRequest>& backlog) {
    auto built = engine_.continuous_batch(max_batch_);
    if (!built) {
      metrics_.lower(Gauge::RequestsWaiting);
      offer(first.events, event::Error{"continuous batch setup failed: " + display(built.error())});
      return;  // the request, its permit and its channel are dropped here
    }
    DriverBatch& batch = **built;
    RequestMap active;
    RequestMap detached;
    admit_to_batch(batch, active, detached, std::move(first));
    for (;;) {
      while (auto value = requests_.try_recv()) {
        if (is_plain_generation(*value)) {
          admit_to_batch(batch, active, detached, std::get<request::Generate>(std::move(*value)));
        } else {
          backlog.push_back(std::move(*value));
        }
      }
      if (auto stepped = batch.step(); !stepped) {
        const std::string text = "continuous batch generation failed: " + display(stepped.error());
        for (auto& [id, entry] : active) offer(entry.events(), event::Error{text});
        active.clear();
        break;
      }
      deliver_batch_events(batch.take_finished(), active, detached);
      if (batch.is_idle()) break;
    }
  }

  void admit_to_batch(DriverBatch& batch, RequestMap& active, RequestMap& detached, request::Generate g) {
    auto id = batch.submit(std::move(*g.request));
    metrics_.lower(Gauge::RequestsWaiting);
    if (!id) {
      offer(g.events, event::Error{display(id.error())});
      return;
    }
    metrics_.raise(Gauge::BatchSizeCurrent);
    active.erase(*id);
    active.emplace(*id, ActiveRequest(std::move(g.events), std::move(g.permit), metrics_));
    deliver_batch_events(batch.take_finished(), active, detached);
  }

  void deliver_batch_events(std::vector<engine::BatchEvent> events, RequestMap& active, RequestMap& detached) {
    for (engine::BatchEvent& e : events) {
      if (auto* token = std::get_if<engine::BatchEvent::Token>(&e.event)) {
        auto it = active.find(token->request_id);
        if (it == active.end()) continue;
        it->second.timer().observe_first_token();
        if (!offer(it->second.events(), event::Token{std::move(token->chunk)})) {
          detached.emplace(token->request_id, std::move(it->second));
          active.erase(it);
        }
        continue;
      }
      auto& done = std::get<engine::BatchEvent::Done>(e.event);
      engine::GenerationOutput& output = done.output;
      if (auto it = active.find(done.request_id); it != active.end()) {
        it->second.timer().finish(output.tokens.size(), output.reused_prefix_tokens);
        offer(it->second.events(), event::Done{std::move(output)});
        active.erase(it);
      } else if (auto d = detached.find(done.request_id); d != detached.end()) {
        d->second.timer().finish(output.tokens.size(), output.reused_prefix_tokens);
        detached.erase(d);
      }
    }
  }

  // --- one request at a time ---

  void handle_unbatched(DriverRequest next) {
    std::visit([this](auto& r) { serve(r); }, next);
  }

  void serve(request::CreateSession& r) { reply(r.reply, engine_.create_session()); }
  void serve(request::CloseSession& r) { reply(r.reply, engine_.close_session(r.session)); }
  void serve(request::SessionInfo& r) { reply(r.reply, engine_.session_token_count(r.session)); }
  void serve(request::Embed& r) { reply(r.reply, engine_.embed(r.tokens, r.options)); }
  void serve(request::ResourceSnapshot& r) { reply(r.reply, engine_.resource_snapshot()); }

  void serve(request::SetVramLimit& r) {
    if (auto changed = engine_.set_vram_limit(r.limit); !changed) {
      reply<VramLimitResult>(r.reply, VramLimitResult(std::unexpected(std::move(changed.error()))));
      return;
    }
    auto snapshot = engine_.resource_snapshot();
    if (!snapshot) {
      reply<VramLimitResult>(r.reply, std::unexpected(std::move(snapshot.error())));
      return;
    }
    reply<VramLimitResult>(r.reply, VramLimitResult(std::move(*snapshot)));
  }

  void serve(request::GenerateWithMedia& r) {
    metrics_.lower(Gauge::RequestsWaiting);
    offer(r.events, event::Error{"invalid pipeline generation route for single model"});
  }

  void serve(request::Generate& r) {
    ActiveRequest running = start(r.events, r.permit);
    engine::TokenCallback callback = token_callback(running);
    base::Result<engine::GenerationOutput> result =
        r.session ? engine_.generate_in_session(*r.session, std::move(*r.request), callback)
                  : engine_.generate_stream(std::move(*r.request), callback);
    finish(running, std::move(result));
  }

  void serve(request::InfillGenerate& r) {
    ActiveRequest running = start(r.events, r.permit);
    engine::GenerateOptions options = engine_.add_fim_stop_tokens(r.fim, std::move(*r.options));
    engine::GenerateRequest infill{engine::PromptText{r.fim.format_prompt(r.prefix, r.suffix)}, std::move(options)};
    finish(running, engine_.generate(std::move(infill)));
  }

  ActiveRequest start(EventSender& events, http::Permit& permit) {
    metrics_.lower(Gauge::RequestsWaiting);
    metrics_.raise(Gauge::BatchSizeCurrent);
    return ActiveRequest(std::move(events), std::move(permit), metrics_);
  }

  static engine::TokenCallback token_callback(ActiveRequest& running) {
    return [&running](engine::TokenChunk chunk) -> base::Result<void> {
      running.timer().observe_first_token();
      auto sent = running.events().send_for(event::Token{std::move(chunk)}, kOfferPatience);
      if (sent) return {};
      const char* why = sent.error() == http::TrySendError::Full ? "channel full" : "channel closed";
      return std::unexpected(base::Error(why).context(std::string(kReceiverClosed)));
    };
  }

  void finish(ActiveRequest& running, base::Result<engine::GenerationOutput> result) {
    if (result) {
      running.timer().finish(result->tokens.size(), result->reused_prefix_tokens);
      offer(running.events(), event::Done{std::move(*result)});
    } else {
      offer(running.events(), event::Error{display(result.error())});
    }
  }

  DriverEngine& engine_;
  RequestReceiver& requests_;
  uint64_t max_batch_;
  DriverMetrics& metrics_;
};

// A batch of the engine as the driver sees it; the engine outlives it.
class EngineBatch final : public DriverBatch {
 public:
  explicit EngineBatch(engine::ContinuousBatch batch) : batch_(std::move(batch)) {}
  base::Result<uint64_t> submit(engine::GenerateRequest request) override { return batch_.submit(std::move(request)); }
  base::Result<void> step() override { return batch_.step(); }
  std::vector<engine::BatchEvent> take_finished() override { return batch_.take_finished(); }
  bool is_idle() const override { return batch_.is_idle(); }

 private:
  engine::ContinuousBatch batch_;
};

// The engine as the driver sees it.
class EngineTarget final : public DriverEngine {
 public:
  explicit EngineTarget(engine::Engine engine) : engine_(std::move(engine)) {}

  base::Result<std::unique_ptr<DriverBatch>> continuous_batch(uint64_t max_batch) override {
    auto batch = engine_.continuous_batch(max_batch);
    if (!batch) return std::unexpected(std::move(batch.error()));
    return std::make_unique<EngineBatch>(std::move(*batch));
  }
  base::Result<uint64_t> create_session() override { return engine_.create_session(); }
  base::Result<void> close_session(uint64_t session) override { return engine_.close_session(session); }
  base::Result<size_t> session_token_count(uint64_t session) override { return engine_.session_token_count(session); }
  base::Result<engine::GenerationOutput> generate_stream(engine::GenerateRequest request,
                                                         const engine::TokenCallback& callback) override {
    return engine_.generate_stream(std::move(request), callback);
  }
  base::Result<engine::GenerationOutput> generate_in_session(uint64_t session, engine::GenerateRequest request,
                                                             const engine::TokenCallback& callback) override {
    return engine_.generate_in_session(session, std::move(request), callback);
  }
  base::Result<engine::GenerationOutput> generate(engine::GenerateRequest request) override {
    return engine_.generate(std::move(request));
  }
  base::Result<std::vector<float>> embed(std::span<const engine::TokenId> tokens,
                                         const engine::EmbeddingOptions& options) override {
    return engine_.embed(tokens, options);
  }
  base::Result<scheduler::GovernorSnapshot> resource_snapshot() override { return engine_.resource_snapshot(); }
  std::expected<void, engine::SetVramLimitError> set_vram_limit(scheduler::ResourceLimit limit) override {
    auto changed = engine_.set_vram_limit(limit);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return {};
  }
  engine::GenerateOptions add_fim_stop_tokens(const engine::FimTokens& fim,
                                              engine::GenerateOptions options) override {
    return engine_.add_fim_stop_tokens(fim, std::move(options));
  }

 private:
  engine::Engine engine_;
};

}  // namespace

std::unique_ptr<DriverEngine> wrap_engine(engine::Engine engine) {
  return std::make_unique<EngineTarget>(std::move(engine));
}

void run_driver(DriverEngine& engine, RequestReceiver requests, uint64_t max_batch, DriverMetrics& metrics) {
  EngineDriver(engine, requests, max_batch, metrics).run();
}

base::Result<DriverHandle> spawn_batch_driver(std::unique_ptr<DriverEngine> engine, uint64_t max_batch,
                                              size_t capacity, std::shared_ptr<DriverMetrics> metrics) {
  DriverChannels channels = make_driver_channels(capacity, std::move(metrics));
  std::shared_ptr<DriverMetrics> thread_metrics = channels.handle.metrics();
  try {
    std::thread thread([engine = std::move(engine), requests = std::move(channels.receiver), max_batch,
                        thread_metrics]() mutable {
      // Linux keeps 15 bytes of a thread's name: "sabrel-batch-dr".
      ::pthread_setname_np(::pthread_self(), "sabrel-batch-dr");
      try {
        run_driver(*engine, std::move(requests), max_batch, *thread_metrics);
      } catch (const std::exception& e) {
        // The receiver is gone with the unwound loop: every later send fails.
        base::log::error(kTarget, "engine driver failed", {{"error", e.what()}});
      }
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(base::Error(base::os_error_text(e.code())).context("failed to spawn sabrel engine driver"));
  }
  return std::move(channels.handle);
}

base::Result<DriverHandle> spawn_batch_driver(engine::Engine engine, uint64_t max_batch, size_t capacity,
                                              std::shared_ptr<DriverMetrics> metrics) {
  return spawn_batch_driver(wrap_engine(std::move(engine)), max_batch, capacity, std::move(metrics));
}

}  // namespace sabrel::server
