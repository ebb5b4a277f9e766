// A process-wide pool of threads for work that may block: waiting on a
// driver's reply, feeding a response stream, loading a model.
//
// The HTTP event loop never blocks; a handler that must wait hands its work
// here. Jobs start in submission order. The pool grows a thread whenever no
// idle one is there, up to `kMaxBlockingThreads`; beyond that jobs queue.
// Threads that stay idle for 10 seconds exit. A job must not throw: one that
// does is logged and dropped, and the thread lives on.
#pragma once

#include <cstddef>
#include <functional>

namespace http {

inline constexpr size_t kMaxBlockingThreads = 512;

void spawn_blocking(std::move_only_function<void()> job);

}  // namespace http
