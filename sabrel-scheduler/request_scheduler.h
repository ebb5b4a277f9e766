// Admits an engine's generation requests in arrival order, at most
// `max_running` at a time, and only when the KV bytes a request may need
// ((prompt + max new tokens) * bytes per token) fit in the governor's
// `ByteLedger`. Admission is strictly first come, first served: a refused
// request stays at the front and blocks those behind it. Refusal is not an
// error; `admit_next` simply admits nothing.
//
// Owned by one engine and used from its thread; the only lock taken is the
// ledger's, for each reserve and release.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "sabrel-scheduler/byte_ledger.h"

namespace sabrel::scheduler {

struct SchedulerSettings {
  uint64_t max_running = 32;
  std::optional<uint64_t> bytes_per_token;  // none: bytes do not limit admission
  // Carried with the settings for the engine; admission does not use them.
  uint64_t limit_wide = 65536;
  uint16_t limit_narrow = 256;
};

struct WaitingRequest {
  uint64_t id = 0;
  uint64_t session = 0;
  uint64_t prompt_len = 0;
  uint64_t max_new_tokens = 0;
  uint8_t kind = 0;  // supplied by the caller and carried along
};

struct RunningRequest {
  uint64_t session = 0;
  uint64_t id = 0;
  uint64_t prompt_len = 0;
  uint64_t generated = 0;
  uint64_t max_new_tokens = 0;
  uint64_t reserved_bytes = 0;
  uint8_t kind = 0;
};

struct AdmittedRequest {
  uint64_t id = 0;
  uint64_t session = 0;
  friend bool operator==(const AdmittedRequest&, const AdmittedRequest&) = default;
};

class RequestScheduler {
 public:
  RequestScheduler(SchedulerSettings settings, std::shared_ptr<ByteLedger> ledger)
      : settings_(settings), ledger_(std::move(ledger)) {}

  // Queues a request at the back; returns its id.
  uint64_t enqueue(uint64_t session, uint64_t prompt_len, uint64_t max_new_tokens, uint8_t kind);
  // Admits the request at the front when it fits, reserving its bytes.
  std::optional<AdmittedRequest> admit_next();
  // Counts one generated token for the session's first running request.
  void record_token(uint64_t session);
  // Ends the session's first running request and releases its bytes.
  void finish(uint64_t session);
  // Takes a request that was never admitted out of the queue (for a caller
  // that gives up on it, so the requests behind it are not blocked). False
  // when no waiting request has that id.
  bool withdraw(uint64_t request_id);

  // The bytes admission reserves for a request: saturating at the largest
  // value, 0 without bytes per token.
  uint64_t bytes_needed(uint64_t prompt_len, uint64_t max_new_tokens) const;

  const SchedulerSettings& settings() const { return settings_; }
  const std::deque<WaitingRequest>& waiting() const { return waiting_; }
  const std::vector<RunningRequest>& running() const { return running_; }
  const std::shared_ptr<ByteLedger>& ledger() const { return ledger_; }

 private:
  SchedulerSettings settings_;
  std::shared_ptr<ByteLedger> ledger_;
  std::deque<WaitingRequest> waiting_;
  std::vector<RunningRequest> running_;
  uint64_t next_request_id_ = 0;
};

}  // namespace sabrel::scheduler
