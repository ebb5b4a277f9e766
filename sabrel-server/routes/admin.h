// Operator routes that steer the model registry and the memory budget
// (mounted only with `--enable-admin-endpoints`): list the declared models,
// load one, unload one, and change the default model's VRAM limit. They map
// registry and driver results to HTTP answers and keep no state; loads and
// driver round trips run on the blocking pool.
#pragma once

#include "lib/http/message.h"
#include "sabrel-server/server_state.h"

namespace sabrel::server {

void admin_list_models(const AppState& state, http::Request request, http::Responder responder);
void admin_load_model(const AppState& state, http::Request request, http::Responder responder);
void admin_unload_model(const AppState& state, http::Request request, http::Responder responder);
void admin_set_vram_limit(const AppState& state, http::Request request, http::Responder responder);

}  // namespace sabrel::server
