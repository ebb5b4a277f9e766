/*
 * Builds the server's HTTP router from rows of method, path, handler and body limit, adds the
 * debug and admin groups when the config turns them on, and wraps everything in the
 * request-tracing layer. The passed state is copied once into a shared const object. Every route's
 * closure holds that object, so the routes stay valid after build_router returns and after the
 * caller's state goes away.
 */
#include "sabrel-server/http/router.h"

#include <memory>
#include <string>

#include "sabrel-server/api/error.h"
#include "sabrel-server/http/tracing.h"
#include "sabrel-server/routes/admin.h"
#include "sabrel-server/routes/chat.h"
#include "sabrel-server/routes/completions.h"
#include "sabrel-server/routes/debug.h"
#include "sabrel-server/routes/embeddings.h"
#include "sabrel-server/routes/health.h"
#include "sabrel-server/routes/sessions.h"
#include "sabrel-server/routes/transcriptions.h"

namespace sabrel::server {

namespace {

using RouteFn = void (*)(const AppState&, http::Request, http::Responder);

}  // namespace

http::Router build_router(const AppState& state) {
  auto shared = std::make_shared<const AppState>(state);
  http::Router router;
  // Wraps a plain handler function in a closure that dereferences the shared state and moves the
  // request and responder through. Routes use the default body limit unless they are given one.
  auto add = [&](const char* method, const char* path, RouteFn fn, size_t limit = http::kDefaultBodyLimit) {
    router.route(
        method, path, [shared, fn](http::Request req, http::Responder resp) { fn(*shared, std::move(req), std::move(resp)); },
        limit);
  };
  add("GET", "/health", health);
  add("GET", "/v1/models", list_models);
  add("GET", "/v1/status", node_status);
  add("GET", "/v1/resources", resources);
  add("POST", "/v1/sessions", create_session);
  add("DELETE", "/v1/sessions/{id}", delete_session);
  add("POST", "/v1/completions", completions);
  add("POST", "/v1/embeddings", embeddings);
  add("POST", "/v1/audio/transcriptions", audio_transcriptions, kTranscriptionBodyLimit);
  add("POST", "/v1/chat/completions", chat_completions, kChatBodyLimit);
  // Routes in these two groups are registered only when their config flag is set.
  if (state.config.enable_debug_endpoints) {
    add("GET", "/v1/debug/config", debug_config);
    add("GET", "/v1/debug/sessions", debug_sessions);
    add("GET", "/v1/debug/kv", debug_kv);
    add("GET", "/v1/debug/trace", debug_trace);
    add("GET", "/v1/debug/trace/perfetto", debug_trace_perfetto);
  }
  if (state.config.enable_admin_endpoints) {
    add("GET", "/v1/admin/models", admin_list_models);
    add("POST", "/v1/admin/models/{id}/load", admin_load_model);
    add("DELETE", "/v1/admin/models/{id}", admin_unload_model);
    add("POST", "/v1/admin/resources/vram-limit", admin_set_vram_limit);
  }
  add("GET", "/metrics", metrics);
  // The tracing layer is added after every route has been registered.
  router.layer(request_tracing_middleware());
  return router;
}

}  // namespace sabrel::server
