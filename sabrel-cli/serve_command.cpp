// `serve`: the options of the command line become the serve routine's, which
// runs the HTTP server until the process ends.
#include "sabrel-cli/commands.h"
#include "sabrel-server/server_start.h"

namespace sabrel::cli {

base::Result<void> run_serve(ServeArgs args) {
  server::ServeOptions o;
  o.model = std::move(args.model);
  o.model_id = std::move(args.model_id);
  o.models_dir = std::move(args.models_dir);
  o.models_config = std::move(args.models_config);
  o.node_id = std::move(args.node_id);
  o.addr.ip = args.addr.ip;
  o.addr.scope_id = args.addr.scope_id;
  o.addr.port = args.addr.port;
  o.addr.text = args.addr.to_string();
  server::ServerConfig& c = o.config;
  c.max_output_tokens = args.max_output_tokens;
  c.max_sessions = args.max_sessions;
  c.max_queue_depth = args.max_queue_depth;
  c.enable_debug_endpoints = args.enable_debug_endpoints;
  c.enable_admin_endpoints = args.enable_admin_endpoints;
  c.allow_private_media_urls = args.allow_private_media_urls;
  c.max_loaded_models = args.max_loaded_models;
  // The engine's defaults, as `generate` uses them, with the KV storage type chosen here.
  c.engine_config.kv_cache_dtype = args.kv_cache_dtype;
  o.header_timeout_secs = args.header_timeout_secs;
  o.keep_alive_timeout_secs = args.keep_alive_timeout_secs;
  o.max_connections = args.max_connections;
  return server::serve(std::move(o));
}

}  // namespace sabrel::cli
