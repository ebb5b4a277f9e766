/*
 * Loads one served model from its directory into a `LoadedModel`. It first loads an optional chat
 * template, then decides from the metadata file or genai_config.json whether the directory is a
 * pipeline package, and takes one of two paths. The engine path resolves the files, combines the
 * declared context limit with the engine's own cap, loads the tokenizer and spawns a batch driver.
 * The pipeline path picks a tokenizer, inspects component inputs to bind image and audio, loads
 * the pipeline, works out the required media and spawns a pipeline driver. A metadata file parsed
 * during discovery is passed on through `read` so that the engine path reuses it.
 */
#include "sabrel-server/registry/model_loader.h"

#include <chrono>
#include <system_error>

#include "inference-metadata/loader.h"
#include "lib/base/mmap_file.h"
#include "lib/base/utf8.h"
#include "lib/json/reader.h"
#include "sabrel-engine/engine.h"
#include "sabrel-engine/load/model_files.h"
#include "sabrel-genai-config/genai_config.h"
#include "sabrel-genai-config/model_dir.h"
#include "sabrel-pipeline/runtime/pipeline.h"
#include "sabrel-server/drivers/engine.h"
#include "sabrel-server/drivers/pipeline.h"

namespace sabrel::server {
namespace {

namespace fs = std::filesystem;

std::string display(const fs::path& p) { return base::from_utf8_lossy(p.native()); }

// A status error counts as "not a regular file" instead of throwing.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Whether tokenizer_config.json holds a "chat_template" string; a file that
// cannot be read or parsed declares none.
bool tokenizer_config_declares_template(const fs::path& dir) {
  const fs::path file = dir / "tokenizer_config.json";
  if (!regular_file(file)) return false;
  // Any read or parse failure yields false, which the caller treats as no template declared.
  auto text = base::read_file(file.string());
  if (!text) return false;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return false;
  const json::JsonValue* source = value->as_object().find("chat_template");
  return source && source->is_string();
}

// Returns a null pointer, not a failure, when neither chat_template.jinja nor a template string in
// tokenizer_config.json is present; once either is present, a template that fails to load fails
// the whole model load.
base::Result<std::shared_ptr<const ort::ChatTemplate>> load_chat_template(const fs::path& dir) {
  if (!regular_file(dir / "chat_template.jinja") && !tokenizer_config_declares_template(dir)) {
    return std::shared_ptr<const ort::ChatTemplate>();
  }
  auto loaded = ort::ChatTemplate::load(dir);
  if (!loaded) return std::unexpected(base::Error(loaded.error()));
  return std::make_shared<const ort::ChatTemplate>(std::move(*loaded));
}

// Whether the directory holds a pipeline package: a metadata file with a
// pipeline section or, without a metadata file, a genai_config.json with
// both vision and embedding sections. The metadata file read here is kept in
// `read`, so that the rest of the load does not read it again.
ort::OrtResult<bool> declares_pipeline(const fs::path& dir, std::optional<engine::ReadMetadataFile>& read) {
  std::error_code ec;
  // Checked first so that a missing directory is reported as such instead of being taken for a
  // single-model directory.
  if (!fs::is_directory(dir, ec)) {
    return std::unexpected(ort::OrtError::invalid_argument("model directory does not exist: " + display(dir)));
  }
  // The metadata file takes precedence: when it exists, genai_config.json is not consulted. A
  // metadata file that fails to parse fails discovery even though its result has been stored in
  // `read`.
  if (std::optional<fs::path> metadata_file = genai::find_inference_metadata(dir)) {
    read.emplace(engine::ReadMetadataFile{*metadata_file, metadata::load_inference_metadata(*metadata_file)});
    const auto& metadata = read->result;
    if (!metadata) return std::unexpected(ort::OrtError::invalid_argument(metadata.error().to_string()));
    return metadata->pipeline.has_value();
  }
  std::optional<fs::path> genai_file = genai::find_genai_config(dir);
  // Neither file present means a single-model directory.
  if (!genai_file) return false;
  auto config = genai::GenAiConfig::from_file(*genai_file);
  if (!config) return std::unexpected(ort::OrtError::invalid_argument(config.error().to_string()));
  // Both sections are needed; a config with only vision or only embedding is treated as a single
  // model.
  return config->model.vision.has_value() && config->model.embedding.has_value();
}

// The kind of the directory: a resolved and admitted pipeline package, or
// none for a single-model directory (its metadata file, when read, in `read`).
ort::OrtResult<std::optional<pipeline::PipelinePackage>> discover_pipeline(
    const fs::path& dir, std::optional<engine::ReadMetadataFile>& read) {
  auto is_pipeline = declares_pipeline(dir, read);
  if (!is_pipeline) return std::unexpected(std::move(is_pipeline.error()));
  if (!*is_pipeline) return std::optional<pipeline::PipelinePackage>();
  // The full package is loaded only after the cheaper check has said pipeline.
  auto package = pipeline::load_pipeline_package(dir);
  if (!package) return std::unexpected(std::move(package.error()));
  return std::optional<pipeline::PipelinePackage>(std::move(*package));
}

base::Result<std::shared_ptr<LoadedModel>> load_engine_model(const ModelSpec& spec, const ServerConfig& config,
                                                             std::shared_ptr<const ort::ChatTemplate> chat_template,
                                                             std::shared_ptr<DriverMetrics> metrics,
                                                             std::optional<engine::ReadMetadataFile> read) {
  // Passing `read` lets file resolution reuse the metadata already parsed during discovery.
  auto files = engine::resolve_model_files(spec.path, std::move(read));
  if (!files) return base::fail("Failed to resolve model directory: " + files.error().to_string());
  // Starts as no limit; only a metadata file can declare one, and a failed metadata load ends the
  // model load here.
  base::Result<std::optional<size_t>> context_limit = std::optional<size_t>();
  if (files->metadata_file) context_limit = context_limit_of(*files->metadata_file, *files->metadata);
  if (!context_limit) return std::unexpected(std::move(context_limit.error()));
  auto tokenizer = engine::load_tokenizer(files->tokenizer_file);
  if (!tokenizer) return base::fail("Failed to load tokenizer: " + tokenizer.error().to_string());
  auto engine = engine::Engine::load_files(std::move(*files), config.engine_config);
  if (!engine) return std::unexpected(std::move(engine.error()));
  // Without a metadata file the engine described the model from
  // genai_config.json: its declared length is the limit the routes check. A
  // KV cache of fixed capacity (a static cache, a shared buffer) caps it, or
  // is the limit when nothing is declared: a prompt or `max_tokens` beyond
  // it is refused up front rather than cut short as if it had finished.
  if (std::optional<uint64_t> own = engine->model_context_limit()) {
    const size_t limit = static_cast<size_t>(*own);
    // The smaller value wins. Example: metadata declaring 8192 and an engine cap of 4096 gives
    // 4096; no declared limit and a cap of 2048 gives 2048.
    if (!*context_limit || limit < **context_limit) context_limit->emplace(limit);
  }
  // Read before the engine is moved into the driver, which owns it from then on.
  std::optional<engine::FimTokens> fim = engine->fim_tokens();
  auto driver = spawn_batch_driver(std::move(*engine), kDriverMaxBatch, config.max_queue_depth, std::move(metrics));
  if (!driver) return std::unexpected(std::move(driver.error()));
  // Engine models pass false for is_pipeline, no image binding and no audio input; the required
  // media are left to the constructor's default.
  return std::make_shared<LoadedModel>(spec.id, std::move(*driver),
                                       std::make_shared<const ort::ModelTokenizer>(std::move(*tokenizer)),
                                       std::move(chat_template), *context_limit, std::move(fim), false, nullptr,
                                       std::nullopt);
}

base::Result<std::shared_ptr<LoadedModel>> load_pipeline_model(const ModelSpec& spec, const ServerConfig& config,
                                                               pipeline::PipelinePackage package,
                                                               std::shared_ptr<const ort::ChatTemplate> chat_template,
                                                               std::shared_ptr<DriverMetrics> metrics) {
  // A pipeline's context limit comes only from its metadata file; there is no engine cap on this
  // path, and no metadata file means no limit.
  auto context_limit = load_context_limit(package.metadata_path);
  if (!context_limit) return std::unexpected(std::move(context_limit.error()));

  // The decoder's own tokenizer, else the package's shared one.
  std::optional<fs::path> tokenizer_file;
  // The decoder's path is looked up with at(), so the package must list one whenever the decoder
  // declares its own tokenizer.
  if (auto decoder = package.spec.models.find("decoder"); decoder != package.spec.models.end() &&
                                                          decoder->second.tokenizer) {
    tokenizer_file = package.component_tokenizer_paths.at("decoder");
  } else {
    tokenizer_file = package.tokenizer_path;
  }
  if (!tokenizer_file) return base::fail("pipeline model has no decoder or shared tokenizer");
  auto tokenizer = engine::load_tokenizer(*tokenizer_file);
  if (!tokenizer) return base::fail("Failed to load pipeline tokenizer: " + tokenizer.error().to_string());

  // Opens every component only to read its inputs, separately from the full pipeline load below.
  auto inputs = inspect_pipeline_models(spec.path);
  if (!inputs) return base::fail("Failed to inspect pipeline models: " + inputs.error().to_string());
  std::shared_ptr<const preprocess::ImageProcessorBinding> image_binding;
  // Without an image program the binding stays null and the image flag of the required media stays
  // false.
  if (package.preprocessing && package.preprocessing->image) {
    auto bound = bind_image_outputs(*inputs, *package.preprocessing->image, package.spec.vision);
    if (!bound) return std::unexpected(std::move(bound.error()));
    image_binding = std::make_shared<const preprocess::ImageProcessorBinding>(std::move(*bound));
  }
  // Runs for every pipeline; none means the model takes no audio.
  auto audio_input = find_audio_input(*inputs, package.spec.strategy);
  if (!audio_input) return std::unexpected(std::move(audio_input.error()));

  auto loaded = pipeline::Pipeline::load(spec.path, config.engine_config);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // Computed before the pipeline is moved into the driver, because the plan and spec are read from
  // it.
  const RequiredMedia required = required_media(loaded->plan(), loaded->spec(), image_binding.get(), *audio_input);
  auto driver = spawn_pipeline_driver(std::move(*loaded), config.max_queue_depth, std::move(metrics));
  if (!driver) return std::unexpected(std::move(driver.error()));
  return std::make_shared<LoadedModel>(spec.id, std::move(*driver),
                                       std::make_shared<const ort::ModelTokenizer>(std::move(*tokenizer)),
                                       std::move(chat_template), *context_limit, std::nullopt, true,
                                       std::move(image_binding), std::move(*audio_input), required);
}

}  // namespace

uint64_t unix_millis_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // The count is signed, so a clock set before the epoch gives 0 instead of wrapping.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// Stamps `last_request_at` with the load time, so a freshly loaded model counts as just used.
LoadedModel::LoadedModel(std::string id_, DriverHandle driver_, std::shared_ptr<const ort::ModelTokenizer> tokenizer_,
                         std::shared_ptr<const ort::ChatTemplate> chat_template_, std::optional<size_t> context_limit_,
                         std::optional<engine::FimTokens> fim_tokens_, bool is_pipeline_,
                         std::shared_ptr<const preprocess::ImageProcessorBinding> image_binding_,
                         std::optional<preprocess::AudioInputSpec> audio_input_, RequiredMedia required_media_)
    : id(std::move(id_)),
      driver(std::move(driver_)),
      tokenizer(std::move(tokenizer_)),
      chat_template(std::move(chat_template_)),
      context_limit(context_limit_),
      fim_tokens(std::move(fim_tokens_)),
      is_pipeline(is_pipeline_),
      image_binding(std::move(image_binding_)),
      audio_input(std::move(audio_input_)),
      required_media(required_media_),
      last_request_at(unix_millis_now()) {}

// The chat template is loaded before the kind of model is known, so both paths share it and a bad
// template fails either.
base::Result<std::shared_ptr<LoadedModel>> LoadedModel::load(const ModelSpec& spec, const ServerConfig& config,
                                                             std::shared_ptr<DriverMetrics> metrics) {
  auto chat_template = load_chat_template(spec.path);
  if (!chat_template) return std::unexpected(std::move(chat_template.error()));
  std::optional<engine::ReadMetadataFile> read;
  auto package = discover_pipeline(spec.path, read);
  // Discovery errors are OrtErrors; they are wrapped here with a prefix.
  if (!package) return base::fail("Failed to discover pipeline directory: " + package.error().to_string());
  if (*package) {
    return load_pipeline_model(spec, config, std::move(**package), std::move(*chat_template), std::move(metrics));
  }
  return load_engine_model(spec, config, std::move(*chat_template), std::move(metrics), std::move(read));
}

ort::OrtResult<bool> is_pipeline_package(const std::filesystem::path& dir) {
  // A throwaway `read`: the metadata parsed during the check is discarded.
  std::optional<engine::ReadMetadataFile> read;
  return declares_pipeline(dir, read);
}

ort::OrtResult<ComponentInputs> inspect_pipeline_models(const std::filesystem::path& dir) {
  // The package is resolved and admitted again, and every component opened
  // on the configured provider only to read its inputs; the sessions, the
  // tokenizers and the environment reference are released on return.
  auto components = pipeline::load_pipeline_components(dir, ort::SessionConfig::from_env());
  if (!components) return std::unexpected(std::move(components.error()));
  ComponentInputs out;
  // Inputs keep the session's order, and a component without inputs still gets an empty entry.
  for (const auto& [name, session] : components->sessions) {
    std::vector<ComponentInput>& list = out[name];
    for (const ort::IoTensorInfo& input : session->inputs()) {
      list.push_back(ComponentInput{input.name, input.dims, input.element_type});
    }
  }
  return out;
}

base::Result<std::optional<size_t>> load_context_limit(const std::optional<std::filesystem::path>& metadata_file) {
  if (!metadata_file) return std::optional<size_t>();
  return context_limit_of(*metadata_file, metadata::load_inference_metadata(*metadata_file));
}

base::Result<std::optional<size_t>> context_limit_of(const std::filesystem::path& metadata_file,
                                                     const metadata::MetadataResult<metadata::InferenceMetadata>& metadata) {
  // A failed metadata load is reported with the file's path as context.
  if (!metadata) return std::unexpected(base::Error(metadata.error()).context("failed to load " + display(metadata_file)));
  // A missing model section or a missing max_sequence_length means no limit, not a failure.
  if (!metadata->model || !metadata->model->max_sequence_length) return std::optional<size_t>();
  return std::optional<size_t>(static_cast<size_t>(*metadata->model->max_sequence_length));
}

}  // namespace sabrel::server
