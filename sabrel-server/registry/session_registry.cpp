/*
 * Keeps the bounded session map behind one poisonable mutex. Each public operation takes the lock,
 * fails with the poisoned text if an earlier holder failed, and otherwise works on the shared map.
 * Each insert or touch stamps the entry with a fresh tick from the store's counter, and
 * insert_locked evicts the entry with the smallest tick once the map is full, so tick order is
 * recency order. The SessionsActive gauge rises when the map grows and falls on remove. New ids
 * are hex-encoded kernel randomness behind the prefix.
 */
#include "sabrel-server/registry/session_registry.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace sabrel::server {
namespace {

// Every operation returns this exact text once the lock is poisoned.
constexpr std::string_view kPoisoned = "session registry mutex poisoned";
// Generated ids carry this prefix, and redact_session_id shows part of an id only when it starts
// with it.
constexpr std::string_view kPrefix = "sess-";

// Fills `buf` from the kernel's random source, through getrandom when the
// system has it and /dev/urandom otherwise; an errno on failure.
int fill_random(unsigned char* buf, size_t len) {
  // getrandom may return fewer bytes than asked, so `filled` tracks progress and each call asks
  // only for the rest. EINTR retries, ENOSYS switches to the device, and any other errno is
  // returned at once.
  size_t filled = 0;
  bool use_device = false;
  while (filled < len && !use_device) {
    ssize_t n = ::getrandom(buf + filled, len - filled, 0);
    if (n >= 0) {
      filled += static_cast<size_t>(n);
    } else if (errno == ENOSYS) {
      use_device = true;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  // Reached either with the buffer full or after ENOSYS. The device read continues from `filled`,
  // so bytes already obtained are kept.
  if (filled == len) return 0;
  // O_CLOEXEC keeps the descriptor out of any program started by exec.
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  while (filled < len) {
    ssize_t n = ::read(fd, buf + filled, len - filled);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n == 0) {
      // A zero-byte read is end of file; it is reported as EIO instead of looping forever.
      err = EIO;
      break;
    } else if (errno != EINTR) {
      err = errno;
      break;
    }
  }
  ::close(fd);
  // err stays 0 only when the loop filled the buffer, and close runs on every path after a
  // successful open.
  return err;
}

// One engine session of one model instance.
bool same_session(const StoredSession& a, const StoredSession& b) {
  // owner_before in both directions compares control blocks, so the owners match only when both
  // came from the same model, even after it is gone. Comparing lock() results would make any two
  // released models equal.
  return a.engine_session == b.engine_session && !a.owner.owner_before(b.owner) && !b.owner.owner_before(a.owner);
}

}  // namespace

// A null `metrics` falls back to the process-wide metrics, so metrics_ is never null for raise and
// lower. The store sits behind a shared_ptr, so registry copies share one map and one lock.
SessionRegistry::SessionRegistry(size_t max_sessions, std::shared_ptr<DriverMetrics> metrics)
    : inner_(std::make_shared<base::PoisonMutex<Store>>()),
      max_sessions_(max_sessions),
      metrics_(metrics ? std::move(metrics) : default_driver_metrics()) {}

// Runs with the lock held. The victim scan is linear in the map size. Example: with max 2 and
// entries a (tick 3) and b (tick 5), inserting c evicts a and stamps c with 6.
std::optional<StoredSession> SessionRegistry::insert_locked(Store& store, const std::string& id,
                                                           StoredSession session) {
  auto& entries = store.entries;
  const size_t before = entries.size();
  std::optional<StoredSession> evicted;
  // `before > 0` keeps the scan from dereferencing begin() of an empty map.
  if (before >= max_sessions_ && before > 0) {
    auto victim = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->second.tick < victim->second.tick) victim = it;
    }
    evicted = std::move(victim->second.session);
    entries.erase(victim);
  }
  // Once the counter reaches UINT64_MAX it stops rising, and later entries share that tick.
  uint64_t tick = store.raise_tick();
  entries.insert_or_assign(id, SessionEntry{std::move(session), tick});
  // The gauge rises only when the map grew. An eviction followed by a new id leaves the size, and
  // so the gauge, unchanged.
  if (entries.size() > before) metrics_->raise(Gauge::SessionsActive);
  return evicted;
}

