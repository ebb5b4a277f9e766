/*
 * Implements the sending side of DriverHandle and the construction of a driver's channels. Every
 * generation submission goes through submit_generation. It takes an admission permit without
 * waiting, opens a per-request event channel, and hands both to a builder lambda that packs them
 * into the request variant. Every request with an answer goes through ask, which opens a one-shot
 * reply channel, sends the request and blocks for the answer. The public methods differ only in
 * which request alternative their lambda builds, moving their arguments into it.
 */
#include "sabrel-server/drivers/driver.h"

#include "sabrel-server/api/info_responses.h"

namespace sabrel::server {

DriverChannels make_driver_channels(size_t capacity, std::shared_ptr<DriverMetrics> metrics) {
  // Zero is raised to one, so both the channel and the semaphore hold at least one place.
  if (capacity == 0) capacity = 1;
  auto [tx, rx] = http::make_channel<DriverRequest>(capacity);
  // A null metrics pointer falls back to default_driver_metrics.
  return DriverChannels{
      DriverHandle(std::move(tx), http::Semaphore(capacity), metrics ? std::move(metrics) : default_driver_metrics()),
      std::move(rx)};
}

template <class Build>
std::expected<EventReceiver, SubmitError> DriverHandle::submit_generation(Build&& build) {
  // try_acquire does not wait; a refusal below leaves no gauge touched and no channel created.
  std::optional<http::Permit> permit = admission_.try_acquire();
  if (!permit) return std::unexpected(SubmitError::Capacity);
  auto [events, receiver] = http::make_channel<GenerationEvent>(kEventChannelCapacity);
  // Raised before the send because the driver lowers this gauge when it takes the request up
  // (start_generation). A raise after the send could come after the driver's lower.
  metrics_->raise(Gauge::RequestsWaiting);
  // A request that comes back unsent is dropped here, which gives its permit
  // back and closes its event channel.
  if (auto sent = requests_.send(build(std::move(events), std::move(*permit))); !sent) {
    // Undoes the raise, since no driver will ever take this request up.
    metrics_->lower(Gauge::RequestsWaiting);
    return std::unexpected(SubmitError::DriverStopped);
  }
  // The sender travelled inside the request, so the driver now owns the only sending end.
  return std::move(receiver);
}

template <class T, class Build>
base::Result<T> DriverHandle::ask(Build&& build) {
  auto [reply, answer] = http::make_oneshot<base::Result<T>>();
  // A closed request channel means the driver has ended.
  if (!requests_.send(build(std::move(reply)))) return base::fail(std::string(kDriverStoppedMessage));
  // Blocks until the driver answers. It comes back empty when the reply sender is dropped
  // unanswered.
  std::optional<base::Result<T>> value = answer.recv();
  if (!value) return base::fail(std::string(kDriverStoppedMessage));
  // The inner result is passed through as is, so engine errors reach the caller unchanged.
  return std::move(*value);
}

std::expected<EventReceiver, SubmitError> DriverHandle::submit(std::optional<uint64_t> session,
                                                               engine::GenerateRequest request) {
  // Capturing by reference is sound because submit_generation calls the lambda before submit
  // returns.
  return submit_generation([&](EventSender events, http::Permit permit) -> DriverRequest {
    return request::Generate{session, std::make_unique<engine::GenerateRequest>(std::move(request)),
                             std::move(events), std::move(permit)};
  });
}

std::expected<EventReceiver, SubmitError> DriverHandle::submit_with_media(engine::GenerateRequest request,
                                                                          std::optional<PipelineInputs> inputs) {
  return submit_generation([&](EventSender events, http::Permit permit) -> DriverRequest {
    return request::GenerateWithMedia{std::move(inputs), std::make_unique<engine::GenerateRequest>(std::move(request)),
                                      std::move(events), std::move(permit)};
  });
}

std::expected<EventReceiver, SubmitError> DriverHandle::submit_infill(std::string prefix, std::string suffix,
                                                                      engine::FimTokens fim,
                                                                      engine::GenerateOptions options) {
  return submit_generation([&](EventSender events, http::Permit permit) -> DriverRequest {
    return request::InfillGenerate{std::move(prefix), std::move(suffix), std::move(fim),
                                   std::make_unique<engine::GenerateOptions>(std::move(options)), std::move(events),
                                   std::move(permit)};
  });
}

base::Result<uint64_t> DriverHandle::create_session() {
  return ask<uint64_t>([](ReplySender<uint64_t> reply) -> DriverRequest { return request::CreateSession{std::move(reply)}; });
}

base::Result<void> DriverHandle::close_session(uint64_t session) {
  return ask<void>([&](ReplySender<void> reply) -> DriverRequest {
    return request::CloseSession{session, std::move(reply)};
  });
}

base::Result<size_t> DriverHandle::session_info(uint64_t session) {
  return ask<size_t>([&](ReplySender<size_t> reply) -> DriverRequest {
    return request::SessionInfo{session, std::move(reply)};
  });
}

base::Result<std::vector<float>> DriverHandle::embed(std::vector<engine::TokenId> tokens,
                                                     engine::EmbeddingOptions options) {
  return ask<std::vector<float>>([&](ReplySender<std::vector<float>> reply) -> DriverRequest {
    return request::Embed{std::move(tokens), std::move(options), std::move(reply)};
  });
}

base::Result<scheduler::GovernorSnapshot> DriverHandle::resource_snapshot() {
  return ask<scheduler::GovernorSnapshot>([](ReplySender<scheduler::GovernorSnapshot> reply) -> DriverRequest {
    return request::ResourceSnapshot{std::move(reply)};
  });
}

// Two layers come back: the outer one fails when the driver is gone or cannot serve the request,
// and VramLimitResult carries the engine's own refusal or the snapshot taken after the change.
base::Result<VramLimitResult> DriverHandle::set_vram_limit(scheduler::ResourceLimit limit) {
  return ask<VramLimitResult>([&](ReplySender<VramLimitResult> reply) -> DriverRequest {
    return request::SetVramLimit{limit, std::move(reply)};
  });
}

}  // namespace sabrel::server
