/*
 * Fetches one image URL with libcurl while refusing any connection to an address that an
 * AddressRule classes as off-limits. `fetch` first validates the URL through `image_url_origin`,
 * then loops once per hop. Each hop splits the URL with `target_of`, lists its addresses with
 * `resolve` and classes each one with the rule. The passing addresses are pinned into
 * CURLOPT_RESOLVE before a fresh easy handle performs the request. `on_header`, `on_body` and
 * `open_socket` share one `Transfer` per hop and record a redirect target, a failure, a refusal or
 * the body. After `easy_perform`, `fetch` reads those fields to decide whether to follow, fail or
 * return the bytes.
 */
#include "sabrel-preprocess/image_fetch.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "lib/http/message.h"
#include "sabrel-preprocess/curl_library.h"

namespace sabrel::preprocess {
namespace {

// `fetch` follows redirects on hops 0, 1 and 2, so the original request plus three redirects; a
// redirect answer on hop 3 fails as unreachable.
constexpr int kMaxRedirects = 3;
// One budget for the whole fetch across every hop: each hop's libcurl timeout is whatever remains
// of it since `fetch` started.
constexpr std::chrono::milliseconds kFetchTimeout{10000};

// libcurl's entry points; `image_url_origin` and `fetch` load the library
// before anything here calls into it.
const CurlLibrary& libcurl() { return **curl_library(); }

// Deleters that let unique_ptr release libcurl and getaddrinfo objects through the loaded
// library's own cleanup functions.
struct CurlUrlFree {
  void operator()(CURLU* u) const { libcurl().url_cleanup(u); }
};
struct CurlFree {
  void operator()(CURL* c) const { libcurl().easy_cleanup(c); }
};
struct CurlStringFree {
  void operator()(char* s) const { libcurl().free(s); }
};
struct CurlListFree {
  void operator()(curl_slist* l) const { libcurl().slist_free_all(l); }
};
struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

using Url = std::unique_ptr<CURLU, CurlUrlFree>;

// Copies one component of a parsed URL into a std::string and frees libcurl's copy. An error code
// and a null result both give nullopt, so callers cannot tell an absent part from a failed lookup.
std::optional<std::string> url_part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (libcurl().url_get(u, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlStringFree> owned(out);
  return std::string(out);
}

// Shared message for every URL the parser rejects, both in `image_url_origin` and on the second
// parse inside `fetch`.
std::string parse_failure() {
  return "What: image URL parsing failed. Why: the supplied HTTP(S) value is not a valid absolute URL. How: provide a "
         "complete URL such as https://example.com/images/cat.png without credentials in the URL.";
}

// Used for every failure without a more specific message: resolver failure, wrong scheme, redirect
// limit, timeout and unusable redirect target. The 3 and the 10 seconds in the text are literals,
// so they must change together with kMaxRedirects and kFetchTimeout.
std::string unreachable(const std::string& origin) {
  return fmt::format(
      "What: image URL fetch failed for {}. Why: the remote host could not be reached within the timeout or redirect "
      "limit. How: verify the URL is reachable over HTTP(S), uses at most 3 redirects, and responds within 10 seconds.",
      origin);
}

// The article before a class name: "an unspecified", but "a unique-local".
std::string_view article(std::string_view word) {
  // Only lowercase vowels count, matching the lowercase class names; an empty word gets "a".
  const bool vowel = !word.empty() && std::string_view("aeiou").find(word.front()) != std::string_view::npos;
  return vowel && !word.starts_with("uni") ? "an" : "a";
}

std::string refused(const std::string& origin, bool redirected, const std::string& host, const IpAddress& address,
                    const std::string& rule) {
  const std::string text = address.to_string();
  const std::string where = host == text ? fmt::format("{} is", host) : fmt::format("{} resolves to {},", host, text);
  return fmt::format(
      "What: image URL fetch refused for {}. Why: {}{} {} {} address, and image URLs may not reach the server's own "
      "network. How: host the image at a public address or send it as a base64 data URI; the server operator can "
      "allow such addresses with --allow-private-media-urls.",
      origin, redirected ? "the redirect target " : "", where, article(rule), rule);
}

// An IPv4-mapped IPv6 address as its IPv4 address; any other unchanged.
IpAddress unmapped(const IpAddress& a) {
  const auto& b = a.bytes;
  if (!a.v6 || !std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) || b[10] != 0xFF ||
      b[11] != 0xFF) {
    return a;
  }
  // A fresh IpAddress keeps `v6` false and bytes 4 to 15 zero, so byte-wise equality matches
  // addresses built by `from_sockaddr`.
  IpAddress v4;
  std::copy(b.begin() + 12, b.end(), v4.bytes.begin());
  return v4;
}

std::string status_failure(const std::string& origin, long code) {
  // Codes outside 0 to 65535 get no phrase, so the uint16_t cast cannot wrap. An empty phrase also
  // drops the separating space.
  const std::string_view reason =
      code >= 0 && code <= 0xFFFF ? http::reason_phrase(static_cast<uint16_t>(code)) : std::string_view();
  return fmt::format(
      "What: image URL fetch failed for {}. Why: the remote host returned HTTP status {}{}{} instead of a successful "
      "response. How: provide a URL that returns the image directly with a 2xx status.",
      origin, code, reason.empty() ? "" : " ", reason);
}

// The redirect codes `fetch` follows itself; any other non-2xx code, such as 300 or 304, fails in
// `on_header` as a status error.
bool is_redirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// ASCII-only case-insensitive prefix test; only `text` is folded, so `prefix` must already be
// lowercase.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

// The front strips only spaces and tabs, while the back also strips CR and LF. So the header line
// "Location: /a.png\r\n" yields "/a.png".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// What the callbacks of one request share.
struct Transfer {
  // The easy handle that `on_header` queries for the status code and content length.
  CURL* curl = nullptr;
  // Points at the origin string in `fetch`, which outlives the transfer.
  const std::string* origin = nullptr;
  // Points at the fetcher's `rule_`; when null or empty, `open_socket` checks nothing.
  const AddressRule* rule = nullptr;
  // Filled by `on_body`, after a reserve sized from any declared Content-Length.
  std::vector<uint8_t> body;
  std::optional<std::string> failure;  // set when a callback stops the transfer
  std::optional<std::string> refusal;  // a socket the rule refused
  std::optional<std::string> location;  // the current answer's redirect target
  bool redirect = false;                // the answer is a redirect to `location`
  bool answered = false;                // a 2xx answer's headers arrived
  bool redirected = false;              // this request follows a redirect
  // Host of this hop, named in a refusal message.
  std::string host;
};

// libcurl calls this once per header line, including each status line and the blank line that ends
// a header block. A status line clears any earlier Location, so a 1xx block or an earlier block
// cannot leak into the final answer. The decision waits for the blank line, when that block's
// response code is known. Returning anything other than `n` makes libcurl abort the transfer, and
// `fetch` then reads `redirect` or `failure` to explain why.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) t->location.reset();
  // 9 is the length of "location:"; a later Location header in the same block replaces an earlier
  // one.
  if (starts_with_ci(line, "location:")) t->location = std::string(trim(line.substr(9)));
  if (line != "\r\n" && line != "\n") return n;
  long code = 0;
  libcurl().easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  // For example, "100 Continue" ends its own header block; returning `n` keeps the transfer going
  // for the real status line.
  if (code >= 100 && code < 200) return n;  // informational; the real answer follows
  // A redirect code without a usable Location falls to the check below and fails as a non-2xx
  // status.
  if (is_redirect(code) && t->location && !t->location->empty()) {
    t->redirect = true;
    return 0;  // a redirect's body is never read
  }
  if (code < 200 || code > 299) {
    t->failure = status_failure(*t->origin, code);
    return 0;
  }
  // `length` stays -1 when no Content-Length was sent, and then both the limit check and the
  // reserve are skipped. In that case `on_body` enforces the limit as bytes arrive.
  curl_off_t length = -1;
  libcurl().easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length > static_cast<curl_off_t>(kMaxImageBytes)) {
    t->failure = fmt::format(
        "What: image URL response exceeds the input limit for {}. Why: Content-Length is {} bytes, above the {}-byte "
        "limit. How: resize or recompress the remote image, or provide a smaller image URL.",
        *t->origin, static_cast<int64_t>(length), kMaxImageBytes);
    return 0;
  }
  // Marks that a 2xx header block completed, so a later transport error is reported by `fetch` as
  // a broken body rather than as unreachable.
  t->answered = true;
  if (length > 0) {
    try {
      // `reserve` may throw; the exception is caught and becomes a failure, so it never unwinds
      // through libcurl's C frames.
      t->body.reserve(static_cast<size_t>(length));
    } catch (const std::exception&) {
      t->failure = fmt::format(
          "What: image URL response allocation failed for {}. Why: memory could not be reserved for the declared {}-byte "
          "body. How: provide a smaller image.",
          *t->origin, static_cast<int64_t>(length));
      return 0;
    }
  }
  return n;
}

