// A mutex-protected value that remembers when a holder left by an exception.
//
// Process-wide state (plugin registries, trace buffers, ...) must report a lock
// whose previous holder failed half-way instead of silently trusting the data.
// `lock()` returns a guard and whether the lock is poisoned; the guard still
// gives access so callers can decide. Once poisoned it stays poisoned.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

namespace base {

template <class T>
class PoisonMutex {
 public:
  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}

  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // Poisoned before this guard was taken.
    bool poisoned() const { return was_poisoned_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner)
        : owner_(owner), lock_(owner->mu_), exceptions_(std::uncaught_exceptions()), was_poisoned_(owner->poisoned_) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
    bool was_poisoned_ = false;
  };

  Guard lock() { return Guard(this); }
  bool is_poisoned() const {
    std::lock_guard l(mu_);
    return poisoned_;
  }
  // For tests and for code that detects a broken invariant without throwing.
  void poison() {
    std::lock_guard l(mu_);
    poisoned_ = true;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
  bool poisoned_ = false;
};

}  // namespace base
