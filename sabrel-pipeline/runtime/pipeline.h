// A loaded pipeline model, and one request to it.
//
// `Pipeline::load` turns a pipeline package (a model directory whose metadata
// declares several ONNX components wired by dataflow edges) into a
// `Pipeline`: it resolves the package and has it admitted against its graphs,
// opens one ONNX Runtime session per component in the environment
// "sabrel-pipeline", loads the tokenizers, builds the plan and, for an
// autoregressive plan, the decoder's state. The first failure ends loading and
// nothing loaded survives it.
//
// `Pipeline::generate` runs one request. An autoregressive plan prepares the
// prompt, the request's tensors and the prologue components and then hands
// the token loop to the engine's pipeline loop, which asks `decode_step` for
// every token's logits and samples, commits and streams as the engine does
// (generate.cpp). A nested autoregressive plan goes to `synthesize`
// (nested/synthesis.cpp), which streams nothing and returns every code at the
// end, unless the request's `before_frame` check stops it. Other plans are
// refused.
//
// Ownership and threads: the pipeline owns its sessions, tokenizers,
// environment handle, plan and decoder state, and is used by one thread at a
// time (its driver), which calls it with exclusive access; no lock is taken.
// The decoder state is the only part that changes after load: every
// autoregressive generation replaces it with a fresh one and advances it.
// A request's routed tensors live for that request only and are released
// when it ends, whatever the outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "inference-metadata/pipeline.h"
#include "inference-metadata/preprocessing.h"
#include "lib/base/error.h"
#include "sabrel-engine/decode/state.h"
#include "sabrel-engine/engine_config.h"
#include "sabrel-engine/generation/model_tokenizer_text.h"
#include "sabrel-engine/generation/output.h"
#include "sabrel-engine/generation/request.h"
#include "sabrel-ort/binding/env.h"
#include "sabrel-ort/binding/error.h"
#include "sabrel-ort/binding/provider.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/text/tokenizer.h"
#include "sabrel-pipeline/plan/plan.h"
#include "sabrel-pipeline/runtime/routed_tensors.h"

namespace sabrel::pipeline {

using ComponentFiles = std::map<std::string, std::filesystem::path, std::less<>>;
using ComponentSessions = std::map<std::string, std::shared_ptr<const ort::OnnxSession>, std::less<>>;

// A resolved and admitted package.
struct PipelinePackage {
  metadata::PipelineSpec spec;
  std::filesystem::path model_dir;                    // as the caller gave it
  std::optional<std::filesystem::path> metadata_path;  // none when synthesized
  std::optional<std::filesystem::path> tokenizer_path;  // model_dir/tokenizer.json, a regular file
  ComponentFiles component_tokenizer_paths;
  std::optional<metadata::PreprocessingSpec> preprocessing;
  ComponentFiles component_paths;
};

// The package with its sessions and tokenizers. The environment is declared
// before the sessions so that it is released after them.
struct PipelineComponents {
  PipelinePackage package;
  std::shared_ptr<const ort::ModelTokenizer> tokenizer;  // the shared one, when the package has it
  ort::OrtEnvironment environment;
  ComponentSessions sessions;
  ort::ComponentTokenizers component_tokenizers;

  const ort::OnnxSession* session(std::string_view component) const;
  // The component's own tokenizer, else the shared one, else none.
  std::shared_ptr<const ort::ModelTokenizer> tokenizer_for_component(std::string_view component) const;
};

// Resolves the package: the metadata file (or the compatibility synthesis),
// every component's model file and tokenizer inside the directory, the
// shared tokenizer.json, and admission against the graphs.
ort::OrtResult<PipelinePackage> load_pipeline_package(const std::filesystem::path& model_dir);

// The package, the environment "sabrel-pipeline", one session per component
// (in name order, each with a copy of `config`) and the tokenizers.
ort::OrtResult<PipelineComponents> load_pipeline_components(const std::filesystem::path& model_dir,
                                                            const ort::SessionConfig& config);

// Asked by a nested synthesis before each frame; an error ends the run with
// that error. A synthesis streams nothing, so this is how it learns that its
// client has gone (the pipeline driver's answer).
using FrameCheck = std::function<base::Result<void>()>;

// One request: the prompt and options, the aggregate image tile count of the
// placeholder expansion (none: no expansion), the tensors the request
// supplies by endpoint, the presence keys it presents, and the check a
// nested synthesis makes before each frame (none: every frame runs).
struct PipelineRequest {
  engine::GenerateRequest request;
  std::optional<uint64_t> num_image_tiles;
  RoutedTensors named_inputs;
  PresenceKeys presence_keys;
  FrameCheck before_frame;