// Appends each chunk only after checking the size it would reach. A chunk that would cross
// kMaxImageBytes is refused whole rather than truncated, so `body` never exceeds the limit.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const size_t running = t->body.size() + n;
  if (running > kMaxImageBytes) {
    t->failure = fmt::format(
        "What: image URL response exceeds the input limit for {}. Why: the streamed body reached at least {} bytes, "
        "above the {}-byte limit. How: resize or recompress the remote image, or provide a smaller image URL.",
        *t->origin, running, kMaxImageBytes);
    return 0;
  }
  try {
    t->body.insert(t->body.end(), data, data + n);
  } catch (const std::exception&) {
    t->failure = fmt::format(
        "What: image URL response allocation failed for {}. Why: memory could not be extended for a validated body of "
        "{} bytes. How: provide a smaller image.",
        *t->origin, running);
    return 0;
  }
  return n;
}

// The last check before a connection: the address libcurl is about to reach.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  // libcurl calls this for every socket it opens, after resolution, whether pinned or literal.
  // Only connection sockets (CURLSOCKTYPE_IPCXN) are checked, and returning CURL_SOCKET_BAD fails
  // that connection attempt. A refusal is recorded so `fetch` can report it instead of a plain
  // unreachable message.
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && t->rule != nullptr && *t->rule) {
    std::optional<IpAddress> ip = IpAddress::from_sockaddr(&address->addr);
    // A family IpAddress cannot represent is refused without a message. Unless libcurl reaches
    // another address, the fetch then reports unreachable.
    if (!ip) return CURL_SOCKET_BAD;
    if (std::optional<std::string> rule = (*t->rule)(*ip)) {
      t->refusal = refused(*t->origin, t->redirected, t->host, *ip, *rule);
      return CURL_SOCKET_BAD;
    }
  }
  // Opens the socket with exactly the family, type and protocol libcurl asked for.
  return ::socket(address->family, address->socktype, address->protocol);
}

