// The connector bridge an engine builds at load.
//
// With store settings in the configuration the engine keeps finished KV
// chunks in a local tiered store and reuses them for later prompts; without,
// it gets a disabled bridge over the null connector, so the request paths
// never ask whether a store exists. Chunk keys carry a namespace (the
// configured one, else the model directory's name) and the model's KV layer
// count, so models sharing a store do not read each other's chunks.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/error.h"
#include "sabrel-engine/engine_config.h"
#include "sabrel-engine/kv/bridge.h"
#include "sabrel-engine/kv/connector_bridge.h"
#include "sabrel-kv/connector.h"

namespace sabrel::engine {

// The namespace of a model directory: its final component (invalid UTF-8
// replaced), or "sabrel-model" when it has none.
std::string connector_namespace_of(const std::filesystem::path& model_dir);

// The engine's bridge. `shared_store`, when given with store settings, is
// used instead of a new store of those settings, so engines of one process
// can share their chunks. Fails with the store's construction error.
base::Result<ConnectorBridge> build_connector_bridge(const EngineConfig& config, const std::filesystem::path& model_dir,
                                                     const std::optional<PresentKvLayout>& layout,
                                                     std::shared_ptr<kv::KvConnector> shared_store = nullptr);

}  // namespace sabrel::engine
