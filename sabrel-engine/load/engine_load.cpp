/*
 * Builds an Engine from a model directory by filling Engine::Parts step by step and handing them
 * to the Engine constructor; the first failing step returns its error and nothing is built. The
 * order carries dependencies: the ORT session must exist before metadata can be synthesized from
 * its ports, the metadata before the KV capacity facts and decode plan, the KV layout before
 * memory setup, the target cache and the connector bridge, and the draft before default
 * speculation, which asks whether one was loaded. The helpers above the load turn configuration,
 * environment and metadata into checked values.
 */
#include "sabrel-engine/load/engine_load.h"

#include <cstdlib>

#include <fmt/format.h>

#include "inference-metadata/loader.h"
#include "lib/base/display.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "sabrel-engine/decode/names.h"
#include "sabrel-engine/engine_errors.h"
#include "sabrel-engine/kv/engine_connector.h"
#include "sabrel-engine/load/control_flow_guard.h"
#include "sabrel-engine/load/parts.h"
#include "sabrel-engine/speculative/default_mode.h"
#include "sabrel-genai-config/synthesis.h"

namespace sabrel::engine {

namespace {

constexpr std::string_view kLogTarget = "sabrel_engine::engine";
constexpr std::string_view kOrtLoadHint =
    "ONNX Runtime could not load this model; if it requires native execution, set decode_backend = "
    "EngineDecodeBackend::Native (or SABREL_BACKEND=native)";

// The cap only lowers a value that exists: 4096 capped at 2048 gives 2048, and an absent value
// stays absent whatever the cap.
std::optional<uint64_t> capped(std::optional<uint64_t> value, std::optional<uint64_t> cap) {
  if (value && cap) return std::min(*value, *cap);
  return value;
}

std::optional<std::string> env_value(const char* name) {
  const char* raw = std::getenv(name);
  return raw ? std::optional<std::string>(raw) : std::nullopt;
}

// The metadata file, the synthesis from genai_config.json, or the defaults.
base::Result<metadata::InferenceMetadata> resolve_metadata(const ModelFiles& files, const ort::OnnxSession& session) {
  // files.metadata is present when a metadata file was found; its own load error then fails the
  // load rather than falling back.
  if (files.metadata) {
    if (!*files.metadata) return fail_wrapped(files.metadata->error(), "Failed to load metadata: {}");
    return **files.metadata;
  }
  // Without a metadata file, genai_config.json is converted using the session's graph ports and
  // the past-KV element type; a conversion error fails the load, while finding nothing to convert
  // falls back to defaults with a warning.
  const genai::ComponentGraphPorts ports = genai::ComponentGraphPorts::from_session(session);
  auto synthesized = genai::synthesize_decoder_metadata(files.model_dir, kv_element_type_hint(session.inputs()), &ports);
  if (!synthesized) return fail_wrapped(synthesized.error(), "Failed to convert genai_config.json: {}");
  if (*synthesized) {
    base::log::info(kLogTarget,
                    "No inference_metadata.yaml found; derived inference metadata from genai_config.json "
                    "(onnxruntime-genai compatibility)");
    return std::move(**synthesized);
  }
  base::log::warn(kLogTarget, "No inference metadata found, using defaults");
  return metadata::InferenceMetadata{};
}

// Load step 12 and 14: page bytes, governor, scheduler and the target's pages.
base::Result<void> set_up_memory(const EngineConfig& config, Engine::Parts& parts) {
  // Page layers come from the present-KV layout when there is one; without it, page bytes are
  // sized with no layers, from the configured page size and the quantized-dtype flag.
  std::vector<KvPageLayer> layers;
  if (parts.layout) layers = page_layers(*parts.layout);
  auto geometry = kv_page_bytes(parts.layout ? std::optional<std::span<const KvPageLayer>>(layers) : std::nullopt,
                                config.kv_page_size, kv::is_quantized(config.kv_cache_dtype));
  if (!geometry) return std::unexpected(std::move(geometry.error()));
  auto governor = build_host_governor(config.vram_limit, config.host_ram_limit, config.disk_spill_limit,
                                      config.allow_runtime_override, *geometry);
  if (!governor) return fail_wrapped(governor.error(), "Failed to initialize Resource Governor: {}");
  parts.scheduler.emplace(scheduler_settings(config, *geometry), governor->governor.ledger());
  parts.governor.emplace(std::move(*governor));
  return {};
}

base::Result<kv::PagedKvCache> target_cache(const EngineConfig& config, const std::optional<PresentKvLayout>& layout) {
  // Without a layout the cache has only a page size and count; with one, page size and dtype come
  // from the layout and each layer gets its shape, while the page count comes from config either
  // way.
  if (!layout) return kv::PagedKvCache(config.kv_page_size, config.kv_page_count);
  return kv::PagedKvCache::with_layer_configs(layout->page_size, layout->kv_dtype, layout->layer_shapes(),
                                              config.kv_page_count);
}

// A graph input that nothing feeds would fail every request inside ONNX
// Runtime; the load says which ones instead.
base::Result<void> check_decoder_inputs_fed(const DecoderKvPlan& plan, const ort::OnnxSession& session,
                                            const metadata::InferenceMetadata& metadata) {
  // The io spec is passed only when the metadata has a model section with io; otherwise it is
  // null.
  const metadata::ModelIoSpec* io = metadata.model && metadata.model->io ? &*metadata.model->io : nullptr;
  auto unfed = unfed_decoder_inputs(plan, session, io);
  if (!unfed) return std::unexpected(std::move(unfed.error()));
  if (unfed->empty()) return {};
  return base::fail(fmt::format(
      "the decoder has inputs that nothing feeds: {}; declare them in the inference metadata's model.io (loop "
      "state, for a recurrent input) or export the decoder without them",
      base::quoted_list(*unfed)));
}

}  // namespace

// Accepts only a positive decimal integer: valid UTF-8, surrounding whitespace trimmed, one
// optional leading '+'. " +4096 " gives 4096; "-1", "4k", "0" and 20-digit values above
// 18446744073709551615 give none, the last through the checked multiply and add.
std::optional<uint64_t> parse_kv_max_len(const std::optional<std::string>& raw) {
  if (!raw || !base::is_valid_utf8(*raw)) return std::nullopt;
  std::string_view text = base::trim_whitespace(*raw);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, uint64_t(c - '0'), &value))
      return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return value;
}

