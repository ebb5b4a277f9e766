/*
 * Holds the steps the generation routes share: it finds the requested model and loads it when
 * needed, checks that prefill plus max_tokens fits the model's context, maps a client's session id
 * to an engine session, sets default stop tokens, makes response ids, and runs route work on the
 * blocking pool. Errors travel as ApiError inside std::expected and become HTTP responses only at
 * the end, through into_http_response. resolve_session stores sessions with a compare-and-retry
 * loop and relies on close_stored_session to close sessions it created but could not store, and
 * sessions the store evicted.
 */
#include "sabrel-server/routes/chat_support.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <new>
#include <utility>
#include <variant>

#include "lib/http/blocking_pool.h"
#include "sabrel-server/chat/result.h"
#include "sabrel-server/server_node_id.h"

namespace sabrel::server {

uint64_t unix_seconds_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives a negative count, which is clamped to 0 rather than wrapped into
  // a huge unsigned value.
  return secs.count() < 0 ? 0 : static_cast<uint64_t>(secs.count());
}

std::string response_id(std::string_view prefix) {
  // The process's random value tells its answers from other processes'
  // (servers behind one balancer, a restart); the count tells this
  // process's answers apart.
  static std::atomic<uint64_t> made{0};
  // fetch_add returns the value before the increment, so the first id of a process ends in "-1",
  // the next in "-2", and so on; relaxed order is enough because only uniqueness of the count
  // matters.
  return fmt::format("{}{:016x}-{}", prefix, process_random_id(), made.fetch_add(1, std::memory_order_relaxed) + 1);
}

http::Response into_http_response(RouteResult result) {
  if (result) return std::move(*result);
  return error_response(std::move(result.error()));
}

// The responder is moved into the pool task, so the caller must not use it again; the task sends
// exactly one response, whether the work succeeds, fails or throws.
void answer_blocking(http::Responder responder, std::move_only_function<RouteResult()> work) {
  http::spawn_blocking([responder = std::move(responder), work = std::move(work)]() mutable {
    // Work that throws would otherwise leave the client a 500 with no body.
    RouteResult result = [&]() -> RouteResult {
      try {
        return work();
      } catch (const std::bad_alloc&) {
        return std::unexpected(ApiError::internal("not enough memory to answer the request"));
      } catch (const std::exception& e) {
        return std::unexpected(ApiError::internal(fmt::format("internal error: {}", e.what())));
      }
    }();
    std::move(responder).send(into_http_response(std::move(result)));
  });
}

namespace {
// The same six characters std::isspace treats as space in the C locale, tested without locale
// lookups; an empty string counts as blank.
bool is_blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}
}  // namespace

std::expected<std::shared_ptr<LoadedModel>, ApiError> resolve_model(const ModelRegistry& registry,
                                                                    const std::string& requested) {
  // An already-loaded model answers without the id checks below, so a request for a loaded model
  // takes no load path.
  if (auto loaded = registry.get_loaded(requested)) return loaded;
  std::string id;
  if (!is_blank(requested)) {
    id = requested;
  } else if (auto fallback = registry.default_model_id()) {
    id = std::move(*fallback);
  } else {
    return std::unexpected(ApiError::internal("no model loaded"));
  }
  // contains is checked before loading so an unknown id gives a 404 rather than a load failure
  // reported as 500.
  if (!registry.contains(id)) return std::unexpected(ApiError{std::nullopt, fmt::format("model '{}' not found", id), 404});
  auto model = registry.get_or_load(id);
  if (!model) return std::unexpected(model_load_error(id, model.error()));
  return std::move(*model);
}

ApiError model_load_error(const std::string& id, const base::Error& error) {
  // The registry's own line repeats the id; the client needs what lies below it.
  const bool wrapped = error.chain().size() > 1 &&
                       error.chain().front().starts_with(fmt::format("failed to load model '{}' from '", id));
  return ApiError::internal(fmt::format("failed to load model '{}': {}", id, (wrapped ? error.cause() : error).to_string()));
}

void add_default_stop_tokens(engine::GenerateOptions& options, const ort::ModelTokenizer& tokenizer) {
  std::vector<uint32_t> eos = tokenizer.eos_token_ids();
  if (!eos.empty()) options.eos_token_id = eos.front();
  // add_stop_condition skips an equal condition already present, so an end-of-sequence id that is
  // also the im_end id is not stopped on twice.
  for (uint32_t id : eos) engine::add_stop_condition(options.stop, engine::StopTokens{{id}});
  if (auto im_end = tokenizer.token_to_id(kImEndToken))
    engine::add_stop_condition(options.stop, engine::StopTokens{{*im_end}});
}

