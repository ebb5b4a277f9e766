/*
 * Decides whether a request's content type is JSON and builds the plain-text 415, 400 and 422
 * answers a handler gives when a body is not usable JSON.
 */
#include "lib/http/json_body.h"

namespace http {

bool has_json_content_type(const Request& request) {
  const std::string* ct = request.headers.find("content-type");
  if (!ct) return false;
  std::string_view mime = *ct;
  // Parameters after ';' are dropped and surrounding spaces and tabs trimmed, so
  // "Application/JSON; charset=utf-8" is read as "Application/JSON".
  mime = trim_ows(mime.substr(0, mime.find(';')));
  size_t slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = mime.substr(0, slash), sub = mime.substr(slash + 1);
  if (!iequals_ascii(type, "application")) return false;
  if (iequals_ascii(sub, "json")) return true;
  // The length check needs a name before the suffix: "vnd.api+json" passes, a bare "+json" does
  // not.
  return sub.size() > 5 && iequals_ascii(sub.substr(sub.size() - 5), "+json");
}

std::optional<Response> reject_non_json(const Request& request) {
  if (has_json_content_type(request)) return std::nullopt;
  return Response::text(415, "Expected request with `Content-Type: application/json`");
}

Response json_syntax_rejection(std::string_view detail) {
  return Response::text(400, "Failed to parse the request body as JSON: " + std::string(detail));
}

Response json_data_rejection(std::string_view detail) {
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " + std::string(detail));
}

}  // namespace http
