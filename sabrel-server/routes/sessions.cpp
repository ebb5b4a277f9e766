/*
 * Creates and deletes persistent chat sessions on the default model. Each handler captures the
 * registries from the shared state and runs its work on the blocking pool through answer_blocking.
 * create_blocking asks the model's driver for an engine session and stores it, together with the
 * model, under a fresh id. delete_blocking takes the entry out of the store and then closes its
 * engine session. A session the store evicts to make room is closed during the create that evicted
 * it.
 */
#include "sabrel-server/routes/sessions.h"

#include <fmt/format.h>

#include <utility>

#include "sabrel-server/api/info_responses.h"
#include "sabrel-server/routes/chat_support.h"

namespace sabrel::server {

namespace {

// The checks run from cheap to costly: a loaded model, not a pipeline, a new id, and only then the
// engine session.
RouteResult create_blocking(const ModelRegistry& registry, SessionRegistry& sessions) {
  std::shared_ptr<LoadedModel> model = registry.get_loaded("");
  if (!model) return std::unexpected(ApiError::internal("no model loaded"));
  if (model->is_pipeline) return std::unexpected(ApiError::bad_request("sessions are not supported by pipeline models"));
  auto id = new_session_id();
  if (!id)
    return std::unexpected(ApiError::internal(fmt::format("session id generation failed: {}", id.error().message())));
  DriverHandle driver = model->driver;
  auto engine_session = driver.create_session();
  if (!engine_session)
    return std::unexpected(
        ApiError::internal(fmt::format("session create failed: {}", engine_session.error().message())));
  // The stored entry holds the model's shared pointer, so the model stays alive as long as the
  // session. The result is an optional evicted entry.
  auto evicted = sessions.insert(*id, StoredSession{*engine_session, model});
  if (!evicted)
    return std::unexpected(ApiError::internal(fmt::format("session registry failed: {}", evicted.error().message())));
  // When the insert evicted an older session, that session is closed here, and a failure to close
  // it turns this create into an error answer.
  if (*evicted) {
    if (auto closed = close_evicted_session(**evicted); !closed) return std::unexpected(closed.error());
  }
  return into_http(SessionCreated{std::move(*id)}.into_response());
}

RouteResult delete_blocking(const ModelRegistry& registry, SessionRegistry& sessions, const std::string& id) {
  std::shared_ptr<LoadedModel> model = registry.get_loaded("");
  if (!model) return std::unexpected(ApiError::internal("no model loaded"));
  // The entry is taken out of the store first and closed afterwards, outside the store call.
  auto removed = sessions.remove(id);
  if (!removed)
    return std::unexpected(ApiError::internal(fmt::format("session registry failed: {}", removed.error().message())));
  // An unknown id answers 404 with no error type.
  if (!*removed) return std::unexpected(ApiError{std::nullopt, fmt::format("session {} not found", id), 404});
  if (auto closed = close_stored_session(**removed, "session close failed: "); !closed)
    return std::unexpected(closed.error());
  // Success is an empty 204.
  return http::Response::empty(204);
}

}  // namespace

void create_session(const AppState& state, http::Request, http::Responder responder) {
  answer_blocking(std::move(responder), [registry = state.registry, sessions = state.sessions]() mutable {
    return create_blocking(registry, sessions);
  });
}

void delete_session(const AppState& state, http::Request request, http::Responder responder) {
  const std::string* id = request.param("id");
  // A missing id parameter becomes an empty id and takes the same lookup path.
  std::string session = id ? *id : std::string();
  answer_blocking(std::move(responder),
                  [registry = state.registry, sessions = state.sessions, session = std::move(session)]() mutable {
                    return delete_blocking(registry, sessions, session);
                  });
}

}  // namespace sabrel::server
