/*
 * Handles the operator routes. Each one reads the path id or JSON body, calls the model registry
 * or the default model's driver, and maps the outcome to an HTTP status. Listing and unloading
 * answer on the calling thread. Loading and the VRAM change run through answer_blocking with
 * captured copies, since they can wait on a model load or a driver round trip.
 */
#include "sabrel-server/routes/admin.h"

#include <fmt/format.h>

#include <utility>

#include "sabrel-scheduler/resource_limit.h"
#include "sabrel-server/api/info_responses.h"
#include "sabrel-server/api/requests.h"
#include "sabrel-server/routes/chat_support.h"
#include "sabrel-server/routes/health.h"

namespace sabrel::server {

namespace {
// An absent `id` parameter becomes an empty string that the handlers pass on unchecked.
std::string path_id(const http::Request& request) {
  const std::string* id = request.param("id");
  return id ? *id : std::string();
}
}  // namespace

void admin_list_models(const AppState& state, http::Request, http::Responder responder) {
  std::move(responder).send(into_http(AdminModelList{state.registry.admin_entries()}.into_response()));
}

void admin_load_model(const AppState& state, http::Request request, http::Responder responder) {
  // The registry and id are captured by value, so the blocking task needs nothing from the
  // request. contains is checked first so that an undeclared model gets 404 rather than the 500 of
  // a failed load.
  answer_blocking(std::move(responder), [registry = state.registry, id = path_id(request)]() -> RouteResult {
    if (!registry.contains(id)) return std::unexpected(ApiError{std::nullopt, fmt::format("model '{}' not found", id), 404});
    auto model = registry.get_or_load(id);
    if (!model)
      return std::unexpected(
          ApiError::internal(fmt::format("failed to load model '{}': {}", id, model.error().cause().to_string())));
    return into_http(AdminLoadResponse{id}.into_response());
  });
}

void admin_unload_model(const AppState& state, http::Request request, http::Responder responder) {
  std::string id = path_id(request);
  if (!state.registry.unload(id))
    return std::move(responder).send(
        error_response(ApiError{std::nullopt, fmt::format("model '{}' is not loaded", id), 404}));
  // 204 without a body confirms the unload; 404 means the model was not loaded.
  std::move(responder).send(http::Response::empty(204));
}

void admin_set_vram_limit(const AppState& state, http::Request request, http::Responder responder) {
  auto body = read_json_body(request, &read_set_vram_limit_request);
  if (!body) return std::move(responder).send(std::move(body.error()));
  // The limit is parsed before any model lookup, so a malformed limit answers 400 even when no
  // model is loaded.
  auto limit = scheduler::parse_resource_limit(body->limit);
  if (!limit) return std::move(responder).send(error_response(ApiError::bad_request(limit.error().to_string())));
  // The empty name selects the default model. Only an already loaded one is used; this route never
  // loads a model.
  std::shared_ptr<LoadedModel> model = state.registry.get_loaded("");
  if (!model) return std::move(responder).send(error_response(ApiError::internal("no model loaded")));
  answer_blocking(std::move(responder), [model = std::move(model), limit = *limit]() -> RouteResult {
    DriverHandle driver = model->driver;
    auto reply = driver.set_vram_limit(limit);
    if (!reply) {
      const std::string& message = reply.error().message();
      // The driver-stopped message is passed on as is, while other round-trip failures get the
      // override prefix.
      if (message == kDriverStoppedMessage) return std::unexpected(ApiError::internal(message));
      return std::unexpected(ApiError::internal(fmt::format("resource override failed: {}", message)));
    }
    // The outer result is the driver round trip and the inner one the engine's answer. Disabled
    // overrides answer 403, and other refusals answer 409 with the governor's own error text when
    // it gave one.
    if (!*reply) {
      const engine::SetVramLimitError& refused = reply->error();
      if (refused.kind() == engine::SetVramLimitError::Kind::OverrideDisabled)
        return std::unexpected(ApiError{std::nullopt, refused.to_string(), 403});
      std::string text = refused.governor_error() ? refused.governor_error()->to_string() : refused.to_string();
      return std::unexpected(ApiError{std::nullopt, std::move(text), 409});
    }
    return into_http(resources_response(**reply).into_response());
  });
}

}  // namespace sabrel::server
