// `POST /v1/sessions` and `DELETE /v1/sessions/{id}`: persistent chat
// sessions on the default model, whose engine keeps the conversation's KV
// state between requests. Neither route loads a model; both answer 500 "no
// model loaded" while the default model is not loaded. The driver round trips
// run on the blocking pool; the session store's lock is never held across one.
#pragma once

#include "lib/http/message.h"
#include "sabrel-server/server_state.h"

namespace sabrel::server {

void create_session(const AppState& state, http::Request request, http::Responder responder);
void delete_session(const AppState& state, http::Request request, http::Responder responder);

}  // namespace sabrel::server
