// A bounded multi-producer, single-consumer channel.
//
// `make_channel<T>(capacity)` returns the two ends. Senders are copyable and
// counted: when the last one is gone the channel is closed, and the receiver
// drains what is queued and then sees the end. The receiver is move-only:
// when it is gone, every send fails and hands its value back.
//
// Every operation is thread-safe. `send` waits for a free place; `try_send`
// never waits; `send_for` waits a bounded time (a driver thread offers events
// this way, so a slow client cannot hold it for long). `recv` waits; `try_recv` does not. A receiver that lives in
// an event loop registers a waker, called (outside the channel's lock, on the
// sending thread) after every send and when the channel closes, so the loop
// can come back for the item without a thread parked in `recv`.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace http {

enum class TrySendError { Full, Closed };
enum class TryRecvError { Empty, Closed };

template <class T>
class Sender;
template <class T>
class Receiver;
// `capacity` must be at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity);

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> items;
  size_t capacity;
  size_t senders = 1;
  bool receiver_alive = true;
  std::function<void()> waker;

  void wake(std::unique_lock<std::mutex>& lock) {
    std::function<void()> w = waker;
    lock.unlock();
    not_empty.notify_one();
    if (w) w();
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard l(s_->mu);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits for a free place. On a closed channel the value comes back.
  std::expected<void, T> send(T value) {
    std::unique_lock l(s_->mu);
    s_->not_full.wait(l, [&] { return !s_->receiver_alive || s_->items.size() < s_->capacity; });
    if (!s_->receiver_alive) return std::unexpected(std::move(value));
    s_->items.push_back(std::move(value));
    s_->wake(l);
    return {};
  }

  // Never waits. On failure the value is dropped; `error` says why.
  std::expected<void, TrySendError> try_send(T value) {
    std::unique_lock l(s_->mu);
    if (!s_->receiver_alive) return std::unexpected(TrySendError::Closed);
    if (s_->items.size() >= s_->capacity) return std::unexpected(TrySendError::Full);
    s_->items.push_back(std::move(value));
    s_->wake(l);
    return {};
  }

  // Waits at most `timeout` for a free place; on failure the value is
  // dropped and `error` says why.
  template <class Rep, class Period>
  std::expected<void, TrySendError> send_for(T value, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock l(s_->mu);
    if (!s_->not_full.wait_for(l, timeout, [&] { return !s_->receiver_alive || s_->items.size() < s_->capacity; }))
      return std::unexpected(TrySendError::Full);
    if (!s_->receiver_alive) return std::unexpected(TrySendError::Closed);
    s_->items.push_back(std::move(value));
    s_->wake(l);
    return {};
  }

  // The receiver is gone.
  bool is_closed() const {
    std::lock_guard l(s_->mu);
    return !s_->receiver_alive;
  }
  // Free places right now (a hint: other senders race for them).
  size_t free_places() const {
    std::lock_guard l(s_->mu);
    return s_->capacity - s_->items.size();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  void release() {
    if (!s_) return;
    std::unique_lock l(s_->mu);
    if (--s_->senders == 0) s_->wake(l);
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Waits for the next item; none once every sender is gone and the queue is drained.
  std::optional<T> recv() {
    std::unique_lock l(s_->mu);
    s_->not_empty.wait(l, [&] { return !s_->items.empty() || s_->senders == 0; });
    return pop(l);
  }

  // Waits at most `timeout`; none on timeout as well as at the end (tell
  // them apart with `is_finished`).
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock l(s_->mu);
    s_->not_empty.wait_for(l, timeout, [&] { return !s_->items.empty() || s_->senders == 0; });
    return pop(l);
  }

  std::expected<T, TryRecvError> try_recv() {
    std::unique_lock l(s_->mu);
    if (s_->items.empty()) return std::unexpected(s_->senders == 0 ? TryRecvError::Closed : TryRecvError::Empty);
    auto v = pop(l);
    return std::move(*v);
  }

  // Every sender is gone and nothing is queued.
  bool is_finished() const {
    std::lock_guard l(s_->mu);
    return s_->senders == 0 && s_->items.empty();
  }

  // Called after each send and when the last sender goes; replaces any
  // earlier waker. Called at once when an item or the end is already there.
  void set_waker(std::function<void()> waker) {
    std::unique_lock l(s_->mu);
    s_->waker = std::move(waker);
    bool ready = !s_->items.empty() || s_->senders == 0;
    std::function<void()> w = ready ? s_->waker : nullptr;
    l.unlock();
    if (w) w();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  std::optional<T> pop(std::unique_lock<std::mutex>& l) {
    if (s_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->items.front()));
    s_->items.pop_front();
    l.unlock();
    s_->not_full.notify_one();
    return v;
  }
  void release() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard l(s_->mu);
      s_->receiver_alive = false;
      s_->waker = nullptr;
      dropped.swap(s_->items);  // destroyed outside the lock
    }
    s_->not_full.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  assert(capacity > 0);
  auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace http
