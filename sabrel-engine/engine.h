// A loaded model, ready to generate.
//
// `Engine::load` turns a model directory into an engine: the decoder's ONNX
// Runtime session, the inference metadata (read, synthesized from
// genai_config.json, or defaults), the capability check, the KV plan, the
// tokenizer and fill-in-the-middle sentinels, the present-KV layout, the
// resource governor, request scheduler, paged KV cache and prefix cache. The
// load either returns a complete engine or releases everything it built.
//
// One thread owns an engine and makes every call on it (the command line's
// thread, or a model's driver thread in the server); nothing inside locks,
// except the governor and its byte ledger, which status routes may read from
// other threads through `resource_snapshot`. Every generation runs in a
// session: a persistent one (`create_session`, `generate_in_session`,
// `close_session`) or a throw-away one that `generate_stream` opens and
// closes around a single request. The streaming callback is called on the
// owning thread once per committed token, before the next decoder step.
//
// Greedy, unconstrained requests whose speculation mode the engine can serve
// (a draft model, prompt lookup, or a loaded proposer head) run through the
// speculative driver; everything else through the plain token loop.
//
// With store settings in its configuration the engine keeps the full KV
// chunks of finished requests in an external store and loads them into fresh
// sessions whose prompts start with the same tokens (`connector_bridge`).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "inference-metadata/inference_metadata.h"
#include "lib/base/error.h"
#include "sabrel-engine/decode/state.h"
#include "sabrel-engine/embedding.h"
#include "sabrel-engine/engine_config.h"
#include "sabrel-engine/engine_session.h"
#include "sabrel-engine/generation/batched.h"
#include "sabrel-engine/generation/fim.h"
#include "sabrel-engine/generation/model_tokenizer_text.h"
#include "sabrel-engine/generation/output.h"
#include "sabrel-engine/generation/request.h"
#include "sabrel-engine/kv/bridge.h"
#include "sabrel-engine/kv/connector_bridge.h"
#include "sabrel-engine/kv/prefix.h"
#include "sabrel-engine/load/memory.h"
#include "sabrel-engine/load/model_files.h"
#include "sabrel-engine/speculative/draft_model.h"
#include "sabrel-engine/speculative/driver.h"
#include "sabrel-engine/speculative/heads.h"
#include "sabrel-kv/paged_cache.h"
#include "sabrel-kv/prefix_cache.h"
#include "sabrel-ort/binding/env.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-scheduler/request_scheduler.h"

namespace sabrel::engine {

// The error of `Engine::set_vram_limit`.
class SetVramLimitError {
 public:
  enum class Kind : uint8_t { OverrideDisabled, Governor };
  static SetVramLimitError override_disabled() { return SetVramLimitError(Kind::OverrideDisabled, {}); }
  static SetVramLimitError governor(scheduler::GovernorError e) { return SetVramLimitError(Kind::Governor, std::move(e)); }
  Kind kind() const { return kind_; }
  const std::optional<scheduler::GovernorError>& governor_error() const { return governor_; }
  std::string to_string() const;

 private:
  SetVramLimitError(Kind kind, std::optional<scheduler::GovernorError> e) : kind_(kind), governor_(std::move(e)) {}
  Kind kind_;
  std::optional<scheduler::GovernorError> governor_;
};

class Engine {
 public:
  // Reads the session settings from the environment.
  static base::Result<Engine> load(const std::filesystem::path& model_dir, EngineConfig config);
  // `connector_store`, with store settings in `config`, is the store the
  // engine's connector bridge uses instead of building its own: engines of
  // one process can share their KV chunks.
  static base::Result<Engine> load_with_session_config(const std::filesystem::path& model_dir, EngineConfig config,
                                                       ort::SessionConfig session_config,
                                                       std::shared_ptr<kv::KvConnector> connector_store = nullptr);
  // `load` with the model's files resolved by the caller (their metadata read
  // once, there).
  static base::Result<Engine> load_files(ModelFiles files, EngineConfig config);

  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) = delete;  // members must go in order; an engine is moved, never reassigned
  Engine(const Engine&) = delete;
  ~Engine();

  // --- generation ---
  base::Result<GenerationOutput> generate(GenerateRequest request);
  base::Result<GenerationOutput> generate_stream(GenerateRequest request, const TokenCallback& callback);
  // The native backend's entry; always fails (this build has no native decoder).
  base::Result<GenerationOutput> generate_native(GenerateRequest request);

  // --- persistent sessions ---
  base::Result<uint64_t> create_session();
  base::Result<void> close_session(uint64_t id);
  base::Result<size_t> session_token_count(uint64_t id) const;
  base::Result<GenerationOutput> generate_in_session(uint64_t id, GenerateRequest request,
                                                     const TokenCallback& callback);

