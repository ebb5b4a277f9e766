// A one-shot channel: one value, sent once, from one thread to another.
//
// `make_oneshot<T>()` returns the two move-only ends. The sender delivers at
// most one value; dropping it unsent closes the channel, which the receiver
// sees as "no value" (a driver that stopped before replying). Dropping the
// receiver makes `send` report that nobody listens. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace http {

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped unsent
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&& o) noexcept : s_(std::move(o.s_)) {}
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // Delivers the value; false (value dropped) when the receiver is gone.
  // A second call does nothing and returns false.
  bool send(T value) {
    if (!s_) return false;
    bool delivered;
    {
      std::lock_guard l(s_->mu);
      delivered = s_->receiver_alive;
      if (delivered) s_->value.emplace(std::move(value));
      s_->sender_done = true;
    }
    s_->cv.notify_all();
    s_.reset();
    return delivered;
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard l(s_->mu);
    return !s_->receiver_alive;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  void close() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mu);
      s_->sender_done = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&& o) noexcept : s_(std::move(o.s_)) {}
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // Waits for the value; none when the sender was dropped unsent.
  std::optional<T> recv() {
    std::unique_lock l(s_->mu);
    s_->cv.wait(l, [&] { return s_->sender_done; });
    return take(l);
  }

  // Waits at most `timeout`; none on timeout or when the sender was dropped.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock l(s_->mu);
    s_->cv.wait_for(l, timeout, [&] { return s_->sender_done; });
    return take(l);
  }

  // The sender has sent or gone away; `recv` will not wait.
  bool is_ready() const {
    std::lock_guard l(s_->mu);
    return s_->sender_done;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    std::optional<T> v = std::move(s_->value);
    s_->value.reset();
    return v;
  }
  void release() {
    if (!s_) return;
    std::optional<T> dropped;
    {
      std::lock_guard l(s_->mu);
      s_->receiver_alive = false;
      dropped.swap(s_->value);
    }
    s_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace http
