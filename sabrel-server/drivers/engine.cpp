#include "sabrel-server/drivers/engine.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>

#include "lib/base/log.h"
#include "sabrel-server/drivers/driver_thread.h"

namespace sabrel::server {
namespace {

constexpr std::string_view kTarget = "sabrel_server::driver";
// The outermost message, which is what a client is shown.
std::string display(const base::Error& error) { return error.message(); }

using RequestMap = std::unordered_map<uint64_t, ActiveRequest>;

bool is_plain_generation(const DriverRequest& r) {
  const auto* g = std::get_if<request::Generate>(&r);
  return g && !g->session;
}

// Kinds that are answered as soon as the driver sees them, even between two
// tokens of a single generation: monitoring must not wait for generations,
// and neither touches the engine's sessions or its admission.
bool is_served_at_once(const DriverRequest& r) {
  return std::holds_alternative<request::ResourceSnapshot>(r) || std::holds_alternative<request::Embed>(r);
}

class EngineDriver {
 public:
  EngineDriver(DriverEngine& engine, RequestReceiver& requests, uint64_t max_batch, DriverMetrics& metrics)
      : engine_(engine), requests_(requests), max_batch_(max_batch), metrics_(metrics) {}

  void run() {
    if (auto probe = engine_.continuous_batch(max_batch_); probe) {
      // The probe's batch serves the first burst; a batch is kept between
      // bursts rather than built (and its KV allocated) again for each.
      batch_ = std::move(*probe);
      batching_ = true;
      base::log::info(kTarget, "continuous batch driver enabled", {{"max_batch", max_batch_}});
    } else {
      base::log::info(kTarget, "continuous batch driver disabled; using per-request engine path");
    }
    for (;;) {
      if (backlog_.empty() && active_.empty() && (!batch_ || batch_->is_idle())) {
        std::optional<DriverRequest> next = requests_.recv();
        if (!next) break;
        route(std::move(*next));
      }
      pump();
      serve_backlog();
      step_batch();
    }
  }

 private:
  // Takes every request already in the channel, without waiting: plain
  // generations join the batch, the kinds served at once are answered, and
  // everything else waits in the backlog in arrival order.
  void pump() {
    while (auto value = requests_.try_recv()) route(std::move(*value));
  }

  void route(DriverRequest next) {
    if (batching_ && is_plain_generation(next)) {
      admit_to_batch(std::get<request::Generate>(std::move(next)));
    } else if (is_served_at_once(next)) {
      handle(next);
    } else {
      backlog_.push_back(std::move(next));
    }
  }

  // Serves what waited when the call began; a generation among them lets the
  // batch go on between its tokens.
  void serve_backlog() {
    for (size_t n = backlog_.size(); n > 0 && !backlog_.empty(); --n) {
      DriverRequest next = std::move(backlog_.front());
      backlog_.pop_front();
      handle(next);
    }
  }

  // What the driver does between two tokens of a single generation.
  void between_tokens() {
    pump();
    step_batch();
  }

  // --- the continuous batch ---

  void admit_to_batch(request::Generate g) {
    if (!batch_) {
      auto built = engine_.continuous_batch(max_batch_);
      if (!built) {
        metrics_.lower(Gauge::RequestsWaiting);
        offer(g.events, event::Error{"continuous batch setup failed: " + display(built.error())});
        return;  // the request, its permit and its channel are dropped here
      }
      batch_ = std::move(*built);
    }
    const size_t queued_before = batch_->waiting();
    auto id = batch_->submit(std::move(*g.request));
    if (!id) {
      metrics_.lower(Gauge::RequestsWaiting);
      offer(g.events, event::Error{display(id.error())});
      return;
    }
    // Counted as waiting until it takes a row (one that finished at
    // submission never does).
    active_.erase(*id);
    active_.emplace(*id, ActiveRequest::queued(std::move(g.events), std::move(g.permit), metrics_));
    if (batch_->waiting() > queued_before) queued_.push_back(*id);
    deliver_batch_events(batch_->take_finished());
  }

  // The batch gives rows to its queue oldest first: the requests it no
  // longer holds there took one (or failed taking one, and have ended).
  void seat_admitted() {
    while (queued_.size() > batch_->waiting()) {
      const uint64_t id = queued_.front();
      queued_.pop_front();
      if (auto it = active_.find(id); it != active_.end()) it->second.take_row();
    }
  }

  // Frees the place of a request whose client is gone; false when the
  // batch failed doing so (and was failed with it).
  bool cancel_in_batch(uint64_t id) {
    if (auto cancelled = batch_->cancel(id); !cancelled) {
      active_.erase(id);
      fail_batch(cancelled.error());
      return false;
    }
    if (auto it = std::find(queued_.begin(), queued_.end(), id); it != queued_.end()) queued_.erase(it);
    return true;
  }

