/*
 * Gives driver threads their shared helpers: spawning a named detached thread, offering events
 * with a bounded wait, and running one generation from start to finish. start_generation moves a
 * request's channel and permit into an ActiveRequest and shifts it from waiting to running in the
 * gauges. token_callback then streams each token through that ActiveRequest, and finish_generation
 * sends the closing Done or Error.
 */
#include "sabrel-server/drivers/driver_thread.h"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>

#include "lib/base/log.h"

namespace sabrel::server {

base::Result<void> spawn_driver_thread(const char* thread_name, std::string_view failure_log,
                                       std::string spawn_failure, std::move_only_function<void()> body) {
  try {
    std::thread thread([thread_name, failure_log, body = std::move(body)]() mutable {
      ::pthread_setname_np(::pthread_self(), thread_name);
      try {
        body();
      } catch (const std::exception& e) {
        base::log::error("sabrel_server::driver", failure_log, {{"error", e.what()}});
      }
    });
    // Nothing joins the thread; it ends only when body returns or throws.
    thread.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(base::Error(base::os_error_text(e.code())).context(std::move(spawn_failure)));
  }
  return {};
}

bool offer(EventSender& events, GenerationEvent event) {
  // Waits up to kOfferPatience; a full or a closed channel both give false.
  return events.send_for(std::move(event), kOfferPatience).has_value();
}

// The request's events and permit are moved out, leaving its own fields empty.
ActiveRequest start_generation(EventSender& events, http::Permit& permit, DriverMetrics& metrics) {
  metrics.lower(Gauge::RequestsWaiting);
  metrics.raise(Gauge::BatchSizeCurrent);
  return ActiveRequest(std::move(events), std::move(permit), metrics);
}

base::Error receiver_closed_error(std::string_view why) {
  return base::Error(std::string(why)).context(std::string(kReceiverClosed));
}

base::Result<void> check_receiver(ActiveRequest& running) {
  if (running.events().is_closed()) return std::unexpected(receiver_closed_error("channel closed"));
  return {};
}

engine::TokenCallback token_callback(ActiveRequest& running, std::function<void()> after_each) {
  return [&running, after_each = std::move(after_each)](engine::TokenChunk chunk) -> base::Result<void> {
    running.timer().observe_first_token();
    auto sent = running.events().send_for(event::Token{std::move(chunk)}, kOfferPatience);
    if (!sent) {
      return std::unexpected(
          receiver_closed_error(sent.error() == http::TrySendError::Full ? "channel full" : "channel closed"));
    }
    if (after_each) after_each();
    return {};
  };
}

void finish_generation(ActiveRequest& running, base::Result<engine::GenerationOutput> result) {
  if (result) {
    // The timer is finished before Done is offered, so the stats are recorded by the time the
    // client sees its output.
    running.timer().finish(result->tokens.size(), result->reused_prefix_tokens);
    offer(running.events(), event::Done{std::move(*result)});
  } else {
    offer(running.events(), event::Error{result.error().message()});
  }
}

}  // namespace sabrel::server
