/*
 * Implements header lookup, splitting of the request target, reason phrases, the `Response`
 * factories and `Responder`. A `Responder` keeps its callback in a heap `State`, so a move leaves
 * the source empty. `send` and the destructor each take the callback out before calling it, so it
 * runs at most once, and the destructor answers 500 if nothing was sent. `then` wraps a responder
 * in a new one whose callback edits the response and forwards it.
 */
#include "lib/http/message.h"

namespace http {

// Only space and tab are trimmed, not other whitespace.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only A–Z are folded, so any other bytes, including non-ASCII ones, must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Scans entries in insertion order, so a repeated header yields its earliest value.
const std::string* Headers::find(std::string_view name) const {
  for (const Entry& e : entries_)
    if (iequals_ascii(e.first, name)) return &e.second;
  return nullptr;
}

void Headers::set(std::string_view name, std::string value) {
  // Every entry whose name matches in any case is removed, and the new one is appended, so the
  // header moves to the end with its name spelt as passed.
  std::erase_if(entries_, [&](const Entry& e) { return iequals_ascii(e.first, name); });
  entries_.emplace_back(std::string(name), std::move(value));
}

std::string_view Request::path() const {
  std::string_view t = target;
  size_t q = t.find('?');
  if (q != std::string_view::npos) t = t.substr(0, q);
  // A target of "?a=1" has an empty path, so "/" is returned.
  return t.empty() ? std::string_view("/") : t;
}

std::string_view Request::query() const {
  std::string_view t = target;
  size_t q = t.find('?');
  // Everything after the first '?' is returned, so "/x?a=1?b" gives "a=1?b".
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

const std::string* Request::param(std::string_view name) const {
  // Parameter names match exactly, case included, unlike header names.
  for (const auto& [k, v] : params)
    if (k == name) return &v;
  return nullptr;
}

std::string_view reason_phrase(uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

Response Response::text(uint16_t status, std::string body) {
  Response r;
  r.status = status;
  // `set` replaces any content type already present.
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::json(uint16_t status, std::string json_text) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = std::move(json_text);
  return r;
}

Response Response::empty(uint16_t status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::streaming(std::string content_type, Receiver<std::string> pieces) {
  Response r;
  r.headers.set("content-type", std::move(content_type));
  // The move-only receiver is held through a shared pointer, which keeps `Response` copyable.
  r.stream = std::make_shared<Receiver<std::string>>(std::move(pieces));
  return r;
}

struct Responder::State {
  Callback done;
};

Responder::Responder(Callback done) : state_(std::make_unique<State>(State{std::move(done)})) {}

Responder::Responder(Responder&&) noexcept = default;

Responder& Responder::operator=(Responder&& o) noexcept {
  if (this != &o) {
    // The temporary takes the old state and is destroyed at the end of this block; if that state
    // was never answered, its destructor sends 500 there.
    Responder old(std::move(*this));  // an unanswered responder answers as it goes
    state_ = std::move(o.state_);
  }
  return *this;
}

Responder::~Responder() {
  if (state_ && state_->done) {
    // The callback is taken out and the state cleared before the call, so a callback that reaches
    // this responder again finds it empty and cannot answer twice.
    Callback cb = std::move(state_->done);
    state_.reset();
    cb(Response::empty(500));
  }
}

void Responder::send(Response response) && {
  // A responder that was moved from or has already answered ignores the call.
  if (!state_ || !state_->done) return;
  Callback cb = std::move(state_->done);
  state_.reset();
  cb(std::move(response));
}

Responder Responder::then(std::function<void(Response&)> fn) && {
  // The original is held through a shared pointer so the copyable callback can capture it. If the
  // new responder is dropped unanswered, its 500 also passes through `fn`.
  auto inner = std::make_shared<Responder>(std::move(*this));
  return Responder([inner, fn = std::move(fn)](Response r) mutable {
    fn(r);
    std::move(*inner).send(std::move(r));
  });
}

}  // namespace http
