// The pieces every driver thread is made of: starting the detached thread,
// answering a request with a reply, offering an event, and what a driver
// keeps for one running generation with the steps it takes with it (the
// start with its gauges and timer, the streaming token callback of a
// generation served alone, and its finish).
//
// Used on driver threads only; an `ActiveRequest` belongs to the driver that
// started it. The gauges and histograms it touches are shared and atomic.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "lib/base/error.h"
#include "lib/http/semaphore.h"
#include "sabrel-engine/generation/output.h"
#include "sabrel-server/drivers/driver.h"
#include "sabrel-server/drivers/metrics.h"

namespace sabrel::server {

// How long a driver waits for a free place in a request's event channel
// before it gives the reader up. Not waiting at all lost healthy requests: a
// reader thread that was merely not scheduled for a few milliseconds falls 16
// events behind a fast model. A reader that is really gone or stalled still
// costs the driver this much once, then is given up.
inline constexpr std::chrono::milliseconds kOfferPatience{200};

// The text of a generation whose client stopped taking events.
inline constexpr std::string_view kReceiverClosed = "stream receiver closed";

// Starts a detached thread named `thread_name` (Linux keeps 15 bytes of it)
// that runs `body`. An exception escaping `body` is logged as `failure_log`
// and ends the thread, dropping the request receiver it owns, so that every
// later send fails. When no thread can be created: `spawn_failure` followed
// by the system's error.
base::Result<void> spawn_driver_thread(const char* thread_name, std::string_view failure_log,
                                       std::string spawn_failure, std::move_only_function<void()> body);

// Answers a request with a reply; an asker that is gone loses the answer.
template <class T>
void reply(ReplySender<T>& to, base::Result<T> value) {
  (void)to.send(std::move(value));
}

// Offers one event, waiting a bounded time; false when it was not delivered.
bool offer(EventSender& events, GenerationEvent event);

// One started generation: its client's channel, its permit and its timer.
// It is counted as running, or, while it waits in a batch's queue for a row,
// as waiting (`queued`, until `take_row`). Released when destroyed: the
// timer's latency (and the gauge that counts it), the permit, then the
// channel, so that a client that sees its stream end sees the generation's
// accounting done.
class ActiveRequest {
 public:
  ActiveRequest(EventSender events, http::Permit permit, DriverMetrics& metrics)
      : events_(std::move(events)), permit_(std::move(permit)), timer_(metrics), metrics_(&metrics) {}
  ActiveRequest(ActiveRequest&& o) noexcept
      : events_(std::move(o.events_)), permit_(std::move(o.permit_)), timer_(o.timer_), metrics_(o.metrics_),
        counted_in_(o.counted_in_), live_(std::exchange(o.live_, false)) {}
  ActiveRequest& operator=(ActiveRequest&&) = delete;
  ~ActiveRequest() {
    if (!live_) return;
    timer_.observe_request_latency(counted_in_);
    permit_.reset();
    events_.reset();
  }
  // A generation submitted to a batch: still counted as waiting (as it was
  // since its submission), its timer started now.
  static ActiveRequest queued(EventSender events, http::Permit permit, DriverMetrics& metrics) {
    ActiveRequest r(std::move(events), std::move(permit), metrics);
    r.counted_in_ = Gauge::RequestsWaiting;
    return r;
  }
  // The queued generation took a batch row: one request less waiting, one
  // more running. Nothing for one already running.
  void take_row() {
    if (counted_in_ == Gauge::BatchSizeCurrent) return;
    metrics_->lower(Gauge::RequestsWaiting);
    metrics_->raise(Gauge::BatchSizeCurrent);
    counted_in_ = Gauge::BatchSizeCurrent;
  }
  EventSender& events() { return *events_; }
  RequestTimer& timer() { return timer_; }

 private:
  std::optional<EventSender> events_;
  std::optional<http::Permit> permit_;
  RequestTimer timer_;
  DriverMetrics* metrics_;
  Gauge counted_in_ = Gauge::BatchSizeCurrent;
  bool live_ = true;
};

// A generation taken up to run alone: one request less waiting, one more
// running, its timer started now.
ActiveRequest start_generation(EventSender& events, http::Permit& permit, DriverMetrics& metrics);

// "stream receiver closed", with `why` the channel failed as its cause.
base::Error receiver_closed_error(std::string_view why);

// Passes while the generation's client still holds its channel, else fails
// with "stream receiver closed": for work that streams nothing to find out
// that nobody waits for it.
base::Result<void> check_receiver(ActiveRequest& running);

// Records the first token and offers each token; a token that cannot be
// delivered ends the generation with "stream receiver closed". `after_each`,
// when given, runs after every delivered token (a driver serving other work
// between the tokens of a generation).
engine::TokenCallback token_callback(ActiveRequest& running, std::function<void()> after_each = {});

// Offers `Done` (after recording the output's tokens) or `Error` with the
// error's outermost message; an offer that fails drops the event.
void finish_generation(ActiveRequest& running, base::Result<engine::GenerationOutput> result);

}  // namespace sabrel::server