// One request's target.
struct Target {
  std::string scheme;
  std::string host;  // without the brackets of an IPv6 literal
  // True when `host` parses as an IP literal; such hosts skip DNS and get no CURLOPT_RESOLVE
  // entry.
  bool literal = false;
  // The port the URL gives, or the scheme's default through CURLU_DEFAULT_PORT, e.g. 443 for
  // https.
  long port = 0;
};

std::optional<Target> target_of(CURLU* url) {
  Target t;
  auto scheme = url_part(url, CURLUPART_SCHEME);
  auto host = url_part(url, CURLUPART_HOST);
  auto port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty() || !port) return std::nullopt;
  t.scheme = std::move(*scheme);
  t.host = std::move(*host);
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  t.literal = IpAddress::parse(t.host).has_value();
  t.port = std::strtol(port->c_str(), nullptr, 10);
  return t;
}

// Lists each distinct TCP address of the host in getaddrinfo's order; a literal is returned as its
// single address without DNS. Duplicate entries are dropped by comparing family and bytes. Returns
// nullopt on a resolver error or when no IPv4 or IPv6 address came back.
std::optional<std::vector<IpAddress>> resolve(const Target& target) {
  if (target.literal) return std::vector<IpAddress>{*IpAddress::parse(target.host)};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(target.host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  std::unique_ptr<addrinfo, AddrInfoFree> owned(found);
  std::vector<IpAddress> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    std::optional<IpAddress> ip = IpAddress::from_sockaddr(a->ai_addr);
    if (ip && std::find_if(out.begin(), out.end(), [&](const IpAddress& o) {
                return o.v6 == ip->v6 && o.bytes == ip->bytes;
              }) == out.end()) {
      out.push_back(*ip);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

// Copies the address bytes in network order from sin_addr or sin6_addr, dropping the port and
// other fields. Null and any other family give nullopt.
std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  IpAddress ip;
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    std::memcpy(ip.bytes.data(), &in.sin_addr, 4);
    return ip;
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &in6.sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const std::string s(text);
  IpAddress ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
  return text;
}

// Classes by prefix. IPv4: 0/8, 127/8, 10/8, 172.16/12, 192.168/16 and 169.254/16. IPv6: ::, ::1,
// fe80::/10 and fc00::/7.
std::optional<std::string> local_network_class(const IpAddress& address) {
  const IpAddress plain = unmapped(address);
  const auto& b = plain.bytes;
  if (!plain.v6) {
    const uint8_t* v4 = b.data();
    if (v4[0] == 0) return "unspecified";
    if (v4[0] == 127) return "loopback";
    // `(v4[1] & 0xF0) == 16` matches 172.16 through 172.31: 31 & 0xF0 is 16, while 32 & 0xF0 is
    // 32.
    if (v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xF0) == 16) || (v4[0] == 192 && v4[1] == 168)) return "private";
    if (v4[0] == 169 && v4[1] == 254) return "link-local";
    return std::nullopt;
  }
  // `zero_head` covers bytes 0 to 14, leaving byte 15 to tell :: from ::1.
  const bool zero_head = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; });
  if (zero_head && b[15] == 0) return "unspecified";
  if (zero_head && b[15] == 1) return "loopback";
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return "link-local";
  if ((b[0] & 0xFE) == 0xFC) return "unique-local";
  return std::nullopt;
}

