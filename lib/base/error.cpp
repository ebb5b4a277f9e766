#include "lib/base/error.h"

#include <cstring>

namespace base {

std::string Error::to_string() const {
  // Built from the innermost message out, so that each message can be checked
  // against the display of everything below it.
  std::string out;
  for (size_t i = chain_.size(); i-- > 0;) {
    const std::string& message = chain_[i];
    if (out.empty() || message.find(out) != std::string::npos) {
      out = message;
    } else {
      out = message + ": " + out;
    }
  }
  return out;
}

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string out = text ? text : "Unknown error";
  out += " (os error ";
  out += std::to_string(errnum);
  out += ')';
  return out;
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace base
