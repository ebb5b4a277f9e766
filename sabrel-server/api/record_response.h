// The HTTP answer of one written API record: status, content type and body.
//
// Every response record's `into_response` produces one of these; the HTTP
// layer copies it onto the wire unchanged. It is a plain value owned by the
// request task that made it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace sabrel::server {

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";

// Room a record's buffer starts with; it grows as needed.
inline constexpr size_t kRecordBufferStart = 128;

struct RecordResponse {
  uint16_t status = 200;
  std::string_view content_type = kJsonContentType;
  std::string body;
};

// A written record answered with status 200 as JSON. Writing a record cannot
// fail on its contents (every value has a JSON form; only exhausted memory
// could stop it, which ends the process), so there is no failure answer.
inline RecordResponse json_record_response(std::string body) { return RecordResponse{200, kJsonContentType, std::move(body)}; }

}  // namespace sabrel::server
