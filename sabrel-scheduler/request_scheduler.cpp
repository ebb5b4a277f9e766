/*
 * Queues requests, moves them into the running set one at a time from the front, and returns their
 * bytes to the shared ledger. Each admission reserves the bytes computed by bytes_needed and
 * stores that figure with the running request. finish then releases exactly that figure. Waiting
 * requests are found by id and running ones by session.
 */
#include "sabrel-scheduler/request_scheduler.h"

#include <algorithm>
#include <limits>

namespace sabrel::scheduler {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// a > kMax - b detects overflow before adding, so a huge prompt plus max tokens yields the maximum
// instead of wrapping to a small need.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

}  // namespace

uint64_t RequestScheduler::enqueue(uint64_t session, uint64_t prompt_len, uint64_t max_new_tokens, uint8_t kind) {
  const uint64_t id = next_request_id_++;
  waiting_.push_back(WaitingRequest{id, session, prompt_len, max_new_tokens, kind});
  return id;
}

uint64_t RequestScheduler::bytes_needed(uint64_t prompt_len, uint64_t max_new_tokens) const {
  // Example: prompt 100 plus 400 new tokens at 2048 bytes per token needs 1,024,000 bytes.
  if (!settings_.bytes_per_token) return 0;
  return saturating_mul(saturating_add(prompt_len, max_new_tokens), *settings_.bytes_per_token);
}

std::optional<AdmittedRequest> RequestScheduler::admit_next() {
  if (running_.size() >= settings_.max_running || waiting_.empty()) return std::nullopt;
  const WaitingRequest& front = waiting_.front();
  const uint64_t need = bytes_needed(front.prompt_len, front.max_new_tokens);
  // Without a ledger every request passes the byte check. A refusal returns before anything
  // changes.
  if (ledger_ && !ledger_->reserve(need)) return std::nullopt;  // stays at the front
  running_.push_back(RunningRequest{front.session, front.id, front.prompt_len, 0, front.max_new_tokens, need,
                                    front.kind});
  // front refers into waiting_, so it is popped only after its fields have been copied into
  // running_.
  waiting_.pop_front();
  return AdmittedRequest{running_.back().id, running_.back().session};
}

void RequestScheduler::record_token(uint64_t session) {
  auto it = std::find_if(running_.begin(), running_.end(), [&](const RunningRequest& r) { return r.session == session; });
  if (it != running_.end()) it->generated = saturating_add(it->generated, 1);
}

void RequestScheduler::finish(uint64_t session) {
  auto it = std::find_if(running_.begin(), running_.end(), [&](const RunningRequest& r) { return r.session == session; });
  if (it == running_.end()) return;
  const uint64_t bytes = it->reserved_bytes;
  // The byte count is copied before erase invalidates the iterator. The release does not depend on
  // how many tokens were generated.
  running_.erase(it);
  if (ledger_) ledger_->release(bytes);
}

bool RequestScheduler::withdraw(uint64_t request_id) {
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const WaitingRequest& w) { return w.id == request_id; });
  if (it == waiting_.end()) return false;
  waiting_.erase(it);
  return true;
}

}  // namespace sabrel::scheduler
