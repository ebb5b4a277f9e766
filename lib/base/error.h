// General error value carried by the engine, server and command line.
//
// An `Error` is a chain of messages, outermost first. Component errors
// (anything with a `to_string()` member) convert into it, and callers add
// context as the error travels up with `context()`. The display form joins the
// chain with ": ", which is what the command line prints after "error: "; a
// message that already quotes the display of the messages below it (a wrapper
// that formatted its cause into its own text) stands for them, so that each
// cause is shown once.
// Values are plain data: copyable, movable, safe to hand between threads.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Any component error with a display text becomes a one-link chain.
  template <class E>
    requires(!std::same_as<std::remove_cvref_t<E>, Error> && requires(const E& e) {
      { e.to_string() } -> std::convertible_to<std::string>;
    })
  Error(const E& e) {  // NOLINT(google-explicit-constructor): errors convert as they travel up
    chain_.push_back(e.to_string());
  }

  // Returns this error as the cause of a new outer message.
  Error context(std::string outer) const& {
    Error e;
    e.chain_.reserve(chain_.size() + 1);
    e.chain_.push_back(std::move(outer));
    e.chain_.insert(e.chain_.end(), chain_.begin(), chain_.end());
    return e;
  }
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  // The outermost message: what an HTTP client is shown.
  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // Outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The messages joined by ": ", each cause shown once (see above).
  std::string to_string() const;
  // The error this one wraps: the chain without its outermost message.
  Error cause() const {
    Error e;
    if (chain_.size() > 1) e.chain_.assign(chain_.begin() + 1, chain_.end());
    return e;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// The text an operating-system error displays as, e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& ec);

}  // namespace base
