/*
 * Builds the engine's connector bridge from its configuration. Without connector settings the
 * result is a disabled bridge; otherwise the store is the shared one when given, or a new
 * LocalTiered store built from the settings. The namespace is the configured one, else the model
 * directory's last real component. The chunk size, layer count and settings are then passed on to
 * ConnectorBridge::create.
 */
#include "sabrel-engine/kv/engine_connector.h"

#include <algorithm>

#include "lib/base/utf8.h"
#include "sabrel-kv/local_tiered.h"

namespace sabrel::engine {

std::string connector_namespace_of(const std::filesystem::path& model_dir) {
  // The last real component: trailing separators and "." steps name the
  // directory before them; a root or ".." names none.
  std::filesystem::path last;
  // Iterating a path yields its components. For "/models/llama/" these are "/", "models", "llama"
  // and an empty one, so last ends as "llama".
  for (const std::filesystem::path& part : model_dir) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    last = part;
  }
  // For "/" the last component is the root separator, whose filename is empty, so the fallback
  // name is used.
  if (last.filename().empty() || last.native() == "..") return "sabrel-model";
  return base::from_utf8_lossy(last.native());
}

base::Result<ConnectorBridge> build_connector_bridge(const EngineConfig& config, const std::filesystem::path& model_dir,
                                                     const std::optional<PresentKvLayout>& layout,
                                                     std::shared_ptr<kv::KvConnector> shared_store) {
  if (!config.connector) return ConnectorBridge::disabled();
  std::shared_ptr<kv::KvConnector> store = std::move(shared_store);
  if (!store) {
    auto created = kv::LocalTiered::create(*config.connector);
    if (!created) return std::unexpected(base::Error(created.error()));
    store = std::move(*created);
  }
  std::string ns = config.connector_namespace ? *config.connector_namespace : connector_namespace_of(model_dir);
  const uint64_t chunk =
      config.connector_chunk_tokens == 0 ? ConnectorBridge::kDefaultChunkTokens : config.connector_chunk_tokens;
  // Without a layout, or with zero layers, the key's layer count is 1.
  const uint64_t layers = layout ? std::max<uint64_t>(layout->num_layers, 1) : 1;
  return ConnectorBridge::create(std::move(store), std::move(ns), chunk, 0, config.connector_cost_per_token, layers,
                                 config.connector_chunk_class);
}

}  // namespace sabrel::engine
