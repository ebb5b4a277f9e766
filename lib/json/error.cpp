/*
 * Formats an Error for display, appending line and column only when a position was set.
 */
#include "lib/json/error.h"

namespace json {

std::string Error::to_string() const {
  if (line == 0) return message;
  std::string out;
  out.reserve(message.size() + 40);
  out.append(message);
  out.append(" at line ");
  out.append(std::to_string(line));
  out.append(" column ");
  out.append(std::to_string(column));
  return out;
}

}  // namespace json