base::Result<std::optional<StoredSession>> SessionRegistry::insert(const std::string& id, StoredSession session) {
  auto store = inner_->lock();
  if (store.poisoned()) return base::fail(std::string(kPoisoned));
  return insert_locked(*store, id, std::move(session));
}

base::Result<SessionRegistry::Outcome> SessionRegistry::insert_if_unchanged(const std::string& id,
                                                                           const std::optional<StoredSession>& seen,
                                                                           StoredSession session) {
  auto store = inner_->lock();
  if (store.poisoned()) return base::fail(std::string(kPoisoned));
  // The insert goes ahead when the id is absent, or when the caller saw a session that is the same
  // engine session of the same model. A caller that saw nothing but now finds an entry loses.
  auto it = store->entries.find(id);
  // An id removed meanwhile is free again.
  const bool unchanged = it == store->entries.end() || (seen && same_session(it->second.session, *seen));
  Outcome outcome;
  if (unchanged) {
    outcome.stored = true;
    outcome.evicted = insert_locked(*store, id, std::move(session));
  } else {
    // The losing caller goes on with the current session, so this counts as a use. The caller's
    // own new session is not stored.
    it->second.tick = store->raise_tick();
    outcome.current = it->second.session;
  }
  return outcome;
}

base::Result<std::optional<StoredSession>> SessionRegistry::touch(const std::string& id) {
  auto store = inner_->lock();
  if (store.poisoned()) return base::fail(std::string(kPoisoned));
  auto it = store->entries.find(id);
  if (it == store->entries.end()) return std::optional<StoredSession>();
  // Raising the tick on every lookup is what makes eviction least-recently-used rather than
  // oldest-inserted.
  it->second.tick = store->raise_tick();
  return std::optional<StoredSession>(it->second.session);
}

base::Result<std::optional<StoredSession>> SessionRegistry::remove(const std::string& id) {
  auto store = inner_->lock();
  if (store.poisoned()) return base::fail(std::string(kPoisoned));
  auto it = store->entries.find(id);
  if (it == store->entries.end()) return std::optional<StoredSession>();
  // The session is moved out before erase destroys the entry, and the gauge drops only when an
  // entry was really removed.
  StoredSession session = std::move(it->second.session);
  store->entries.erase(it);
  metrics_->lower(Gauge::SessionsActive);
  return std::optional<StoredSession>(std::move(session));
}

base::Result<std::vector<std::string>> SessionRegistry::redacted_ids() const {
  auto store = inner_->lock();
  if (store.poisoned()) return base::fail(std::string(kPoisoned));
  std::vector<std::string> ids;
  ids.reserve(store->entries.size());
  // The unordered map has no stable order, so the redacted ids are sorted for a deterministic
  // listing.
  for (const auto& [id, entry] : store->entries) ids.push_back(redact_session_id(id));
  std::sort(ids.begin(), ids.end());
  return ids;
}

base::Result<std::string> new_session_id() {
  unsigned char bytes[16];
  // A random-source failure is returned as an error carrying the OS error text; no id is produced
  // then.
  if (int err = fill_random(bytes, sizeof bytes); err != 0) {
    return std::unexpected(base::Error(base::os_error_text(err)).context("OS CSPRNG failed"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(kPrefix);
  id.reserve(kPrefix.size() + 32);
  // Each byte becomes two digits, high nibble first: 0x3c gives "3c", so every id is 5 + 32 = 37
  // characters.
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xf]);
  }
  return id;
}

std::string redact_session_id(std::string_view id) {
  // An id without the prefix, such as a client's own id, is hidden entirely.
  if (!id.starts_with(kPrefix)) return "[redacted]";
  std::string out(kPrefix);
  // substr clamps at the end, so a short id keeps what it has: "sess-ab" becomes "sess-ab…".
  out.append(id.substr(kPrefix.size(), 8));
  // The ellipsis, written as its UTF-8 bytes.
  out.append("\xE2\x80\xA6");
  return out;
}

}  // namespace sabrel::server
