/*
 * Validates the configuration and model list, then builds the model registry and the session store
 * into one AppState. A failed check or a failed registry load returns that error, and nothing is
 * built.
 */
#include "sabrel-server/server_state.h"

#include "lib/base/utf8.h"
#include "sabrel-server/http/metrics.h"

namespace sabrel::server {

base::Result<AppState> build_server_state(std::vector<ModelSpec> specs, ServerConfig config, ModelLoadFn loader) {
  if (specs.empty()) return base::fail("at least one model spec is required");
  if (base::trim_whitespace(config.node_id).empty()) return base::fail("node_id must not be empty");
  if (config.max_output_tokens == 0) return base::fail("max_output_tokens must be greater than zero");
  if (config.max_sessions == 0) return base::fail("max_sessions must be greater than zero");
  if (config.max_queue_depth == 0) return base::fail("max_queue_depth must be greater than zero");
  if (config.max_loaded_models && *config.max_loaded_models == 0)
    return base::fail("max_loaded_models must be greater than zero when set");
  // Registry creation runs only after every check has passed, and its error is passed through
  // without being reworded.
  auto registry = ModelRegistry::create(std::move(specs), config, ServerMetrics::global_handle(), std::move(loader));
  if (!registry) return std::unexpected(std::move(registry).error());
  // The session store is sized by max_sessions, which the checks above have already found to be
  // nonzero.
  SessionRegistry sessions(config.max_sessions, ServerMetrics::global_handle());
  return AppState{std::move(config), std::move(*registry), std::move(sessions)};
}

std::string default_model_id(const AppState& state) {
  return state.registry.default_model_id().value_or("sabrel-model");
}

}  // namespace sabrel::server
