// Fetching image URLs over HTTP(S) with libcurl, kept off the server's own
// network.
//
// `CurlImageFetcher` fetches one URL per call with a fresh handle: at most
// 20,971,520 body bytes, 10 seconds for the whole exchange, redirects followed
// by this code (at most 3) rather than by libcurl, http and https only. Before
// each request (the first and every redirect) the host is resolved here and
// every address is classed; the connection is pinned to the addresses that
// passed, and every socket libcurl opens is checked once more, so a name that
// resolves differently a second time cannot lead elsewhere. By default
// loopback, private, link-local, unique-local and unspecified addresses, and
// the addresses of the server's own network interfaces (a fetch of the host's
// public address would reach its own services), are refused with a message
// that names the rule; an operator who serves media from such addresses
// builds the fetcher with no address rule.
//
// A fetcher holds no state between calls and may be used from many threads.
// Each call blocks its thread for the exchange.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-preprocess/image_input.h"

struct sockaddr;

namespace sabrel::preprocess {

// An IPv4 or IPv6 address.
struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4

  static std::optional<IpAddress> from_sockaddr(const sockaddr* address);
  // Dotted IPv4 or IPv6 text (without brackets).
  static std::optional<IpAddress> parse(std::string_view text);
  std::string to_string() const;
};

// "loopback", "private", "link-local", "unique-local" or "unspecified" for
// an address of the server's own network (an IPv4-mapped IPv6 address by its
// IPv4 address); none for any other.
std::optional<std::string> local_network_class(const IpAddress& address);

// The addresses of the server's network interfaces, as the system lists them
// now (none when it cannot).
std::vector<IpAddress> interface_addresses();

// `local_network_class`, else "server-interface" for an address in `own`
// (an IPv4-mapped IPv6 address by its IPv4 address on either side).
std::optional<std::string> server_network_class(const IpAddress& address, std::span<const IpAddress> own);

// The class of an address a fetch must not reach, or none when it may.
using AddressRule = std::function<std::optional<std::string>(const IpAddress&)>;

class CurlImageFetcher final : public ImageFetcher {
 public:
  // Refuses the addresses of `server_network_class` for the interfaces the
  // server has at the time of each check.
  CurlImageFetcher();
  // `rule` decides instead; a null rule reaches every address.
  explicit CurlImageFetcher(AddressRule rule);

  base::Result<std::vector<uint8_t>> fetch(std::string_view url) const override;

 private:
  AddressRule rule_;
};

}  // namespace sabrel::preprocess