base::Result<DecodePlanFacts> kv_capacity_facts(const metadata::InferenceMetadata& metadata,
                                                std::optional<uint64_t> cap) {
  DecodePlanFacts facts;
  // Both limits take the environment cap; max_len stays absent without a model section.
  if (metadata.model) facts.max_len = capped(metadata.model->max_sequence_length, cap);
  facts.shared_kv_capacity = capped(gqa_kv_capacity(metadata), cap);
  if (metadata.model && metadata.model->attention) {
    const metadata::AttentionConfig& attention = *metadata.model->attention;
    // A zero window is rejected; an absent one stays absent, and sink tokens default to 0.
    if (attention.sliding_window && *attention.sliding_window == 0)
      return base::fail("model.attention.sliding_window must be greater than zero");
    facts.sliding_window = attention.sliding_window;
    facts.sink_tokens = attention.sink_tokens.value_or(0);
  }
  return facts;
}

std::optional<std::string> kv_element_type_hint(std::span<const ort::IoTensorInfo> inputs) {
  // Only the first past-KV input decides: if its type is not one of the three float types, no hint
  // is given even when a later input has one.
  for (const ort::IoTensorInfo& input : inputs) {
    if (!is_past_kv_name(input.name)) continue;
    switch (input.element_type) {
      case ort::ElementType::Float32: return "float32";
      case ort::ElementType::Float16: return "float16";
      case ort::ElementType::BFloat16: return "bfloat16";
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

base::Result<void> check_capabilities(const metadata::InferenceMetadata& metadata) {
  const std::vector<std::string> supported = metadata::supported_capabilities();
  if (auto unsupported = metadata.unsupported_capabilities(supported))
    return base::fail(fmt::format("Unsupported capabilities: {}", base::quoted_list(*unsupported)));
  return {};
}

base::Result<Engine> Engine::load(const std::filesystem::path& model_dir, EngineConfig config) {
  // Session options come from the environment here and in load_files, which also loads without a
  // connector store.
  return load_with_session_config(model_dir, std::move(config), ort::SessionConfig::from_env());
}

base::Result<Engine> Engine::load_files(ModelFiles files, EngineConfig config) {
  return load_resolved(std::move(files), std::move(config), ort::SessionConfig::from_env(), nullptr);
}

base::Result<Engine> Engine::load_with_session_config(const std::filesystem::path& model_dir, EngineConfig config,
                                                      ort::SessionConfig session_config,
                                                      std::shared_ptr<kv::KvConnector> connector_store) {
  auto files = resolve_model_files(model_dir);
  if (!files) return fail_wrapped(files.error(), "Failed to resolve model directory: {}");
  return load_resolved(std::move(*files), std::move(config), std::move(session_config), std::move(connector_store));
}

base::Result<Engine> Engine::load_resolved(ModelFiles files, EngineConfig config, ort::SessionConfig session_config,
                                           std::shared_ptr<kv::KvConnector> connector_store) {
  // The directory is copied before files is moved into parts, because the connector bridge needs
  // it near the end.
  const std::filesystem::path model_dir = files.model_dir;
  Parts parts;
  parts.files = std::move(files);

  auto backend = resolve_decode_backend(config.decode_backend);
  if (!backend) return std::unexpected(std::move(backend.error()));
  // The native backend is refused before any ONNX Runtime work is done.
  if (*backend == EngineDecodeBackend::Native) return base::fail(std::string(kNativeBackendLoadMessage));

  // Runs before the session is opened, so the warning appears even if the load then fails; its
  // result is ignored.
  warn_on_control_flow(session_config, parts.files.model_file);

  auto env = ort::OrtEnvironment::acquire("sabrel-engine");
  if (!env) return fail_wrapped(env.error(), "Failed to create ORT environment: {}");
  parts.env.emplace(std::move(*env));

  auto session = ort::OnnxSession::load(*parts.env, parts.files.model_file, session_config);
  // A session failure carries the hint that the model may need the native backend.
  if (!session) return std::unexpected(wrap_error(session.error(), "Failed to load ORT session: {}").context(std::string(kOrtLoadHint)));
  parts.session = std::move(*session);

  auto metadata = resolve_metadata(parts.files, *parts.session);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  parts.metadata = std::move(*metadata);
  if (auto r = check_capabilities(parts.metadata); !r) return std::unexpected(std::move(r.error()));

  // SABREL_KV_MAX_LEN, when set and well-formed, caps the metadata's lengths; a malformed value
  // means no cap.
  auto facts = kv_capacity_facts(parts.metadata, parse_kv_max_len(env_value("SABREL_KV_MAX_LEN")));
  if (!facts) return std::unexpected(std::move(facts.error()));
  auto plan = choose_decode_plan(*parts.session, *facts);
  if (!plan) return std::unexpected(std::move(plan.error()));
  parts.plan = std::move(*plan);
  // Checked right after the plan so that a decoder with unfed inputs fails the load instead of
  // every request.
  if (auto r = check_decoder_inputs_fed(parts.plan, *parts.session, parts.metadata); !r) {
    return std::unexpected(std::move(r.error()));
  }

  auto tokenizer = load_tokenizer(parts.files.tokenizer_file);
  if (!tokenizer) return fail_wrapped(tokenizer.error(), "Failed to load tokenizer: {}");
  parts.tokenizer = std::make_shared<const ort::ModelTokenizer>(std::move(*tokenizer));

  auto fim = FimTokens::load(parts.files.model_dir);
  if (!fim) return std::unexpected(std::move(fim.error()));
  parts.fim = std::move(*fim);

  auto layout = PresentKvLayout::analyze(*parts.session, config.kv_page_size, config.kv_cache_dtype);
  if (!layout) return std::unexpected(std::move(layout.error()));
  parts.layout = std::move(*layout);

  if (auto r = set_up_memory(config, parts); !r) return std::unexpected(std::move(r.error()));
  // The draft model gets the max_len already capped by the environment.
  auto draft = load_draft_model(config, *parts.env, session_config, facts->max_len);
  if (!draft) return std::unexpected(std::move(draft.error()));
  parts.draft = std::move(*draft);
  auto cache = target_cache(config, parts.layout);
  if (!cache) return std::unexpected(std::move(cache.error()));
  parts.cache.emplace(std::move(*cache));

  auto speculation = resolve_default_speculation(config, parts.draft.has_value(), parts.files, parts.metadata,
                                                 *parts.session, *parts.env, session_config, parts.heads);
  if (!speculation) return std::unexpected(std::move(speculation.error()));
  parts.default_speculation = std::move(*speculation);

  auto bridge = build_connector_bridge(config, model_dir, parts.layout, std::move(connector_store));
  if (!bridge) return std::unexpected(std::move(bridge.error()));
  parts.bridge.emplace(std::move(*bridge));

  parts.prefix_page_budget = kv::default_prefix_page_budget(config.kv_page_count);
  // At least one speculative draft token: a configured 0 becomes 1.
  parts.draft_speculative_tokens = std::max<uint64_t>(config.draft_speculative_tokens, 1);
  return Engine(std::move(parts));
}

}  // namespace sabrel::engine
