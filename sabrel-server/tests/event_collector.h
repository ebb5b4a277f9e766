// Collects a generation's events on the driver's thread, as each is offered,
// so that a tiny fixture model that generates faster than a test thread
// wakes never finds its 16-place channel full.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "sabrel-server/drivers/driver.h"

namespace sabrel::server::testing {

class EventCollector {
 public:
  explicit EventCollector(EventReceiver& events) : events_(events) {
    events_.set_waker([this] { take(); });
  }
  ~EventCollector() { events_.set_waker(nullptr); }

  // Every event, once the channel has ended.
  std::vector<GenerationEvent> wait() {
    take();
    std::unique_lock l(mu_);
    ended_cv_.wait(l, [&] { return ended_; });
    return std::move(seen_);
  }

 private:
  void take() {
    for (;;) {
      auto value = events_.try_recv();
      std::lock_guard l(mu_);
      if (value) {
        seen_.push_back(std::move(*value));
        continue;
      }
      if (value.error() == http::TryRecvError::Closed) {
        ended_ = true;
        ended_cv_.notify_all();
      }
      return;
    }
  }

  EventReceiver& events_;
  std::mutex mu_;
  std::condition_variable ended_cv_;
  std::vector<GenerationEvent> seen_;
  bool ended_ = false;
};

}  // namespace sabrel::server::testing