  // --- embeddings and fill-in-the-middle ---
  base::Result<std::vector<float>> embed(std::span<const TokenId> ids, const EmbeddingOptions& options);
  // Stops at every end-of-sequence id and at the FIM sentinels the vocabulary has.
  GenerateOptions add_fim_stop_tokens(const FimTokens& fim, GenerateOptions options) const;
  const std::optional<FimTokens>& fim_tokens() const { return fim_; }

  // --- how work runs ---
  // A batch of `max_batch` rows over a batched decoder of this engine's
  // decoder session (static-cache models, and shared-buffer past/present
  // models with a known length). The engine must outlive the batch.
  base::Result<ContinuousBatch> continuous_batch(uint64_t max_batch);
  // Whether a request would go to the speculative driver.
  bool speculation_enabled(const GenerateOptions& options) const;
  std::expected<scheduler::VramLimitChange, SetVramLimitError> set_vram_limit(scheduler::ResourceLimit limit);
  scheduler::GovernorSnapshot resource_snapshot() const;

  // --- what was loaded ---
  const ModelFiles& files() const { return files_; }
  const metadata::InferenceMetadata& metadata() const { return metadata_; }
  const ort::ModelTokenizer& tokenizer() const { return *tokenizer_; }
  std::shared_ptr<const ort::ModelTokenizer> shared_tokenizer() const { return tokenizer_; }
  const ort::OnnxSession* decoder_session() const { return session_.get(); }
  const DecoderKvPlan& decode_plan() const { return plan_; }
  const std::optional<PresentKvLayout>& present_kv_layout() const { return layout_; }
  EngineDecodeBackend backend() const { return backend_; }
  const SpeculationMode& default_speculation() const { return default_speculation_; }
  uint64_t draft_speculative_tokens() const { return draft_speculative_tokens_; }
  const SpeculationCounters& speculation_counters() const { return speculation_counters_; }
  bool has_draft_model() const { return draft_.has_value(); }
  const PrefixStats& prefix_stats() const { return prefix_stats_; }
  // The external KV store's bridge (disabled without store settings), with
  // the counters of the last request.
  const ConnectorBridge& connector_bridge() const { return connector_bridge_; }
  const scheduler::RequestScheduler& scheduler() const { return scheduler_; }
  const kv::PagedKvCache& kv_cache() const { return cache_; }
  // The context limit of the model alone: its declared length, capped by a
  // fixed KV capacity of the decode plan.
  std::optional<uint64_t> model_context_limit() const;

 // The components as the load builds them (load/parts.h); internal.
  struct Parts;

 private:
  explicit Engine(Parts parts);
  static base::Result<Engine> load_resolved(ModelFiles files, EngineConfig config, ort::SessionConfig session_config,
                                            std::shared_ptr<kv::KvConnector> connector_store);

  base::Result<GenerationOutput> generate_in_session_impl(uint64_t id, GenerateRequest request, uint8_t kind,
                                                          const TokenCallback& callback);
  // Admits the request or withdraws it, so a refused request never blocks later ones.
  base::Result<void> admit(uint64_t id, uint64_t prompt_len, uint64_t max_new_tokens, uint8_t kind);
  std::optional<uint64_t> context_limit(const GenerateOptions& options) const;
  PrefixStore prefix_store();
  // Frees the paged sequences of a session whose record a failed generation dropped.
  void drop_session_record(uint64_t id, const EngineSession& record);

  // Declared in release order, reversed: sessions and their decoder states go
  // first, the ONNX Runtime session before the environment that created it.
  ort::OrtEnvironment env_;
  std::shared_ptr<const ort::OnnxSession> session_;
  ModelFiles files_;
  metadata::InferenceMetadata metadata_;
  DecoderKvPlan plan_;
  std::shared_ptr<const ort::ModelTokenizer> tokenizer_;
  std::shared_ptr<const ModelTokenizerText> token_text_;
  std::optional<FimTokens> fim_;
  std::optional<PresentKvLayout> layout_;
  EngineGovernor governor_;
  scheduler::RequestScheduler scheduler_;
  kv::PagedKvCache cache_;
  kv::PrefixCache prefix_cache_;
  ExportedSequences exported_;
  PrefixStats prefix_stats_;
  ConnectorBridge connector_bridge_;
  SpeculationMode default_speculation_;
  uint64_t draft_speculative_tokens_ = 1;
  SpeculationCounters speculation_counters_;
  std::optional<DraftModelState> draft_;
  SpeculativeHeads heads_;
  EngineDecodeBackend backend_ = EngineDecodeBackend::Ort;
  std::unordered_map<uint64_t, EngineSession> sessions_;
};

}  // namespace sabrel::engine
