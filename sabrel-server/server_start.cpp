#include "sabrel-server/server_start.h"

#include "lib/base/log.h"
#include "lib/http/server.h"
#include "sabrel-server/http/router.h"
#include "sabrel-server/registry/model_sources.h"
#include "sabrel-server/server_node_id.h"
#include "sabrel-server/server_state.h"

namespace sabrel::server {

base::Result<void> serve(ServeOptions options) {
  ServerConfig config = std::move(options.config);
  config.node_id = options.node_id ? std::move(*options.node_id) : default_node_id();

  std::vector<ModelSpec> specs;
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
  if (!state) return std::unexpected(std::move(state).error());

  base::log::info("sabrel_server::cli", "starting sabrel server",
                  {base::log::Field::display("addr", options.addr.text), {"model", default_model_id(*state)}});

  auto server = http::Server::bind(options.addr.ip, options.addr.port, options.addr.scope_id);
  if (!server) return std::unexpected(std::move(server).error());
  http::Router router = build_router(*state);
  server->serve(std::move(router), 0, "sabrel_server::http");
  return base::fail("the HTTP server stopped");
}

}  // namespace sabrel::server
