// The read-only routes that report on the server without touching
// generation: GET /health, /v1/models, /v1/status, /v1/resources and
// /metrics. Each takes a copy of the shared state.
//
// `health`, `list_models` and `node_status` answer at once from the registry,
// the session store and the metrics. `resources` and `metrics` ask the
// default model's driver for its resource snapshot; the driver answers when
// it takes the request from its queue, so they wait on the blocking pool,
// never on the event loop. None of them loads a model.
#pragma once

#include "lib/http/message.h"
#include "sabrel-scheduler/governor.h"
#include "sabrel-server/api/info_responses.h"
#include "sabrel-server/server_state.h"

namespace sabrel::server {

void health(const AppState& state, http::Request request, http::Responder responder);
void list_models(const AppState& state, http::Request request, http::Responder responder);
void node_status(const AppState& state, http::Request request, http::Responder responder);
void resources(const AppState& state, http::Request request, http::Responder responder);
void metrics(const AppState& state, http::Request request, http::Responder responder);

// The answer record of a governor snapshot (also the VRAM-limit answer).
ResourcesResponse resources_response(const scheduler::GovernorSnapshot& snapshot);
// "8589934592", "0.9", "1", "auto".
std::string resource_limit_text(const scheduler::ResourceLimit& limit);

}  // namespace sabrel::server
