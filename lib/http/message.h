// HTTP requests and responses as plain values, and the `Responder` through
// which a handler answers.
//
// A `Request` owns its method, target, headers and the whole body (read
// before the handler runs, within the route's body limit); `path()` and
// `query()` view the target. A `Response` has a status, headers and either a
// whole body or a stream of body pieces fed through a channel (server-sent
// events): the connection writes each piece as it arrives and ends the body
// when every sender is gone.
//
// A handler answers exactly once through its `Responder`, from any thread
// and at any later time; a responder dropped without an answer answers 500
// with an empty body, so a forgotten path never leaves a client hanging.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http/channel.h"

namespace http {

// Header names compare without regard to ASCII case.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;
  // The first value of `name`, if any.
  const std::string* find(std::string_view name) const;
  // Replaces every value of `name` with one.
  void set(std::string_view name, std::string value);
  // Adds a value, keeping earlier ones.
  void add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

bool iequals_ascii(std::string_view a, std::string_view b);

// `s` without the spaces and tabs HTTP allows around header values and
// parameters.
std::string_view trim_ows(std::string_view s);

struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // path and query as sent
  unsigned version = 11;  // 10 or 11
  Headers headers;
  std::string body;
  // Path parameters of the matched route, in pattern order, percent-decoded.
  std::vector<std::pair<std::string, std::string>> params;

  // The target's path without the query; "/" when empty.
  std::string_view path() const;
  // The text after the first "?", or empty.
  std::string_view query() const;
  const std::string* param(std::string_view name) const;
};

// Status codes' reason phrases, "" for unknown codes.
std::string_view reason_phrase(uint16_t status);

struct Response {
  uint16_t status = 200;
  Headers headers;
  std::string body;
  // When set, the body is streamed from this channel instead of `body`.
  std::shared_ptr<Receiver<std::string>> stream;

  // "text/plain; charset=utf-8"
  static Response text(uint16_t status, std::string body);
  // "application/json"; `json_text` is already serialized.
  static Response json(uint16_t status, std::string json_text);
  static Response empty(uint16_t status);
  // A streamed body with the given content type.
  static Response streaming(std::string content_type, Receiver<std::string> pieces);
};

// Answers one request, once. Move-only.
class Responder {
 public:
  using Callback = std::function<void(Response)>;
  explicit Responder(Callback done);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  ~Responder();

  void send(Response response) &&;
  // A responder that passes the response through `fn` before answering.
  Responder then(std::function<void(Response&)> fn) &&;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace http
