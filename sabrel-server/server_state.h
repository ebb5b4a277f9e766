// The shared state of a running server and how it is built.
//
// `AppState` is what every route handler receives: the validated
// `ServerConfig`, the `ModelRegistry` and the `SessionRegistry`. The registry
// and the session store are shared handles, so copies of the state see the
// same models and sessions; the configuration is read-only.
//
// `build_server_state` validates the configuration and builds the registry,
// loading every eager model synchronously on the calling thread, before any
// socket exists. The drivers and the session store report into the
// process-wide `ServerMetrics`.
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-server/registry/model_sources.h"
#include "sabrel-server/registry/registry.h"
#include "sabrel-server/registry/session_registry.h"
#include "sabrel-server/server_config.h"

namespace sabrel::server {

struct AppState {
  ServerConfig config;
  ModelRegistry registry;
  SessionRegistry sessions;
};

// Checks, in this order: "at least one model spec is required", "node_id
// must not be empty" (blank after trimming), "max_output_tokens must be
// greater than zero", "max_sessions must be greater than zero",
// "max_queue_depth must be greater than zero", "max_loaded_models must be
// greater than zero when set"; then builds the registry (its load error is
// returned unchanged) and an empty session store of `max_sessions`.
base::Result<AppState> build_server_state(std::vector<ModelSpec> specs, ServerConfig config,
                                          ModelLoadFn loader = nullptr);

// The registry's default model id, or "sabrel-model" when it has none.
std::string default_model_id(const AppState& state);

}  // namespace sabrel::server
