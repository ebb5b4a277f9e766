/*
 * Keeps a count of reserved bytes against a capacity and does every read and update under one
 * mutex. This makes reserve's check and increment one step, and state() never shows a half-applied
 * change.
 */
#include "sabrel-scheduler/byte_ledger.h"

namespace sabrel::scheduler {

bool ByteLedger::reserve(uint64_t n) {
  std::lock_guard lock(mu_);
  // Example: capacity 100 with used 120 gives 0 here, so only reserve(0) succeeds until at least
  // 20 bytes are released.
  const uint64_t available = state_.used < state_.capacity ? state_.capacity - state_.used : 0;
  if (available < n) return false;
  state_.used += n;
  return true;
}

void ByteLedger::release(uint64_t n) {
  std::lock_guard lock(mu_);
  state_.used = n < state_.used ? state_.used - n : 0;
}

ByteLedger::State ByteLedger::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

ByteLedger::State ByteLedger::set_capacity(uint64_t capacity) {
  std::lock_guard lock(mu_);
  const State before = state_;
  state_.capacity = capacity;
  return before;
}

}  // namespace sabrel::scheduler
