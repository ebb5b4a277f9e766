// A counting semaphore whose permits are values.
//
// `Semaphore` is a shared handle (copies share the count). A `Permit` is a
// move-only token of one unit, released when it is destroyed, so a permit
// can travel with the request it admits and come back whenever and wherever
// that request ends; it keeps the count alive even after every handle is gone.
// Thread-safe. `try_acquire` never waits (admission control refuses instead
// of queueing); `acquire` waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace http {

namespace detail {
struct SemaphoreState {
  std::mutex mu;
  std::condition_variable cv;
  size_t available = 0;
};
}  // namespace detail

class Permit {
 public:
  Permit(Permit&& o) noexcept : s_(std::move(o.s_)) {}
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

 private:
  friend class Semaphore;
  explicit Permit(std::shared_ptr<detail::SemaphoreState> s) : s_(std::move(s)) {}
  void release() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mu);
      ++s_->available;
    }
    s_->cv.notify_one();
    s_.reset();
  }
  std::shared_ptr<detail::SemaphoreState> s_;
};

class Semaphore {
 public:
  explicit Semaphore(size_t permits) : s_(std::make_shared<detail::SemaphoreState>()) { s_->available = permits; }

  // One permit, or none when all are taken.
  std::optional<Permit> try_acquire() const {
    std::lock_guard l(s_->mu);
    if (s_->available == 0) return std::nullopt;
    --s_->available;
    return Permit(s_);
  }

  // Waits for a permit.
  Permit acquire() const {
    std::unique_lock l(s_->mu);
    s_->cv.wait(l, [&] { return s_->available > 0; });
    --s_->available;
    return Permit(s_);
  }

  size_t available_permits() const {
    std::lock_guard l(s_->mu);
    return s_->available;
  }

 private:
  std::shared_ptr<detail::SemaphoreState> s_;
};

}  // namespace http
