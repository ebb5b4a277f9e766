/*
 * Turns route errors and written records into HTTP answers.
 */
#include "sabrel-server/api/error.h"

namespace sabrel::server {

// Only the error's own message is used, so prefix "load: " with message "x" gives "load: x" at
// status 500.
ApiError ApiError::wrap(std::string_view prefix, const base::Error& error) {
  std::string m(prefix);
  m += error.message();
  return internal(std::move(m));
}

http::Response ApiError::into_response() && {
  http::Response r = http::Response::json(status, body());
  // Decimal digits are always a valid header value.
  if (retry_after) r.headers.set("retry-after", std::to_string(*retry_after));
  return r;
}

// The record's content type is copied into a header.
http::Response into_http(RecordResponse record) {
  http::Response r;
  r.status = record.status;
  r.headers.set("content-type", std::string(record.content_type));
  r.body = std::move(record.body);
  return r;
}

}  // namespace sabrel::server
