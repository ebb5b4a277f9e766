// JSON request and response bodies, kept as text: the server reads and writes
// the bytes, and the records' own readers and writers turn them into values.
//
// A handler that takes a JSON body first checks the content type and answers
// the framework-style plain-text rejections below when the body cannot be
// turned into its record; those never reach the system's JSON error answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/http/message.h"

namespace http {

// "application/json", or any "application/<x>+json", parameters allowed.
bool has_json_content_type(const Request& request);

// 415 "Expected request with `Content-Type: application/json`" when the
// content type is not JSON; none when it is.
std::optional<Response> reject_non_json(const Request& request);

// 400 "Failed to parse the request body as JSON: " + detail (not JSON text).
Response json_syntax_rejection(std::string_view detail);
// 422 "Failed to deserialize the JSON body into the target type: " + detail
// (JSON of the wrong shape).
Response json_data_rejection(std::string_view detail);

}  // namespace http
