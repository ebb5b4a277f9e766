// A route's error: the HTTP status, the message shown to the client, and the
// seconds a client should wait before retrying (admission refusals only).
//
// The message is complete as it stands: a route that wraps a lower error puts
// its own prefix and only the lower error's outermost message in it. The body
// of every error answer is `{"error":{"message":...,"type":"server_error"}}`
// whatever the status. A plain value, owned by the request task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "sabrel-server/api_info_responses.h"

namespace sabrel::server {

struct ApiError {
  std::optional<uint64_t> retry_after;
  std::string message;
  uint16_t status = 500;

  static ApiError bad_request(std::string message) { return ApiError{std::nullopt, std::move(message), 400}; }
  static ApiError internal(std::string message) { return ApiError{std::nullopt, std::move(message), 500}; }

  // The JSON body of the error answer.
  std::string body() const { return error_response_json(message); }

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

}  // namespace sabrel::server
