// The pipeline driver: the body of a pipeline model's "sabrel-pipeline-driver"
// thread, the only code that calls the model's `Pipeline`.
//
// It serves requests strictly one at a time, in arrival order. Its one
// generation route is `GenerateWithMedia`: the request's preprocessed images
// and audio become named input tensors (drivers/pipeline_inputs.h), the
// request presents the presence keys those tensors stand for, and the
// pipeline generates, streaming each committed token as the engine driver's
// single-request path does: an event that finds the client's channel full or
// closed ends the generation with "stream receiver closed". A nested
// synthesis, which streams nothing, ends the same way before its next frame
// once the client's channel is closed. Sessions,
// embeddings, the resource governor and the text-only generation routes are
// refused with fixed messages.
//
// The driver reaches its model through `DriverPipeline`, so that the loop can
// be driven by test doubles; `wrap_pipeline` adapts a loaded pipeline.
#pragma once

#include <cstddef>
#include <memory>

#include "lib/base/error.h"
#include "sabrel-pipeline/runtime/pipeline.h"
#include "sabrel-server/drivers/driver.h"
#include "sabrel-server/drivers/metrics.h"

namespace sabrel::server {

inline constexpr std::string_view kPipelineGenerateRoute = "invalid generation route for pipeline model";
// The embeddings route refuses pipeline models with this text before asking.
inline constexpr std::string_view kPipelineNoEmbeddings = "embeddings are not supported by pipeline models";

// The model operations the pipeline driver serves requests with.
class DriverPipeline {
 public:
  virtual ~DriverPipeline() = default;
  // The presence keys a request presents by supplying `inputs`.
  virtual pipeline::PresenceKeys presence_keys_for(const pipeline::RoutedTensors& inputs) const = 0;
  virtual base::Result<engine::GenerationOutput> generate(pipeline::PipelineRequest request,
                                                          const engine::TokenCallback& callback) = 0;
};

std::unique_ptr<DriverPipeline> wrap_pipeline(pipeline::Pipeline pipeline);

// Serves `requests` on the calling thread until the channel is closed.
void run_pipeline_driver(DriverPipeline& pipeline, RequestReceiver requests, DriverMetrics& metrics);

// Starts a detached driver thread that owns `pipeline`, with a request
// channel and an admission semaphore of `capacity` (at least 1); the thread
// ends, and drops the pipeline, once the last copy of the returned handle is
// gone. Fails with "failed to spawn sabrel pipeline driver" when no thread
// can be created.
base::Result<DriverHandle> spawn_pipeline_driver(std::unique_ptr<DriverPipeline> pipeline, size_t capacity,
                                                 std::shared_ptr<DriverMetrics> metrics = nullptr);
base::Result<DriverHandle> spawn_pipeline_driver(pipeline::Pipeline pipeline, size_t capacity,
                                                 std::shared_ptr<DriverMetrics> metrics = nullptr);

}  // namespace sabrel::server