  explicit PipelineRequest(engine::GenerateRequest r) : request(std::move(r)) {}
};

struct PipelineStepContext;

// A generation's output with the routed tensors of its run.
using PipelineRun = std::pair<engine::GenerationOutput, RoutedTensors>;

class Pipeline {
 public:
  // Loads with the built-in scheduler kinds.
  static base::Result<Pipeline> load(const std::filesystem::path& model_dir, engine::EngineConfig config);
  static base::Result<Pipeline> load_with_schedulers(const std::filesystem::path& model_dir,
                                                     engine::EngineConfig config, const SchedulerRegistry& registry);
  // The same with the sessions' configuration given instead of read from the
  // run-time settings (benchmarks pin the thread count this way).
  static base::Result<Pipeline> load_with_session_config(const std::filesystem::path& model_dir,
                                                         engine::EngineConfig config,
                                                         const SchedulerRegistry& registry,
                                                         const ort::SessionConfig& session_config);

  // Assembles a pipeline from its loaded parts. `decode_state`, when given,
  // must have been built for the plan's decoder session.
  Pipeline(PipelineComponents components, std::optional<engine::DecodeState> decode_state,
           std::string primary_component, PipelinePlan plan, uint64_t fixed_state_budget);

  Pipeline(Pipeline&&) noexcept = default;
  Pipeline& operator=(Pipeline&&) noexcept = default;

  // Runs one request; `callback` receives every committed token of an
  // autoregressive generation (a nested synthesis never calls it).
  base::Result<engine::GenerationOutput> generate(PipelineRequest request, const engine::TokenCallback& callback);
  // An autoregressive generation, returning the routed tensors of the run too.
  base::Result<PipelineRun> generate_autoregressive(PipelineRequest request, const engine::TokenCallback& callback);
  // A nested autoregressive synthesis: every frame's codes.
  base::Result<PipelineRun> synthesize(PipelineRequest request) const;

  // The logits of the newest position: runs the every-step components and
  // the decoder once. Called by the token loop once per token.
  static base::Result<std::vector<float>> decode_step(PipelineStepContext& context);

  // The request's tensors completed with the zero fallbacks of absent
  // optional inputs; the routed tensor map of the run.
  base::Result<RoutedTensors> resolve_request_inputs(RoutedTensors named_inputs,
                                                     const PresenceKeys& presence_keys) const;

  // The primary component's tokenizer, or "no tokenizer available for '{}'".
  base::Result<std::shared_ptr<const ort::ModelTokenizer>> primary_tokenizer() const;

  const PipelineComponents& components() const { return components_; }
  const metadata::PipelineSpec& spec() const { return components_.package.spec; }
  const PipelinePlan& plan() const { return plan_; }
  const std::string& primary_component() const { return primary_component_; }
  const std::optional<engine::DecodeState>& decode_state() const { return decode_state_; }
  uint64_t fixed_state_budget() const { return fixed_state_budget_; }

 private:
  static base::Result<Pipeline> load_resolved(const std::filesystem::path& model_dir, engine::EngineConfig config,
                                              const SchedulerRegistry& registry,
                                              const ort::SessionConfig& session_config,
                                              engine::EngineDecodeBackend backend);

  // The token loop's view of the primary tokenizer, built once.
  base::Result<std::shared_ptr<const engine::ModelTokenizerText>> primary_text() const;

  PipelineComponents components_;
  std::optional<engine::DecodeState> decode_state_;
  std::string primary_component_;
  PipelinePlan plan_;
  uint64_t fixed_state_budget_ = 0;
  std::shared_ptr<const engine::ModelTokenizerText> primary_text_;
};

// The component whose tokenizer a pipeline of this plan uses: the decoder,
// the outer decoder, the model, the denoiser, or the last composite stage's
// name (empty without stages).
std::string primary_component_of(const PipelinePlan& plan);

// The prompt with its one image placeholder replaced by tokens_per_tile x
// num_image_tiles copies of itself (the aggregate tile count of a request).
base::Result<std::vector<engine::TokenId>> expand_image_tokens(const metadata::PipelineSpec& spec,
                                                               std::vector<engine::TokenId> prompt,
                                                               uint64_t num_image_tiles);

}  // namespace sabrel::pipeline
