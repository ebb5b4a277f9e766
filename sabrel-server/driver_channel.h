// The channels and the admission semaphore between request handlers and a
// model's driver thread.
//
// `Channel<T>` is a bounded first-in first-out queue with any number of
// senders and one receiver. Senders are counted handles: the channel closes
// when the last one is gone, and the receiver then takes what is still queued
// and sees the end. A receiver that is gone makes every send fail, handing the
// value back. Sends either wait for a free place (`send`) or not at all
// (`try_send`, which tells a full channel from a closed one); the receiver
// waits (`recv`) or polls (`try_recv`). A receiver may register a notifier,
// called on the sending thread after each value and at the close, so that an
// asynchronous consumer can be woken instead of blocking a thread.
//
// A one-shot reply is a channel with one place: the driver sends one value,
// or drops the sender without one, which the asker sees as the end.
//
// `Semaphore` counts admission permits; a `Permit` gives its one permit back
// when it is destroyed, wherever it travelled meanwhile.
//
// Every operation is thread-safe. Values left in a channel are destroyed
// outside its lock, so their destructors may use other channels.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace sabrel::server {

enum class ChannelFailure : uint8_t { Full, Closed };

template <class T>
struct TrySendError {
  ChannelFailure failure;
  T value;
};

namespace channel_detail {

template <class T>
struct State {
  explicit State(size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable readable;  // a value arrived, or the last sender left
  std::condition_variable writable;  // a place freed, or the receiver left
  std::deque<T> items;
  size_t capacity;
  size_t senders = 1;
  bool receiver_alive = true;
  std::function<void()> notify;

  // Called after a change the receiver must see, outside the lock.
  void wake_receiver(std::unique_lock<std::mutex>& lock) {
    readable.notify_one();
    std::function<void()> n = notify;
    lock.unlock();
    if (n) n();
  }
};

}  // namespace channel_detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard l(state_->mu);
      ++state_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) *this = Sender(o);
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return state_ != nullptr; }

  // Waits for a free place; the value comes back when the receiver is gone.
  std::expected<void, T> send(T value) {
    std::unique_lock lock(state_->mu);
    state_->writable.wait(lock, [&] { return !state_->receiver_alive || state_->items.size() < state_->capacity; });
    if (!state_->receiver_alive) return std::unexpected(std::move(value));
    state_->items.push_back(std::move(value));
    state_->wake_receiver(lock);
    return {};
  }

  // Never waits: a full channel or a gone receiver hands the value back.
  std::expected<void, TrySendError<T>> try_send(T value) {
    std::unique_lock lock(state_->mu);
    if (!state_->receiver_alive) return std::unexpected(TrySendError<T>{ChannelFailure::Closed, std::move(value)});
    if (state_->items.size() >= state_->capacity) {
      return std::unexpected(TrySendError<T>{ChannelFailure::Full, std::move(value)});
    }
    state_->items.push_back(std::move(value));
    state_->wake_receiver(lock);
    return {};
  }

  // Drops this sender now (the channel closes when it was the last).
  void reset() {
    if (!state_) return;
    std::shared_ptr<channel_detail::State<T>> state = std::move(state_);
    std::unique_lock lock(state->mu);
    if (--state->senders == 0) state->wake_receiver(lock);
  }

 private:
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  explicit operator bool() const { return state_ != nullptr; }

  // The next value, waiting for one; none once the channel is closed and empty.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mu);
    state_->readable.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    return pop(lock);
  }

  enum class Poll : uint8_t { Value, Empty, Closed };
  // The next value without waiting; `Empty` or `Closed` (every sender gone
  // and nothing left) otherwise.
  std::pair<Poll, std::optional<T>> try_recv() {
    std::unique_lock lock(state_->mu);
    if (state_->items.empty()) return {state_->senders == 0 ? Poll::Closed : Poll::Empty, std::nullopt};
    return {Poll::Value, pop(lock)};
  }

  // Called on the sending thread after each value and when the channel
  // closes; replaces an earlier notifier.
  void set_notify(std::function<void()> notify) {
    std::lock_guard l(state_->mu);
    state_->notify = std::move(notify);
  }

  // Stops receiving: later sends fail, and queued values are destroyed.
  void close() {
    if (!state_) return;
    std::shared_ptr<channel_detail::State<T>> state = std::move(state_);
    std::deque<T> left;
    {
      std::lock_guard l(state->mu);
      state->receiver_alive = false;
      state->notify = nullptr;
      left.swap(state->items);
    }
    state->writable.notify_all();
  }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->items.front()));
    state_->items.pop_front();
    state_->writable.notify_one();
    return value;
  }
  std::shared_ptr<channel_detail::State<T>> state_;
};

// A channel with `capacity` places (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

class Semaphore;

// One admission permit, given back when destroyed.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& o) noexcept : sem_(std::move(o.sem_)) {}
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      release();
      sem_ = std::move(o.sem_);
    }
    return *this;
  }
  ~Permit() { release(); }
  explicit operator bool() const { return sem_ != nullptr; }
  // Gives the permit back now.
  void release();

 private:
  friend class Semaphore;
  explicit Permit(std::shared_ptr<Semaphore> sem) : sem_(std::move(sem)) {}
  std::shared_ptr<Semaphore> sem_;
};

class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  static std::shared_ptr<Semaphore> create(size_t permits) { return std::shared_ptr<Semaphore>(new Semaphore(permits)); }
  // A permit when one is free; never waits.
  std::optional<Permit> try_acquire() {
    std::lock_guard l(mu_);
    if (available_ == 0) return std::nullopt;
    --available_;
    return Permit(shared_from_this());
  }
  size_t available_permits() const {
    std::lock_guard l(mu_);
    return available_;
  }

 private:
  friend class Permit;
  explicit Semaphore(size_t permits) : available_(permits) {}
  void give_back() {
    std::lock_guard l(mu_);
    ++available_;
  }
  mutable std::mutex mu_;
  size_t available_;
};

inline void Permit::release() {
  if (sem_) std::exchange(sem_, nullptr)->give_back();
}

}  // namespace sabrel::server
