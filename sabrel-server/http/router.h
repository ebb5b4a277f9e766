// The HTTP API's router: the fixed table of routes, the debug and admin
// groups when enabled (absent otherwise, so their paths answer 404 like any
// unknown path), the larger body limit of the transcription route, and the
// request-tracing middleware around everything. Built once by the serve
// routine; immutable afterwards. Each handler gets its own copy of the state.
#pragma once

#include "lib/http/router.h"
#include "sabrel-server/server_state.h"

namespace sabrel::server {

// 25 MiB: audio uploads.
inline constexpr size_t kTranscriptionBodyLimit = 25 * 1024 * 1024;

http::Router build_router(const AppState& state);

}  // namespace sabrel::server
