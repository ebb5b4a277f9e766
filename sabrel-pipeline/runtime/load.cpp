// Loading a pipeline package: the package, its components, the plan and the
// decoder state, in the order whose first failure ends loading.
#include <fmt/format.h>

#include <system_error>

#include "inference-metadata/loader.h"
#include "sabrel-engine/kv/bridge.h"
#include "sabrel-engine/load/memory.h"
#include "sabrel-engine/load/model_files.h"
#include "sabrel-genai-config/compat_pipeline.h"
#include "sabrel-genai-config/model_dir.h"
#include "sabrel-pipeline/admission/admission.h"
#include "sabrel-pipeline/runtime/pipeline.h"

namespace sabrel::pipeline {

namespace fs = std::filesystem;

namespace {

// Every session of a pipeline is opened in the environment acquired under this name.
constexpr std::string_view kEnvironmentName = "sabrel-pipeline";

constexpr std::string_view kNativeBackendMessage =
    "the native backend was requested for a pipeline model, but this build of sabrel-engine was compiled without "
    "the 'native-backend' feature. Rebuild with `--features native-backend` (and `cuda` for GPU) to run pipelines "
    "natively, or set decode_backend = EngineDecodeBackend::Ort (or SABREL_BACKEND=ort) to use ONNX Runtime.";

// The error_code overload turns a filesystem error, such as a denied permission, into "not there"
// instead of an exception.
bool directory_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool regular_file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The metadata file's validated pipeline and its preprocessing; without a
// metadata file, the description synthesized from genai_config.json and the
// component graphs (whose errors pass unchanged).
ort::OrtResult<genai::PipelinePackageMetadata> read_description(const fs::path& model_dir) {
  // A metadata file takes precedence. Without one, the whole description comes from the
  // compatibility synthesis.
  std::optional<fs::path> metadata_path = genai::find_inference_metadata(model_dir);
  if (!metadata_path) return genai::load_compatibility_pipeline_metadata(model_dir);
  // Read once: the pipeline and the preprocessing both come from this record.
  auto whole = metadata::load_inference_metadata(*metadata_path);
  // Metadata load and pipeline extraction errors are both reported as invalid-argument errors
  // carrying their text.
  if (!whole) return ort::invalid_argument(whole.error().to_string());
  auto spec = metadata::take_pipeline_spec(*whole);
  if (!spec) return ort::invalid_argument(spec.error().to_string());
  return genai::PipelinePackageMetadata{std::move(*spec), std::move(metadata_path), std::move(whole->preprocessing)};
}

// Ort or Auto; Native is refused (pipelines run on ONNX Runtime only).
base::Result<engine::EngineDecodeBackend> pipeline_backend(const engine::EngineConfig& config) {
  // Auto passes through unchanged; only an explicit or resolved Native is refused, with the
  // rebuild message.
  auto backend = engine::resolve_decode_backend(config.decode_backend);
  if (!backend) return std::unexpected(std::move(backend.error()));
  if (*backend == engine::EngineDecodeBackend::Native) return base::fail(std::string(kNativeBackendMessage));
  return *backend;
}

}  // namespace

// The transparent comparator lets a string_view find the session without building a string. An
// unknown name yields null.
const ort::OnnxSession* PipelineComponents::session(std::string_view component) const {
  const auto it = sessions.find(component);
  return it == sessions.end() ? nullptr : it->second.get();
}

std::shared_ptr<const ort::ModelTokenizer> PipelineComponents::tokenizer_for_component(
    std::string_view component) const {
  return ort::tokenizer_for_component(component_tokenizers, tokenizer, component);
}

ort::OrtResult<PipelinePackage> load_pipeline_package(const fs::path& model_dir) {
  // Checked first, so a missing directory gives this message instead of a metadata lookup failure.
  if (!directory_exists(model_dir)) {
    return ort::invalid_argument(fmt::format("model directory does not exist: {}", ort::path_display(model_dir)));
  }
  PipelinePackage package;
  package.model_dir = model_dir;
  auto description = read_description(model_dir);
  if (!description) return std::unexpected(std::move(description.error()));
  package.spec = std::move(description->pipeline);
  package.metadata_path = std::move(description->metadata_path);
  package.preprocessing = std::move(description->preprocessing);

  // Components are visited in name order, and the first model file or declared tokenizer that
  // cannot be resolved inside the directory ends loading.
  for (const auto& [name, component] : package.spec.models) {
    auto file = genai::resolve_model_file(model_dir, component.filename, "pipeline model");
    if (!file) return std::unexpected(std::move(file.error()));
    package.component_paths.emplace(name, std::move(*file));
    if (component.tokenizer) {
      auto tokenizer = genai::resolve_model_file(model_dir, *component.tokenizer, "component tokenizer");
      if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
      package.component_tokenizer_paths.emplace(name, std::move(*tokenizer));
    }
  }
  // The shared tokenizer is optional, and only a regular file counts; a directory named
  // tokenizer.json is ignored.
  if (fs::path shared = model_dir / "tokenizer.json"; regular_file_exists(shared)) package.tokenizer_path = std::move(shared);

  // Admission runs last because it needs every resolved component path. A failure discards the
  // whole package.
  if (auto admitted = admit_pipeline_package(package.spec, package.preprocessing, package.component_paths); !admitted) {
    return std::unexpected(std::move(admitted.error()));
  }
  return package;
}

ort::OrtResult<PipelineComponents> load_pipeline_components(const fs::path& model_dir,
                                                            const ort::SessionConfig& config) {
  auto package = load_pipeline_package(model_dir);
  if (!package) return std::unexpected(std::move(package.error()));
  // Acquired only after the package resolves, so a broken package never opens an environment.
  auto environment = ort::OrtEnvironment::acquire(kEnvironmentName);
  if (!environment) return std::unexpected(std::move(environment.error()));
  PipelineComponents components{.package = std::move(*package),
                                .tokenizer = nullptr,
                                .environment = std::move(*environment),
                                .sessions = {},
                                .component_tokenizers = {}};

  // Sessions open in name order. An early return drops the sessions already opened, and then the
  // environment, since it is declared before them.
  for (const auto& [name, path] : components.package.component_paths) {
    auto session = ort::OnnxSession::load(components.environment, path, config);
    if (!session) return std::unexpected(std::move(session.error()));
    components.sessions.emplace(name, std::move(*session));
  }
  // Loaded only when the package found a shared tokenizer file; otherwise the shared tokenizer
  // stays null.
  if (components.package.tokenizer_path) {
    auto shared = engine::load_tokenizer(*components.package.tokenizer_path);
    if (!shared) return std::unexpected(std::move(shared.error()));
    components.tokenizer = std::make_shared<const ort::ModelTokenizer>(std::move(*shared));
  }
  // A failure on any component's own tokenizer ends loading, even when the shared one loaded.
  for (const auto& [name, path] : components.package.component_tokenizer_paths) {
    auto own = engine::load_tokenizer(path);
    if (!own) return std::unexpected(std::move(own.error()));
    components.component_tokenizers.emplace(name, std::make_shared<const ort::ModelTokenizer>(std::move(*own)));
  }
  return components;
}

// `primary_text_` is built once here, and only when the primary component has its own or the
// shared tokenizer. Otherwise it stays null and `primary_text` reports an error.
Pipeline::Pipeline(PipelineComponents components, std::optional<engine::DecodeState> decode_state,
                   std::string primary_component, PipelinePlan plan, uint64_t fixed_state_budget)
    : components_(std::move(components)),
      decode_state_(std::move(decode_state)),
      primary_component_(std::move(primary_component)),
      plan_(std::move(plan)),
      fixed_state_budget_(fixed_state_budget) {
  if (auto tokenizer = components_.tokenizer_for_component(primary_component_)) {
    primary_text_ = std::make_shared<const engine::ModelTokenizerText>(std::move(tokenizer));
  }
}

// The registry is rebuilt with the built-in kinds on every call.
base::Result<Pipeline> Pipeline::load(const fs::path& model_dir, engine::EngineConfig config) {
  const SchedulerRegistry registry = SchedulerRegistry::with_builtins();
  return load_with_schedulers(model_dir, std::move(config), registry);
}

base::Result<Pipeline> Pipeline::load_with_schedulers(const fs::path& model_dir, engine::EngineConfig config,
                                                      const SchedulerRegistry& registry) {
  // The backend is settled before the run-time settings are read, so a
  // refused backend never touches them.
  auto backend = pipeline_backend(config);
  // Returning here means a refused backend never reads the session settings from the environment.
  if (!backend) return std::unexpected(std::move(backend.error()));
  return load_resolved(model_dir, std::move(config), registry, ort::SessionConfig::from_env(), *backend);
}

base::Result<Pipeline> Pipeline::load_with_session_config(const fs::path& model_dir, engine::EngineConfig config,
                                                          const SchedulerRegistry& registry,
                                                          const ort::SessionConfig& session_config) {
  // The same backend refusal as `load_with_schedulers`, but the caller's session configuration
  // replaces the environment's.
  auto backend = pipeline_backend(config);
  if (!backend) return std::unexpected(std::move(backend.error()));
  return load_resolved(model_dir, std::move(config), registry, session_config, *backend);
}

base::Result<Pipeline> Pipeline::load_resolved(const fs::path& model_dir, engine::EngineConfig config,
                                               const SchedulerRegistry& registry,
                                               const ort::SessionConfig& session_config,
                                               engine::EngineDecodeBackend backend) {
  // Under Auto the package is resolved once just for the error wording. The successful result is
  // discarded, and `load_pipeline_components` resolves it again below.
  if (backend == engine::EngineDecodeBackend::Auto) {
    // Resolved once on its own first, so that a broken package is reported
    // as a resolution failure under Auto.
    if (auto first = load_pipeline_package(model_dir); !first) {
      return base::fail(fmt::format("Failed to resolve pipeline models: {}", first.error().to_string()));
    }
  }

  // Package and session errors alike are wrapped as a model load failure here.
  auto components = load_pipeline_components(model_dir, session_config);
  if (!components) return base::fail(fmt::format("Failed to load pipeline models: {}", components.error().to_string()));
  auto plan = PipelinePlan::build(components->package.spec, registry);
  if (!plan) return std::unexpected(std::move(plan.error()));

  // Plans that are not autoregressive keep no decoder state and a budget of 0.
  std::optional<engine::DecodeState> decode_state;
  std::string primary = primary_component_of(*plan);
  uint64_t budget = 0;
  // The budget comes from the decoder's present-KV layout (or none, when analysis finds no layout)
  // and the engine configuration. The state is built with the decoder's io and positions sections,
  // as `generate_autoregressive` later rebuilds it with this same budget.
  if (const auto* ar = plan->as<AutoregressivePlan>()) {
    const ort::OnnxSession* session = components->session(ar->decoder);
    if (!session) return base::fail(fmt::format("pipeline decoder '{}' was not loaded", ar->decoder));
    auto layout = engine::PresentKvLayout::analyze(*session, config.kv_page_size, config.kv_cache_dtype);
    if (!layout) return std::unexpected(std::move(layout.error()));
    auto fixed = engine::resolve_fixed_state_budget(config, *layout ? &**layout : nullptr);
    if (!fixed) return std::unexpected(std::move(fixed.error()));
    budget = *fixed;
    const metadata::PipelineSpec& spec = components->package.spec;
    const auto& io = spec.models.at(ar->decoder).io;
    auto state = engine::DecodeState::create(*session, io ? &*io : nullptr,
                                             spec.positions ? &*spec.positions : nullptr, budget);
    if (!state) return std::unexpected(std::move(state.error()));
    decode_state.emplace(std::move(*state));
  }
  return Pipeline(std::move(*components), std::move(decode_state), std::move(primary), std::move(*plan), budget);
}

std::string primary_component_of(const PipelinePlan& plan) {
  return std::visit(
      [](const auto& kind) -> std::string {
        using T = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<T, AutoregressivePlan>) {
          return kind.decoder;
        } else if constexpr (std::is_same_v<T, NestedAutoregressivePlan>) {
          return kind.outer;
        } else if constexpr (std::is_same_v<T, SinglePassPlan>) {
          return kind.model;
        } else if constexpr (std::is_same_v<T, std::unique_ptr<IterativePlan>>) {
          return kind->denoiser;
        } else {
          // Without stages the name is empty, so a later tokenizer lookup falls back to the shared
          // tokenizer.
          return kind.stages.empty() ? std::string() : kind.stages.back().name;
        }
      },
      plan.kind);
}

// Looked up on every call, the component's own tokenizer first and then the shared one. Without
// either, this is an error and not a null pointer.
base::Result<std::shared_ptr<const ort::ModelTokenizer>> Pipeline::primary_tokenizer() const {
  auto tokenizer = components_.tokenizer_for_component(primary_component_);
  if (!tokenizer) return base::fail(fmt::format("no tokenizer available for '{}'", primary_component_));
  return tokenizer;
}

// Hands out the object built in the constructor; nothing is rebuilt per call.
base::Result<std::shared_ptr<const engine::ModelTokenizerText>> Pipeline::primary_text() const {
  if (!primary_text_) return base::fail(fmt::format("no tokenizer available for '{}'", primary_component_));
  return primary_text_;
}

}  // namespace sabrel::pipeline