// When the interfaces cannot be listed, the result is empty, and `server_network_class` then
// refuses only the fixed local classes. Entries without an IP address are skipped.
std::vector<IpAddress> interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<IpAddress> out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (std::optional<IpAddress> ip = IpAddress::from_sockaddr(i->ifa_addr)) out.push_back(*ip);
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<std::string> server_network_class(const IpAddress& address, std::span<const IpAddress> own) {
  if (std::optional<std::string> local = local_network_class(address)) return local;
  const IpAddress a = unmapped(address);
  for (const IpAddress& o : own) {
    const IpAddress b = unmapped(o);
    if (a.v6 == b.v6 && a.bytes == b.bytes) return "server-interface";
  }
  return std::nullopt;
}

base::Result<std::string> image_url_origin(std::string_view url) {
  // Every fetch passes here first, so this loads libcurl for the fetcher too.
  if (auto loaded = curl_library(); !loaded) return std::unexpected(loaded.error());
  // A null handle from `url()` is reported as a parse failure.
  Url u(libcurl().url());
  if (!u) return base::fail(parse_failure());
  const std::string text(url);
  if (libcurl().url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return base::fail(parse_failure());
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return base::fail(parse_failure());
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  return fmt::format("{}://{}{}", *scheme, *host, port ? ":" + *port : std::string());
}

// The interfaces are listed again for every address checked: they may change
// while the server runs.
CurlImageFetcher::CurlImageFetcher()
    : rule_([](const IpAddress& a) { return server_network_class(a, interface_addresses()); }) {}
// A null rule switches off the pre-connection resolution, the pinning, the proxy override and the
// socket check together.
CurlImageFetcher::CurlImageFetcher(AddressRule rule) : rule_(std::move(rule)) {}

// Each hop uses a fresh easy handle with FOLLOWLOCATION off, so this loop sees every redirect and
// runs the address checks again before the next connection. Redirect targets are resolved against
// `current`, the URL that answered, so relative Locations work.
base::Result<std::vector<uint8_t>> CurlImageFetcher::fetch(std::string_view url) const {
  auto origin = image_url_origin(url);
  if (!origin) return std::unexpected(origin.error());
  // A function-local static, so curl's global init runs once per process and is thread-safe under
  // C++ static initialization. A failed init is kept, and every later fetch then reports
  // `cannot_start`.
  static const CURLcode global = libcurl().global_init(CURL_GLOBAL_DEFAULT);
  const auto start = std::chrono::steady_clock::now();
  const std::string cannot_start =
      "What: image URL fetching could not start. Why: the server could not initialize its bounded HTTP client. How: "
      "retry the request or contact the server operator if the failure persists.";

  // Parsed again rather than reusing the handle from `image_url_origin`, because this handle is
  // overwritten in place by each redirect.
  Url current(libcurl().url());
  if (!current || libcurl().url_set(current.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return base::fail(parse_failure());
  }
  for (int hop = 0;; ++hop) {
    std::optional<Target> target = target_of(current.get());
    auto full = url_part(current.get(), CURLUPART_URL);
    // A redirect to another scheme is let through by CURLU_NON_SUPPORT_SCHEME and stops here as
    // unreachable.
    if (!target || !full || (target->scheme != "http" && target->scheme != "https")) {
      return base::fail(unreachable(*origin));
    }
    // Resolve and class the addresses here, and pin the connection to those that pass.
    std::unique_ptr<curl_slist, CurlListFree> pinned;
    if (rule_) {
      std::optional<std::vector<IpAddress>> addresses = resolve(*target);
      if (!addresses) return base::fail(unreachable(*origin));
      std::string allowed;
      std::optional<std::string> first_rule;
      for (const IpAddress& a : *addresses) {
        if (std::optional<std::string> rule = rule_(a)) {
          if (!first_rule) first_rule = std::move(rule);
          continue;
        }
        if (!allowed.empty()) allowed += ',';
        // CURLOPT_RESOLVE wants IPv6 addresses in brackets, joined by commas.
        allowed += a.v6 ? "[" + a.to_string() + "]" : a.to_string();
      }
      // Every address was refused here, so `first_rule` is set and holds the class of
      // `addresses->front()`.
      if (allowed.empty()) return base::fail(refused(*origin, hop > 0, target->host, addresses->front(), *first_rule));
      // A literal host has nothing to pin; `open_socket` still checks it at connect time.
      if (!target->literal) {
        const std::string entry = fmt::format("{}:{}:{}", target->host, target->port, allowed);
        pinned.reset(libcurl().slist_append(nullptr, entry.c_str()));
        if (!pinned) return base::fail(cannot_start);
      }
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Checked on every hop, so redirects cannot stretch the total time; the remainder also becomes
    // this hop's libcurl timeout.
    if (elapsed >= kFetchTimeout) return base::fail(unreachable(*origin));

    std::unique_ptr<CURL, CurlFree> curl(global == CURLE_OK ? libcurl().easy_init() : nullptr);
    Transfer t;
    t.curl = curl.get();
    // `t` borrows `origin` and `rule_`, both of which outlive the perform call below.
    t.origin = &*origin;
    t.rule = &rule_;
    t.redirected = hop > 0;
    t.host = target->host;
    bool configured = curl != nullptr;
    if (configured) {
      configured = libcurl().easy_setopt(t.curl, CURLOPT_URL, full->c_str()) == CURLE_OK &&
                   libcurl().easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                   libcurl().easy_setopt(t.curl, CURLOPT_TIMEOUT_MS, static_cast<long>((kFetchTimeout - elapsed).count())) ==
                       CURLE_OK &&
                   libcurl().easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
                   libcurl().easy_setopt(t.curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                   libcurl().easy_setopt(t.curl, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
                   libcurl().easy_setopt(t.curl, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
                   libcurl().easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
                   libcurl().easy_setopt(t.curl, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
                   libcurl().easy_setopt(t.curl, CURLOPT_OPENSOCKETFUNCTION, open_socket) == CURLE_OK &&
                   libcurl().easy_setopt(t.curl, CURLOPT_OPENSOCKETDATA, &t) == CURLE_OK;
      // A proxy would connect on our behalf to addresses nobody checked.
      if (configured && rule_) configured = libcurl().easy_setopt(t.curl, CURLOPT_PROXY, "") == CURLE_OK;
      // The list must stay alive through `easy_perform`, and `pinned` owns it until the end of
      // this hop.
      if (configured && pinned) configured = libcurl().easy_setopt(t.curl, CURLOPT_RESOLVE, pinned.get()) == CURLE_OK;
    }
    if (!configured) return base::fail(cannot_start);

    const CURLcode rc = libcurl().easy_perform(t.curl);
    // Checked before `t.failure` because `on_header` aborts the transfer on a redirect, so `rc` is
    // an error code that says nothing here.
    if (t.redirect) {
      // At hop 3 this answer would be the fourth redirect.
      if (hop == kMaxRedirects) return base::fail(unreachable(*origin));
      // The target is resolved against the URL that answered.
      if (libcurl().url_set(current.get(), CURLUPART_URL, t.location->c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return base::fail(unreachable(*origin));
      }
      continue;
    }
    // A callback's own message takes precedence over libcurl's code, because that callback is what
    // aborted the transfer.
    if (t.failure) return base::fail(*t.failure);
    if (rc == CURLE_OK) {
      // The header check saw the final status; this guards answers it did not.
      long code = 0;
      libcurl().easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
      if (code < 200 || code > 299) return base::fail(status_failure(*origin, code));
      return std::move(t.body);
    }
    // A refused socket leaves `rc` nonzero with no answer; the recorded message names the address
    // and its class.
    if (t.refusal) return base::fail(*t.refusal);
    // After a 2xx header block, any error other than a timeout means the body broke. A timeout,
    // even mid-body, is reported as unreachable.
    if (t.answered && rc != CURLE_OPERATION_TIMEDOUT) {
      return base::fail(fmt::format(
          "What: image URL response could not be read from {}. Why: the HTTP body ended with a transport or decoding "
          "error. How: verify the remote server returns a complete image response.",
          *origin));
    }
    return base::fail(unreachable(*origin));
  }
}

}  // namespace sabrel::preprocess
