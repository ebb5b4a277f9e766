// Keeps a request's stop strings out of streamed text.
//
// The engine stops at a stop string, but the token that completes it is
// still reported with its text, and a stop string can be spread over several
// tokens. A streaming task pushes every text piece through one buffer and
// sends only what it releases: text before a stop string, never the stop
// string or anything after it, and nothing that could still grow into one
// (that tail waits in `pending` until later text decides). At the end of the
// generation the task discards `pending` (stopped on a stop condition) or
// flushes it (any other end). Owned by one task; no locking.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sabrel::server {

class StopSequenceBuffer {
 public:
  // Empty stop strings are dropped; the order of the others is kept.
  explicit StopSequenceBuffer(const std::vector<std::string>& stops);

  // Appends `text` and returns what may be sent now (possibly empty).
  std::string push(std::string_view text);

  // Text held back as a possible start of a stop string.
  const std::string& pending() const { return pending_; }
  void discard() { pending_.clear(); }
  std::string flush() {
    std::string out;
    out.swap(pending_);
    return out;
  }

 private:
  std::vector<std::string> stops_;
  std::string pending_;
};

}  // namespace sabrel::server
