// The way into a model's driver thread: the messages it serves, the events a
// generation streams back, and `DriverHandle`, through which request handlers
// reach it.
//
// Every loaded model is owned by one driver thread, and nothing else touches
// the model. Handlers send `DriverRequest` values over the driver's bounded
// request channel. Generations stream `GenerationEvent` values back on a
// per-request event channel of 16 places that the driver fills without ever
// waiting; every other kind answers once on a one-shot reply channel.
// Generations are admitted by a counting semaphore with as many permits as the
// request channel has places: a submission takes a permit without waiting or
// is refused for capacity, and the permit travels with the request until the
// driver has offered its final event.
//
// A driver lives as long as some `DriverHandle` (a counted sender) exists:
// when the last one is gone it serves what it already holds, drops its model
// and ends. Handles are copied freely and used from any thread. Their
// operations block the calling thread while the request channel is full and,
// for the reply kinds, until the driver answers; the event receiver can also
// be polled and can wake an asynchronous consumer (lib/http/channel.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/channel.h"
#include "lib/http/oneshot.h"
#include "lib/http/semaphore.h"
#include "sabrel-engine/embedding.h"
#include "sabrel-engine/engine.h"
#include "sabrel-engine/generation/fim.h"
#include "sabrel-engine/generation/output.h"
#include "sabrel-engine/generation/request.h"
#include "sabrel-ort/binding/value.h"
#include "sabrel-preprocess/image_packed.h"
#include "sabrel-preprocess/media_tensor.h"
#include "sabrel-scheduler/governor.h"
#include "sabrel-scheduler/resource_limit.h"
#include "sabrel-server/drivers/metrics.h"

namespace sabrel::server {

// Places in a generation's event channel.
inline constexpr size_t kEventChannelCapacity = 16;

// --- events ---------------------------------------------------------------

namespace event {
// One committed token.
struct Token {
  engine::TokenChunk chunk;
};
// The request's final output.
struct Done {
  engine::GenerationOutput output;
};
// The display text (outermost message) of the error that ended the request.
struct Error {
  std::string message;
};
}  // namespace event

using GenerationEvent = std::variant<event::Token, event::Done, event::Error>;
using EventSender = http::Sender<GenerationEvent>;
using EventReceiver = http::Receiver<GenerationEvent>;

// --- media payload of pipeline generations ----------------------------------

// The older aggregate image input.
struct LegacyImageInput {
  std::string endpoint;
  std::optional<size_t> num_tiles;
  std::vector<float> data;
  std::vector<int64_t> shape;
};
// A typed preprocessing output (its `name` is the endpoint it feeds), or the
// older aggregate image input.
using PipelineTensor = std::variant<preprocess::MediaTensor, LegacyImageInput>;

struct PipelineInputs {
  // In the order the preprocessing produced them.
  std::vector<PipelineTensor> tensors;
  // One per prompt image, in prompt order; the driver reads only `index`.
  std::vector<preprocess::ImageExpansionSummary> summaries;
};

// --- requests -------------------------------------------------------------

template <class T>
using ReplySender = http::OneShotSender<base::Result<T>>;

using VramLimitResult = std::expected<scheduler::GovernorSnapshot, engine::SetVramLimitError>;

namespace request {
struct CreateSession {
  ReplySender<uint64_t> reply;
};
struct CloseSession {
  uint64_t session = 0;
  ReplySender<void> reply;
};
struct SessionInfo {
  uint64_t session = 0;
  ReplySender<size_t> reply;
};
struct Generate {
  std::optional<uint64_t> session;
  std::unique_ptr<engine::GenerateRequest> request;
  EventSender events;
  http::Permit permit;
};
struct GenerateWithMedia {
  std::optional<PipelineInputs> inputs;
  std::unique_ptr<engine::GenerateRequest> request;
  EventSender events;
  http::Permit permit;
};
struct InfillGenerate {
  std::string prefix;
  std::string suffix;
  engine::FimTokens fim;
  std::unique_ptr<engine::GenerateOptions> options;
  EventSender events;
  http::Permit permit;
};
struct Embed {
  std::vector<engine::TokenId> tokens;
  engine::EmbeddingOptions options;
  ReplySender<std::vector<float>> reply;
};
struct ResourceSnapshot {
  ReplySender<scheduler::GovernorSnapshot> reply;
};
struct SetVramLimit {
  scheduler::ResourceLimit limit;
  // The outer error is for drivers without a governor; the inner result is
  // the engine's.
  ReplySender<VramLimitResult> reply;
};
}  // namespace request

using DriverRequest =
    std::variant<request::CreateSession, request::CloseSession, request::SessionInfo, request::Generate,
                 request::GenerateWithMedia, request::InfillGenerate, request::Embed, request::ResourceSnapshot,
                 request::SetVramLimit>;
using RequestSender = http::Sender<DriverRequest>;
using RequestReceiver = http::Receiver<DriverRequest>;

// --- the handle -----------------------------------------------------------

enum class SubmitError : uint8_t {
  Capacity,       // no admission permit was free
  DriverStopped,  // the driver's request channel is closed
};

class DriverHandle {
 public:
  DriverHandle(RequestSender requests, http::Semaphore admission, std::shared_ptr<DriverMetrics> metrics)
      : requests_(std::move(requests)), admission_(std::move(admission)), metrics_(std::move(metrics)) {}

  // Generations: take a permit without waiting (`Capacity` when none is
  // free), count the request as waiting, send it, and return its events.
  std::expected<EventReceiver, SubmitError> submit(std::optional<uint64_t> session, engine::GenerateRequest request);
  std::expected<EventReceiver, SubmitError> submit_with_media(engine::GenerateRequest request,
                                                              std::optional<PipelineInputs> inputs);
  std::expected<EventReceiver, SubmitError> submit_infill(std::string prefix, std::string suffix,
                                                          engine::FimTokens fim, engine::GenerateOptions options);

  // Requests with a reply: never refused for capacity; "engine driver
  // stopped" when the driver is gone before answering.
  base::Result<uint64_t> create_session();
  base::Result<void> close_session(uint64_t session);
  base::Result<size_t> session_info(uint64_t session);
  base::Result<std::vector<float>> embed(std::vector<engine::TokenId> tokens, engine::EmbeddingOptions options);
  base::Result<scheduler::GovernorSnapshot> resource_snapshot();
  base::Result<VramLimitResult> set_vram_limit(scheduler::ResourceLimit limit);

  // Free admission permits.
  size_t available_permits() const { return admission_.available_permits(); }
  const RequestSender& requests() const { return requests_; }
  const http::Semaphore& admission() const { return admission_; }
  const std::shared_ptr<DriverMetrics>& metrics() const { return metrics_; }

 private:
  template <class Build>
  std::expected<EventReceiver, SubmitError> submit_generation(Build&& build);
  template <class T, class Build>
  base::Result<T> ask(Build&& build);

  RequestSender requests_;
  http::Semaphore admission_;
  std::shared_ptr<DriverMetrics> metrics_;
};

// The request channel and the semaphore of a new driver, `capacity` places
// and permits each (at least 1).
struct DriverChannels {
  DriverHandle handle;
  RequestReceiver receiver;
};
DriverChannels make_driver_channels(size_t capacity, std::shared_ptr<DriverMetrics> metrics);

}  // namespace sabrel::server
