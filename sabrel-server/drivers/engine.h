// The engine driver: the body of a model's "sabrel-batch-driver" thread, the
// only code that calls the model's engine.
//
// At start the driver asks the engine once for a continuous batch. When the
// model can batch, every plain generation (no session) joins that batch as
// soon as the driver sees it, and the batch is stepped token by token while
// it has work; the batch is kept between bursts. Otherwise plain generations
// are served one at a time like every other generation.
//
// Nothing waits for a burst to end. Between two batch steps the driver takes
// what arrived on its channel and serves the backlog of other requests
// (sessions, session chats, fill-in-the-middle, the VRAM limit) in arrival
// order; while a single generation runs (a session chat, an infill, or any
// generation of a model that cannot batch) the batch goes on between its
// tokens. Resource snapshots and embeddings are answered as soon as the
// driver sees them, even between two tokens of a single generation.
//
// A plain generation counts as waiting (`sabrel_requests_waiting`) until it
// runs: in the batch, until it takes a row; `sabrel_batch_size_current`
// counts the rows in use and the generations served alone.
//
// Events are offered with a short bounded wait. A stream whose client is
// gone (its channel closed) or does not read (16 events undelivered) is
// given up: on the single-request path the generation ends with "stream
// receiver closed"; in the batch the request is cancelled and its row goes
// to the next request. A request that fails in the batch (a JSON-mode answer
// cut short, say) gets its error alone; only a failed batch step fails every
// request of the batch.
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
  // A batch step in two halves (`engine::ContinuousBatch`): admitting and
  // giving tokens, then the decoder run; the driver hands out the tokens of
  // the first before the second, so a new request's first token does not
  // wait for the rows' next decode.
  virtual base::Result<void> take_tokens() = 0;
  virtual base::Result<void> decode() = 0;
  // Frees a request's place (waiting or running); false when it holds none.
  virtual base::Result<bool> cancel(uint64_t request_id) = 0;
  // Every queued event, oldest first.
  virtual std::vector<engine::BatchEvent> take_finished() = 0;
  virtual bool is_idle() const = 0;
  // Requests queued for a row. Rows go to the queue oldest first, and only
  // in `take_tokens`.
  virtual size_t waiting() const = 0;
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
