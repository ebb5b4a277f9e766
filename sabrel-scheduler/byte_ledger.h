// A shared counter of reserved KV bytes against a capacity (the KV budget).
//
// The resource governor owns it and sets its capacity; the request scheduler
// reserves a request's bytes at admission and releases them when the request
// finishes. All operations take the ledger's own mutex, so the ledger can be
// shared between threads. Arithmetic saturates: a release larger than what is
// used leaves 0, and a lowered capacity may leave `used` above it until enough
// is released.
#pragma once

#include <cstdint>
#include <mutex>

namespace sabrel::scheduler {

class ByteLedger {
 public:
  struct State {
    uint64_t capacity = 0;
    uint64_t used = 0;
    friend bool operator==(const State&, const State&) = default;
  };

  explicit ByteLedger(uint64_t capacity) : state_{capacity, 0} {}

  // Takes n bytes when capacity - used (0 when over-committed) allows it;
  // otherwise changes nothing and returns false. Reserving 0 always succeeds.
  bool reserve(uint64_t n);
  void release(uint64_t n);
  State state() const;
  // Sets the capacity and returns the state before; `used` is unchanged.
  State set_capacity(uint64_t capacity);

 private:
  mutable std::mutex mu_;
  State state_;
};

}  // namespace sabrel::scheduler
