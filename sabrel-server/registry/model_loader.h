// Loading one model directory into a servable model: the chat template, the
// kind of the directory (one decoder served by an `Engine`, or a
// multi-component pipeline), the tokenizer the routes use, the context limit,
// the engine built from a copy of the server's engine configuration, and the
// driver thread that owns it.
//
// `LoadedModel::load` is one synchronous, blocking operation without state of
// its own; the model registry runs it for eager models at start-up and for
// lazy loads on first use. It reads the metadata file once and hands what it
// read on to the engine. A failed load releases everything it built.
//
// A pipeline package (a metadata file with a `pipeline` section, or a
// genai_config.json with both vision and embedding sections) is resolved and
// admitted, its component graphs are inspected to bind the image program's
// outputs and the audio feature input to the graph inputs, and it is loaded
// into a `Pipeline` owned by a pipeline driver thread. Every other directory
// is one decoder served by an `Engine` on an engine driver thread.
//
// A `LoadedModel` is shared by the registry and the requests that use it; all
// fields but `last_request_at` are fixed at construction. Its driver thread
// ends when the last holder is gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "inference-metadata/loader.h"
#include "lib/base/error.h"
#include "sabrel-engine/generation/fim.h"
#include "sabrel-ort/text/chat_template.h"
#include "sabrel-ort/text/tokenizer.h"
#include "sabrel-server/drivers/driver.h"
#include "sabrel-server/drivers/metrics.h"
#include "sabrel-server/registry/model_input_binding.h"
#include "sabrel-server/registry/model_sources.h"
#include "sabrel-server/server_config.h"

namespace sabrel::server {

// The rows the engine driver's continuous batches have. With 4, the 13th of
// 16 streaming clients waited for three whole answers before its first token;
// 16 rows let each of them start at the next batch step (bench/serving).
inline constexpr uint64_t kDriverMaxBatch = 16;

// Milliseconds since the Unix epoch; 0 before it.
uint64_t unix_millis_now();

class LoadedModel {
 public:
  LoadedModel(std::string id, DriverHandle driver, std::shared_ptr<const ort::ModelTokenizer> tokenizer,
              std::shared_ptr<const ort::ChatTemplate> chat_template, std::optional<size_t> context_limit,
              std::optional<engine::FimTokens> fim_tokens, bool is_pipeline,
              std::shared_ptr<const preprocess::ImageProcessorBinding> image_binding,
              std::optional<preprocess::AudioInputSpec> audio_input, RequiredMedia required_media = {});

  // Loads the directory of `spec`; `metrics` (the process-wide ones when
  // null) receive the driver's gauges.
  static base::Result<std::shared_ptr<LoadedModel>> load(const ModelSpec& spec, const ServerConfig& config,
                                                         std::shared_ptr<DriverMetrics> metrics = nullptr);

  const std::string id;
  // The request sender and admission semaphore of the model's driver.
  const DriverHandle driver;
  // The tokenizer the routes use, separate from the engine's own.
  const std::shared_ptr<const ort::ModelTokenizer> tokenizer;
  // Null when the directory declares no template.
  const std::shared_ptr<const ort::ChatTemplate> chat_template;
  // The metadata file's `model.max_sequence_length`; without a metadata file,
  // the length genai_config.json declares (as the engine describes the model).
  // An engine model whose KV cache has a fixed capacity (static cache, shared
  // buffer) is held to that capacity when it is smaller or nothing is declared.
  const std::optional<size_t> context_limit;
  const std::optional<engine::FimTokens> fim_tokens;
  const bool is_pipeline;
  // Pipeline models only: the image program bound to the graph inputs (null
  // without one), and the audio feature input.
  const std::shared_ptr<const preprocess::ImageProcessorBinding> image_binding;
  const std::optional<preprocess::AudioInputSpec> audio_input;
  // Pipeline models only: the media a request cannot go without.
  const RequiredMedia required_media;
  // Stamped at construction and by the registry on each lookup; relaxed.
  std::atomic<uint64_t> last_request_at;
};

// Whether `dir` holds a pipeline package (what `LoadedModel::load` serves as
// a pipeline); an error when the directory is missing or its description
// does not read.
ort::OrtResult<bool> is_pipeline_package(const std::filesystem::path& dir);

// Every component's graph inputs, read from sessions opened on the
// configured provider for this alone and released before returning.
ort::OrtResult<ComponentInputs> inspect_pipeline_models(const std::filesystem::path& dir);

// The `model.max_sequence_length` of a metadata file; none without a file, a
// `model` section or the key. "failed to load {path}" when the file does not load.
base::Result<std::optional<size_t>> load_context_limit(const std::optional<std::filesystem::path>& metadata_file);
// The same from what reading `metadata_file` gave.
base::Result<std::optional<size_t>> context_limit_of(const std::filesystem::path& metadata_file,
                                                     const metadata::MetadataResult<metadata::InferenceMetadata>& metadata);

}  // namespace sabrel::server
