/*
 * Turns the serve options into a running server in a fixed order. It validates the connection
 * limits, fixes the node id, and reads the model specs from the first source that is set. It then
 * builds the shared state, binds the listener and serves. Bad limits are therefore refused before
 * any model source is read or any model is built. serve blocks in the server loop and returns only
 * with an error.
 */
#include "sabrel-server/server_start.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "lib/base/log.h"
#include "lib/http/server.h"
#include "sabrel-server/http/router.h"
#include "sabrel-server/registry/model_sources.h"
#include "sabrel-server/server_node_id.h"
#include "sabrel-server/server_state.h"

namespace sabrel::server {

namespace {

// One day, the bound for both timeouts.
constexpr uint64_t kMaxTimeoutSecs = 86400;

base::Result<http::ConnectionLimits> connection_limits(const ServeOptions& o) {
  // Each timeout must be 1 to 86400 seconds; 0 or 90000 is refused with a message naming the
  // field.
  for (auto [name, secs] : {std::pair<const char*, uint64_t>{"header_timeout", o.header_timeout_secs},
                            std::pair<const char*, uint64_t>{"keep_alive_timeout", o.keep_alive_timeout_secs}}) {
    if (secs == 0 || secs > kMaxTimeoutSecs) {
      return base::fail(fmt::format("{} must be between 1 and {} seconds, not {}", name, kMaxTimeoutSecs, secs));
    }
  }
  if (o.max_connections == 0) return base::fail("max_connections must be greater than zero");
  http::ConnectionLimits limits;
  limits.header_timeout = std::chrono::seconds(o.header_timeout_secs);
  limits.idle_timeout = std::chrono::seconds(o.keep_alive_timeout_secs);
  limits.max_connections = static_cast<size_t>(o.max_connections);
  return limits;
}

}  // namespace

base::Result<void> serve(ServeOptions options) {
  auto limits = connection_limits(options);
  if (!limits) return std::unexpected(std::move(limits.error()));
  ServerConfig config = std::move(options.config);
  // A given node id is kept as it is; otherwise default_node_id chooses one.
  config.node_id = options.node_id ? std::move(*options.node_id) : default_node_id();

  std::vector<ModelSpec> specs;
  // The sources are tried in this order; when none is set, the spec list stays empty.
  if (options.model) {
    specs.push_back(single_model_spec(*options.model, options.model_id));
  } else if (options.models_dir) {
    auto listed = list_models_dir(*options.models_dir);
    if (!listed) return std::unexpected(std::move(listed).error());
    specs = std::move(*listed);
  } else if (options.models_config) {
    auto loaded = load_models_config(*options.models_config);
    if (!loaded) return std::unexpected(std::move(loaded).error());
    specs = std::move(*loaded);
  }

  auto state = build_server_state(std::move(specs), std::move(config));
  // A failure while building the state is returned before any socket is bound.
  if (!state) return std::unexpected(std::move(state).error());

  base::log::info("sabrel_server::cli", "starting sabrel server",
                  {base::log::Field::display("addr", options.addr.text), {"model", default_model_id(*state)}});

  auto server = http::Server::bind(options.addr.ip, options.addr.port, options.addr.scope_id);
  if (!server) return std::unexpected(std::move(server).error());
  http::Router router = build_router(*state);
  // Returns only when the server stops, and that is reported as a failure because there is no
  // normal stop.
  server->serve(std::move(router), 0, "sabrel_server::http", *limits);
  return base::fail("the HTTP server stopped");
}

}  // namespace sabrel::server
