/*
 * Turns a JsonValue that was already read whole into a string or a u32, or into a message without
 * position that pairs a description of the value found with the expected shape.
 */
#include "lib/json/buffered.h"

#include "lib/json/schema.h"

namespace json {

std::string invalid_type_message(const JsonValue& found, std::string_view what) {
  std::string out = "invalid type: ";
  out += describe(found);
  out += ", expected ";
  out += what;
  return out;
}

std::expected<std::string, std::string> string_from_buffered_value(const JsonValue& v) {
  if (!v.is_string()) return std::unexpected(invalid_type_message(v, "a string"));
  return v.as_string();
}

std::expected<uint32_t, std::string> u32_from_buffered_value(const JsonValue& v) {
  // Floats are a type error even when whole; integers go to schema::store_number, which checks the
  // u32 range and supplies its own refusal message.
  if (!v.is_number() || v.as_number().is_f64()) return std::unexpected(invalid_type_message(v, "u32"));
  uint32_t out = 0;
  if (auto refused = schema::store_number(schema::Kind::U32, v.as_number(), &out)) return std::unexpected(*refused);
  return out;
}

}  // namespace json
