// The engine driver: the body of a model's "sabrel-batch-driver" thread, the
// only code that calls the model's engine.
//
// At start the driver asks the engine once for a continuous batch. When the
// model can batch, the driver folds plain generations (no session) into
// bursts: a burst opens with a fresh batch for the oldest waiting plain
// generation, admits every plain generation that arrives while it runs, and
// steps the batch token by token until it is idle; everything else (and any
// plain generation that was already waiting when the burst opened) waits in
// an unbounded backlog, in arrival order, and is served one at a time after
// the burst. Otherwise every request is served alone, in arrival order.
//
// Events are offered without waiting. On the single-request path an event
// that finds the client's channel full (16 undelivered) or closed ends the
// generation with "stream receiver closed"; in a batch the request is
// detached instead and generates to its end unobserved, keeping its row and
// its admission permit.
//
// The driver reaches its model through `DriverEngine` and batches through
// `DriverBatch`, so that the loop can be driven by test doubles; `wrap_engine`
// adapts a loaded `engine::Engine`.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/engine.h"
#include "sabrel-engine/generation/batched.h"
#include "sabrel-server/drivers/driver.h"
#include "sabrel-server/drivers/metrics.h"

namespace sabrel::server {

class DriverBatch {
 public:
  virtual ~DriverBatch() = default;
  // Queues one plain generation; its id, or the reason it was refused.
  virtual base::Result<uint64_t> submit(engine::GenerateRequest request) = 0;
  virtual base::Result<void> step() = 0;
  // Every queued event, oldest first.
  virtual std::vector<engine::BatchEvent> take_finished() = 0;
  virtual bool is_idle() const = 0;
};

// The model operations the driver serves requests with.
class DriverEngine {
 public:
  virtual ~DriverEngine() = default;
  virtual base::Result<std::unique_ptr<DriverBatch>> continuous_batch(uint64_t max_batch) = 0;
  virtual base::Result<uint64_t> create_session() = 0;
  virtual base::Result<void> close_session(uint64_t session) = 0;
  virtual base::Result<size_t> session_token_count(uint64_t session) = 0;
  virtual base::Result<engine::GenerationOutput> generate_stream(engine::GenerateRequest request,
                                                                 const engine::TokenCallback& callback) = 0;
  virtual base::Result<engine::GenerationOutput> generate_in_session(uint64_t session, engine::GenerateRequest request,
                                                                     const engine::TokenCallback& callback) = 0;
  virtual base::Result<engine::GenerationOutput> generate(engine::GenerateRequest request) = 0;
  virtual base::Result<std::vector<float>> embed(std::span<const engine::TokenId> tokens,
                                                 const engine::EmbeddingOptions& options) = 0;
  virtual base::Result<scheduler::GovernorSnapshot> resource_snapshot() = 0;
  virtual std::expected<void, engine::SetVramLimitError> set_vram_limit(scheduler::ResourceLimit limit) = 0;
  virtual engine::GenerateOptions add_fim_stop_tokens(const engine::FimTokens& fim,
                                                      engine::GenerateOptions options) = 0;
};

// A loaded engine as the driver's model, its continuous batches as the
// driver's batches.
std::unique_ptr<DriverEngine> wrap_engine(engine::Engine engine);

// Serves `requests` on the calling thread until the channel is closed and
// every request taken from it has been served.
void run_driver(DriverEngine& engine, RequestReceiver requests, uint64_t max_batch, DriverMetrics& metrics);

// Starts a detached driver thread that owns `engine`, with a request channel
// and an admission semaphore of `capacity` (at least 1); the thread ends, and
// drops the engine, once the last copy of the returned handle is gone. Fails
// with "failed to spawn sabrel engine driver" when no thread can be created.
base::Result<DriverHandle> spawn_batch_driver(std::unique_ptr<DriverEngine> engine, uint64_t max_batch,
                                              size_t capacity, std::shared_ptr<DriverMetrics> metrics = nullptr);
base::Result<DriverHandle> spawn_batch_driver(engine::Engine engine, uint64_t max_batch, size_t capacity,
                                              std::shared_ptr<DriverMetrics> metrics = nullptr);

}  // namespace sabrel::server
