// The HTTP API's router: the fixed table of routes, the debug and admin
// groups when enabled (absent otherwise, so their paths answer 404 like any
// unknown path), the larger body limits of the transcription and chat routes
// (the server's budget of body bytes held at once bounds them together), and the
// request-tracing middleware around everything. Built once by the serve
// routine; immutable afterwards. Each handler gets its own copy of the state.
#pragma once

#include "lib/http/router.h"
#include "sabrel-server/server_state.h"

namespace sabrel::server {

// 25 MiB: audio uploads.
inline constexpr size_t kTranscriptionBodyLimit = 25 * 1024 * 1024;
// 32 MiB: a chat request with one image data URI at its limit (27,962,028
// base64 characters) and the rest of its JSON.
inline constexpr size_t kChatBodyLimit = 32 * 1024 * 1024;

http::Router build_router(const AppState& state);

}  // namespace sabrel::server
