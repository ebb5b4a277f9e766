// Conversions of a value that was first read whole into a `JsonValue`.
//
// Readers of untagged values (a value that may take one of several shapes)
// buffer the value, then try each shape in turn with these helpers; a failed
// attempt's message is usually dropped for the type's own no-match message.
// Messages carry no position: the caller adds its own.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "lib/json/value.h"

namespace json {

// A text; anything else fails with "invalid type: <found>, expected a string".
std::expected<std::string, std::string> string_from_buffered_value(const JsonValue& v);

// An integer from 0 to 4294967295. Another integer fails with
// "invalid value: integer `n`, expected u32", any other value with
// "invalid type: <found>, expected u32".
std::expected<uint32_t, std::string> u32_from_buffered_value(const JsonValue& v);

// "invalid type: <found>, expected <what>"
std::string invalid_type_message(const JsonValue& found, std::string_view what);

}  // namespace json
