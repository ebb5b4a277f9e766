#include "sabrel-server/drivers/engine.h"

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
    ActiveRequest running = start_generation(r.events, r.permit, metrics_);
    engine::TokenCallback callback = token_callback(running);
    base::Result<engine::GenerationOutput> result =
        r.session ? engine_.generate_in_session(*r.session, std::move(*r.request), callback)
                  : engine_.generate_stream(std::move(*r.request), callback);
    finish_generation(running, std::move(result));
  }

  void serve(request::InfillGenerate& r) {
    ActiveRequest running = start_generation(r.events, r.permit, metrics_);
    engine::GenerateOptions options = engine_.add_fim_stop_tokens(r.fim, std::move(*r.options));
    engine::GenerateRequest infill{engine::PromptText{r.fim.format_prompt(r.prefix, r.suffix)}, std::move(options)};
    finish_generation(running, engine_.generate(std::move(infill)));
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
