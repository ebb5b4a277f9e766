// The server's store of persistent chat sessions: client-visible session ids
// ("sess-" and 32 hexadecimal digits, or a client's own id) mapped to the
// engine session ids that a model's driver created, each with that model:
// engine session ids are only unique within one engine, so a session may only
// be used and closed on the driver that created it.
//
// The store is bounded: inserting beyond `max_sessions` evicts the least
// recently used entry (inserted or touched longest ago) and hands its engine
// session back, and the caller closes that engine session through its
// model's driver; the registry itself never talks to a driver. Copies share one
// store. Every operation takes one lock for in-memory work only, so any
// request handler may call at any time. A holder that fails half-way leaves
// the lock poisoned, after which every operation fails with "session registry
// mutex poisoned". Nothing is kept on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/poison_mutex.h"
#include "sabrel-server/drivers/metrics.h"

namespace sabrel::server {

class LoadedModel;

// An engine session and the model whose driver created it. The store does not
// keep the model alive: an engine session ends with its model's engine, so a
// session whose model is gone has nothing left to close.
struct StoredSession {
  uint64_t engine_session = 0;
  std::weak_ptr<LoadedModel> owner{};
};

struct SessionEntry {
  StoredSession session;
  // The use counter's value when the entry was last inserted or touched.
  uint64_t tick = 0;
};

class SessionRegistry {
 public:
  // `max_sessions` is greater than zero. Stored sessions are counted in the
  // SessionsActive gauge of `metrics` (the process-wide one when null).
  explicit SessionRegistry(size_t max_sessions, std::shared_ptr<DriverMetrics> metrics = nullptr);

  // Stores `id` (replacing an entry of the same id, whose engine session is
  // not returned); returns the session of the entry evicted to make room.
  base::Result<std::optional<StoredSession>> insert(const std::string& id, StoredSession session);
  // What `insert_if_unchanged` did: `stored`, with the session evicted to
  // make room; or not, with the session another request stored meanwhile
  // (marked used).
  struct Outcome {
    bool stored = false;
    std::optional<StoredSession> evicted;
    std::optional<StoredSession> current;
  };
  // `insert`, but only while `id` holds nothing or still what the caller read
  // before it made `session` (`seen`): requests that start one session id at
  // once must not each keep a session of their own.
  base::Result<Outcome> insert_if_unchanged(const std::string& id, const std::optional<StoredSession>& seen,
                                            StoredSession session);
  // The stored session, marking it used; none when unknown.
  base::Result<std::optional<StoredSession>> touch(const std::string& id);
  base::Result<std::optional<StoredSession>> remove(const std::string& id);
  // Every stored id in redacted form, sorted bytewise.
  base::Result<std::vector<std::string>> redacted_ids() const;

  size_t max_sessions() const { return max_sessions_; }

  // For tests: marks the lock as left by a failed holder.
  void poison_for_testing() { inner_->poison(); }

 private:
  struct Store {
    std::unordered_map<std::string, SessionEntry> entries;
    uint64_t next_tick = 0;
    uint64_t raise_tick() {
      if (next_tick != UINT64_MAX) ++next_tick;
      return next_tick;
    }
  };
  std::optional<StoredSession> insert_locked(Store& store, const std::string& id, StoredSession session);
  std::shared_ptr<base::PoisonMutex<Store>> inner_;
  size_t max_sessions_;
  std::shared_ptr<DriverMetrics> metrics_;
};

// "sess-" followed by 16 bytes of the operating system's cryptographic random
// source as 32 lower-case hexadecimal digits; "OS CSPRNG failed" (with the
// system's error behind it) when the source fails.
base::Result<std::string> new_session_id();

// The form in which an id may be shown or logged: "sess-", at most eight
// characters after the prefix, and "…"; "[redacted]" for an id that does not
// begin with "sess-".
std::string redact_session_id(std::string_view id);

}  // namespace sabrel::server
