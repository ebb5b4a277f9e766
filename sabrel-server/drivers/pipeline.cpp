/*
 * Runs a pipeline model's requests one at a time: run_pipeline_driver takes each request from the
 * channel and hands it by type to a PipelineDriver overload. Session, embedding and governor
 * requests are answered with fixed failures, and text-only generations get a single error event
 * after leaving the waiting gauge. A media generation is started, its inputs become named tensors
 * and presence keys, and the pipeline runs it with a token callback and a check before each frame.
 * Spawning builds the channels and moves the pipeline, the receiver and the handle's metrics into
 * a new thread.
 */
#include "sabrel-server/drivers/pipeline.h"

#include <utility>

#include "sabrel-pipeline/runtime/presence.h"
#include "sabrel-server/drivers/driver_thread.h"
#include "sabrel-server/drivers/pipeline_inputs.h"

namespace sabrel::server {
namespace {

// Replies carry these as failures; all three session routes share the first message, and both
// governor routes share the second.
constexpr std::string_view kNoSessions = "sessions are not supported by pipeline models";
constexpr std::string_view kNoGovernor = "resource governor is not available for pipeline models";

// One serve overload per request alternative, chosen by std::visit in run_pipeline_driver; an
// alternative without a matching overload would not compile.
class PipelineDriver {
 public:
  PipelineDriver(DriverPipeline& pipeline, DriverMetrics& metrics) : pipeline_(pipeline), metrics_(metrics) {}

  void serve(request::CreateSession& r) { reply<uint64_t>(r.reply, base::fail(std::string(kNoSessions))); }
  void serve(request::CloseSession& r) { reply<void>(r.reply, base::fail(std::string(kNoSessions))); }
  void serve(request::SessionInfo& r) { reply<size_t>(r.reply, base::fail(std::string(kNoSessions))); }
  void serve(request::Embed& r) { reply<std::vector<float>>(r.reply, base::fail(std::string(kPipelineNoEmbeddings))); }
  void serve(request::ResourceSnapshot& r) {
    reply<scheduler::GovernorSnapshot>(r.reply, base::fail(std::string(kNoGovernor)));
  }
  void serve(request::SetVramLimit& r) { reply<VramLimitResult>(r.reply, base::fail(std::string(kNoGovernor))); }

  // Text-only generations are the engine's routes: refused without starting.
  void serve(request::Generate& r) { refuse_generation(r.events); }
  void serve(request::InfillGenerate& r) { refuse_generation(r.events); }

  void serve(request::GenerateWithMedia& r) {
    // The generation is started before its inputs are converted, so an injection failure is
    // offered as an Error event on the started generation and serve returns without calling the
    // pipeline.
    ActiveRequest running = start_generation(r.events, r.permit, metrics_);
    pipeline::PipelineRequest request(std::move(*r.request));
    // Without inputs, no tensors are added and the presence keys are not recomputed.
    if (r.inputs) {
      auto injected = inject_pipeline_inputs(std::move(*r.inputs));
      if (!injected) {
        offer(running.events(), event::Error{injected.error().message()});
        return;
      }
      for (auto& [endpoint, tensor] : *injected) request.named_inputs.emplace(endpoint, std::move(tensor));
      // Presence keys are computed once all tensors are in, from the full set of named inputs.
      request.presence_keys = pipeline_.presence_keys_for(request.named_inputs);
    }
    // A synthesis offers no tokens that could fail: it asks before each frame.
    request.before_frame = [&running] { return check_receiver(running); };
    finish_generation(running, pipeline_.generate(std::move(request), token_callback(running)));
  }

 private:
  // The gauge is lowered here because a refused request leaves the queue without ever starting;
  // the error is the only event this function offers.
  void refuse_generation(EventSender& events) {
    metrics_.lower(Gauge::RequestsWaiting);
    offer(events, event::Error{std::string(kPipelineGenerateRoute)});
  }

  DriverPipeline& pipeline_;
  DriverMetrics& metrics_;
};

// Adapts a loaded pipeline to DriverPipeline; presence keys come from the pipeline's plan and spec
// for the given inputs.
class PipelineTarget final : public DriverPipeline {
 public:
  explicit PipelineTarget(pipeline::Pipeline pipeline) : pipeline_(std::move(pipeline)) {}
  pipeline::PresenceKeys presence_keys_for(const pipeline::RoutedTensors& inputs) const override {
    return pipeline::presence_keys_for_inputs(pipeline_.plan(), pipeline_.spec(), inputs);
  }
  base::Result<engine::GenerationOutput> generate(pipeline::PipelineRequest request,
                                                  const engine::TokenCallback& callback) override {
    return pipeline_.generate(std::move(request), callback);
  }

 private:
  pipeline::Pipeline pipeline_;
};

}  // namespace

std::unique_ptr<DriverPipeline> wrap_pipeline(pipeline::Pipeline pipeline) {
  return std::make_unique<PipelineTarget>(std::move(pipeline));
}

void run_pipeline_driver(DriverPipeline& pipeline, RequestReceiver requests, DriverMetrics& metrics) {
  PipelineDriver driver(pipeline, metrics);
  // recv yields an empty optional once the channel is closed, which ends the loop and with it the
  // driver.
  while (std::optional<DriverRequest> next = requests.recv()) {
    // The request, with whatever it still holds, is dropped after its turn.
    std::visit([&driver](auto& r) { driver.serve(r); }, *next);
  }
}

base::Result<DriverHandle> spawn_pipeline_driver(std::unique_ptr<DriverPipeline> pipeline, size_t capacity,
                                                 std::shared_ptr<DriverMetrics> metrics) {
  DriverChannels channels = make_driver_channels(capacity, std::move(metrics));
  // The thread takes its metrics from the handle, since the argument was moved into
  // make_driver_channels; thread and handle then report to the same object.
  std::shared_ptr<DriverMetrics> thread_metrics = channels.handle.metrics();
  // Linux keeps 15 bytes of a thread's name: "sabrel-pipeline".
  auto spawned = spawn_driver_thread(
      "sabrel-pipeline", "pipeline driver failed", "failed to spawn sabrel pipeline driver",
      [pipeline = std::move(pipeline), requests = std::move(channels.receiver), thread_metrics]() mutable {
        run_pipeline_driver(*pipeline, std::move(requests), *thread_metrics);
      });
  // On a spawn failure the handle is dropped along with the channels, and the spawn error is
  // returned unchanged.
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  return std::move(channels.handle);
}

base::Result<DriverHandle> spawn_pipeline_driver(pipeline::Pipeline pipeline, size_t capacity,
                                                 std::shared_ptr<DriverMetrics> metrics) {
  return spawn_pipeline_driver(wrap_pipeline(std::move(pipeline)), capacity, std::move(metrics));
}

}  // namespace sabrel::server