  // One batch step, when the batch has work: rows whose client is gone are
  // freed first, then every running row gets its token, handed out before
  // the decoder runs for the next.
  void step_batch() {
    if (!batch_ || batch_->is_idle()) return;
    for (auto it = active_.begin(); it != active_.end();) {
      if (!it->second.events().is_closed()) {
        ++it;
        continue;
      }
      const uint64_t id = it->first;
      ++it;
      if (!cancel_in_batch(id)) return;
      active_.erase(id);
    }
    if (batch_->is_idle()) return;
    if (auto taken = batch_->take_tokens(); !taken) return fail_batch(taken.error());
    // The requests that finished give their rows back before those that
    // took them are counted.
    deliver_batch_events(batch_->take_finished());
    if (!batch_) return;  // failed while delivering
    seat_admitted();
    if (auto decoded = batch_->decode(); !decoded) return fail_batch(decoded.error());
  }

  // A failed step fails every request of the batch; the next plain
  // generation gets a new batch.
  void fail_batch(const base::Error& error) {
    const std::string text = "continuous batch generation failed: " + display(error);
    for (auto& [id, entry] : active_) offer(entry.events(), event::Error{text});
    active_.clear();
    queued_.clear();
    batch_.reset();
  }

  void deliver_batch_events(std::vector<engine::BatchEvent> events) {
    for (engine::BatchEvent& e : events) {
      auto it = active_.find(e.request_id());
      if (it == active_.end()) continue;  // given up on, or never tracked
      ActiveRequest& running = it->second;
      if (auto* token = std::get_if<engine::BatchEvent::Token>(&e.event)) {
        running.timer().observe_first_token();
        if (offer(running.events(), event::Token{std::move(token->chunk)})) continue;
        // Nobody reads this stream any more: its row goes to the next request.
        (void)running.events().try_send(event::Error{std::string(kReceiverClosed)});
        if (!cancel_in_batch(it->first)) return;
      } else if (auto* done = std::get_if<engine::BatchEvent::Done>(&e.event)) {
        running.timer().finish(done->output.tokens.size(), done->output.reused_prefix_tokens);
        offer(running.events(), event::Done{std::move(done->output)});
      } else {
        offer(running.events(), event::Error{display(std::get<engine::BatchEvent::Failed>(e.event).error)});
      }
      active_.erase(it);
    }
  }

  // --- one request at a time ---

  void handle(DriverRequest& next) {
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
    ActiveRequest running = start_generation(r.events, r.permit, metrics_);
    engine::TokenCallback callback = token_callback(running, [this] { between_tokens(); });
    base::Result<engine::GenerationOutput> result =
        r.session ? engine_.generate_in_session(*r.session, std::move(*r.request), callback)
                  : engine_.generate_stream(std::move(*r.request), callback);
    finish_generation(running, std::move(result));
  }

  // Streams no tokens: the callback only lets the driver go on between them.
  void serve(request::InfillGenerate& r) {
    ActiveRequest running = start_generation(r.events, r.permit, metrics_);
    engine::GenerateOptions options = engine_.add_fim_stop_tokens(r.fim, std::move(*r.options));
    engine::GenerateRequest infill{engine::PromptText{r.fim.format_prompt(r.prefix, r.suffix)}, std::move(options)};
    engine::TokenCallback callback = [this](engine::TokenChunk) -> base::Result<void> {
      between_tokens();
      return {};
    };
    finish_generation(running, engine_.generate_stream(std::move(infill), callback));
  }

  DriverEngine& engine_;
  RequestReceiver& requests_;
  uint64_t max_batch_;
  DriverMetrics& metrics_;
  bool batching_ = false;
  std::deque<DriverRequest> backlog_;
  // The batch (batching mode; none after a failed step until the next plain
  // generation), its requests by batch request id, and the ids of those
  // waiting in its queue for a row, oldest first.
  std::unique_ptr<DriverBatch> batch_;
  RequestMap active_;
  std::deque<uint64_t> queued_;
};

// A batch of the engine as the driver sees it; the engine outlives it.
class EngineBatch final : public DriverBatch {
 public:
  explicit EngineBatch(engine::ContinuousBatch batch) : batch_(std::move(batch)) {}
  base::Result<uint64_t> submit(engine::GenerateRequest request) override { return batch_.submit(std::move(request)); }
  base::Result<void> take_tokens() override { return batch_.take_tokens(); }
  base::Result<void> decode() override { return batch_.decode(); }
  base::Result<bool> cancel(uint64_t request_id) override { return batch_.cancel(request_id); }
  std::vector<engine::BatchEvent> take_finished() override { return batch_.take_finished(); }
  bool is_idle() const override { return batch_.is_idle(); }
  size_t waiting() const override { return batch_.waiting(); }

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
  // Linux keeps 15 bytes of a thread's name: "sabrel-batch-dr".
  auto spawned = spawn_driver_thread(
      "sabrel-batch-dr", "engine driver failed", "failed to spawn sabrel engine driver",
      [engine = std::move(engine), requests = std::move(channels.receiver), max_batch, thread_metrics]() mutable {
        run_driver(*engine, std::move(requests), max_batch, *thread_metrics);
      });
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  return std::move(channels.handle);
}

base::Result<DriverHandle> spawn_batch_driver(engine::Engine engine, uint64_t max_batch, size_t capacity,
                                              std::shared_ptr<DriverMetrics> metrics) {
  return spawn_batch_driver(wrap_engine(std::move(engine)), max_batch, capacity, std::move(metrics));
}

}  // namespace sabrel::server
