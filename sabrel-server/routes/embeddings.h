// `POST /v1/embeddings`: one vector per input, the mean over the input's
// tokens of the model's hidden-state output, unnormalised, as numbers or as
// Base64 text. Inputs are embedded one after another on the model's driver,
// queued with its other work (no admission permit, never 429).
#pragma once

#include "lib/http/message.h"
#include "sabrel-server/server_state.h"

namespace sabrel::server {

// The route handler; the body is read on the event loop, the rest runs on
// the blocking pool.
void embeddings(const AppState& state, http::Request request, http::Responder responder);

}  // namespace sabrel::server
