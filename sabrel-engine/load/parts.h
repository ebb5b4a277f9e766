// The components the load builds, in the order it builds them, before they
// move into the `Engine`. Internal to the engine's sources.
#pragma once

#include <memory>
#include <optional>

#include "sabrel-engine/engine.h"
#include "sabrel-engine/kv/connector_bridge.h"

namespace sabrel::engine {

struct Engine::Parts {
  std::optional<ort::OrtEnvironment> env;
  std::shared_ptr<const ort::OnnxSession> session;
  ModelFiles files;
  metadata::InferenceMetadata metadata;
  DecoderKvPlan plan;
  std::shared_ptr<const ort::ModelTokenizer> tokenizer;
  std::optional<FimTokens> fim;
  std::optional<PresentKvLayout> layout;
  std::optional<EngineGovernor> governor;
  std::optional<scheduler::RequestScheduler> scheduler;
  std::optional<kv::PagedKvCache> cache;
  uint64_t prefix_page_budget = 1;
  std::optional<ConnectorBridge> bridge;
  SpeculationMode default_speculation;
  uint64_t draft_speculative_tokens = 1;
  std::optional<DraftModelState> draft;
  SpeculativeHeads heads;
};

}  // namespace sabrel::engine