ApiError admission_length_overflow_error() {
  return ApiError::bad_request(
      "What: request admission length overflowed. Why: final prefill length plus max_tokens does not fit usize. "
      "How: reduce the prompt, image expansion size, or max_tokens.");
}

std::expected<void, ApiError> check_prompt_fit(std::optional<size_t> context_limit, uint64_t prefill,
                                               uint64_t max_tokens) {
  if (!context_limit) return {};
  uint64_t total = 0;
  // The add is checked before the comparison so a huge max_tokens cannot wrap into a small total.
  // The SIZE_MAX test matters only where size_t is narrower than 64 bits.
  if (__builtin_add_overflow(prefill, max_tokens, &total) || total > SIZE_MAX)
    return std::unexpected(admission_length_overflow_error());
  // Example: prefill 3000 and max_tokens 1200 give 4200, which is above a 4096 limit, so the
  // request is refused with 400; exactly 4096 passes.
  if (total > *context_limit)
    return std::unexpected(ApiError::bad_request(fmt::format(
        "What: request admission exceeded the model context limit. Why: final prefill length ({}) after placeholder "
        "expansion plus max_tokens ({}) is {}, above {}. How: reduce the prompt, image count/expansion size, or "
        "max_tokens.",
        prefill, max_tokens, total, *context_limit)));
  return {};
}

std::expected<void, ApiError> close_stored_session(const StoredSession& session, std::string_view prefix) {
  std::shared_ptr<LoadedModel> owner = session.owner.lock();
  // The session's model was unloaded or reloaded, and its engine sessions went with it, so there
  // is nothing to close.
  if (!owner) return {};
  DriverHandle driver = owner->driver;
  if (auto closed = driver.close_session(session.engine_session); !closed)
    return std::unexpected(ApiError::internal(fmt::format("{}{}", prefix, closed.error().message())));
  return {};
}

std::expected<void, ApiError> close_evicted_session(const StoredSession& evicted) {
  return close_stored_session(evicted, "evicted session close failed: ");
}

std::expected<uint64_t, ApiError> resolve_session(SessionRegistry& sessions, const std::string& id,
                                                  const std::shared_ptr<LoadedModel>& model) {
  auto registry_error = [](const base::Error& e) {
    return ApiError::internal(fmt::format("session registry failed: {}", e.message()));
  };
  auto found = sessions.touch(id);
  if (!found) return std::unexpected(registry_error(found.error()));
  // Ends once this request stores its session or finds one another request
  // stored for this model meanwhile; every other turn follows a change made
  // by another request.
  for (std::optional<StoredSession> seen = std::move(*found);;) {
    if (seen) {
      std::shared_ptr<LoadedModel> owner = seen->owner.lock();
      // The same loaded model instance means the stored engine session is valid here. A reloaded
      // model with the same id fails this test, falls through, and gets a fresh session.
      if (owner == model) return seen->engine_session;
      if (owner && owner->id != model->id)
        return std::unexpected(
            ApiError{std::nullopt, fmt::format("session {} belongs to model '{}'", id, owner->id), 409});
    }
    DriverHandle driver = model->driver;
    auto created = driver.create_session();
    if (!created)
      return std::unexpected(ApiError::internal(fmt::format("session create failed: {}", created.error().message())));
    // The new session is tied to its model by the owner field, so a later unload or reload of the
    // model makes lock fail in close_stored_session and resolve_session.
    StoredSession mine{*created, model};
    auto outcome = sessions.insert_if_unchanged(id, seen, mine);
    if (!outcome) return std::unexpected(registry_error(outcome.error()));
    if (outcome->stored) {
      if (outcome->evicted) {
        // A store at its capacity displaces another id's session to fit this one; that session's
        // engine state is closed here, and a close failure becomes this request's error.
        if (auto closed = close_evicted_session(*outcome->evicted); !closed) return std::unexpected(closed.error());
      }
      return *created;
    }
    // Another request changed the entry first, so the session just created is never stored and is
    // closed before the next turn.
    if (auto closed = close_stored_session(mine, "session close failed: "); !closed)
      return std::unexpected(closed.error());
    seen = std::move(outcome->current);
  }
}

ApiError submit_error(SubmitError error) {
  // The first field is the retry-after value the header names: 1 second with status 429. Any other
  // SubmitError value maps to 500.
  if (error == SubmitError::Capacity) return ApiError{1, std::string(kCapacityMessage), 429};
  return ApiError::internal(std::string(kDriverStoppedMessage));
}


}  // namespace sabrel::server
