/*
 * These tests cover turning image URLs into bytes and image inputs into model tensors. URLs are
 * fetched from a loopback HTTP server that plays back canned responses, to check statuses, size
 * limits and redirect limits. Addresses on the server's own network are classed and refused. data:
 * URIs and schemes are parsed under encoded and decoded size limits. resolve_image_inputs decodes
 * images, checks them against the endpoint binding and expands placeholder tokens. CannedServer
 * serves its answers in order, one per connection, so the fetches in each test must run in the
 * same order as its answer list; redirects use up further answers.
 */
#include "sabrel-preprocess/image_input.h"

#include "sabrel-preprocess/image_fetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "lib/base/base64.h"
#include "lib/media/tests/fixture.h"
#include "sabrel-preprocess/tests/fixtures.h"
#include "sabrel-preprocess/tests/program_builder.h"

namespace sabrel::preprocess {
namespace {

using namespace testing;

// A loopback HTTP server that answers each connection with the next canned
// response (the function gets the port, for redirects), then closes it.
class CannedServer {
 public:
  // Binding with a zero port lets the kernel pick a free loopback port, which getsockname then
  // reads back. The thread serves each answer exactly once, in order.
  explicit CannedServer(std::vector<std::function<std::string(int)>> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (auto& answer : answers_) {
        // A failed accept ends the thread, and any answers not yet served are dropped.
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string request;
        char buf[1024];
        // Reads only until the blank line that ends the headers; the request content is not
        // inspected. End of stream or an error stops the read.
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        // The answer gets the port so a redirect can point back to this same server.
        const std::string response = answer(port_);
        size_t sent = 0;
        while (sent < response.size()) {
          // MSG_NOSIGNAL stops a client that has already closed from raising SIGPIPE in the test
          // process. This can happen when the fetcher drops an oversized response early.
          const ssize_t n = ::send(c, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        ::close(c);
      }
    });
  }
  // Shutting down the listening socket before the join lets a thread blocked in accept finish, so
  // the destructor does not hang when fewer fetches were made than answers given.
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path = "/img.png") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::vector<std::function<std::string(int)>> answers_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Wraps a fixed response and ignores the port.
std::function<std::string(int)> fixed(std::string response) {
  return [r = std::move(response)](int) { return r; };
}

// Fetches with `fetcher`; by default one that reaches every address, as the
// test servers listen on the loopback interface.
std::string fetch_error(const std::string& url, const CurlImageFetcher& fetcher = CurlImageFetcher(nullptr)) {
  // Success reports only the byte count, so each case is compared as one string.
  auto r = fetcher.fetch(url);
  return r ? "<fetched " + std::to_string(r->size()) + ">" : r.error().to_string();
}

// Six fetches use the six answers in order. The origin in the messages drops the path.
TEST(ImageFetch, BodiesStatusesAndLimits) {
  // One byte over kMaxImageBytes. Sent without Content-Length, it can only be caught while the
  // body streams in.
  const std::string big_body(kMaxImageBytes + 1, 'x');
  CannedServer server({
      fixed("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"),
      fixed("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!"),
      fixed("HTTP/1.1 200 OK\r\nContent-Length: 20971521\r\n\r\n"),
      fixed("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big_body),
      fixed("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big_body.substr(1)),
      fixed("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"),
  });
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(fetch_error(server.url()), "<fetched 5>");
  EXPECT_EQ(fetch_error(server.url()),
            "What: image URL fetch failed for " + origin +
                ". Why: the remote host returned HTTP status 404 Not Found instead of a successful response. How: "
                "provide a URL that returns the image directly with a 2xx status.");
  // A Content-Length of 20,971,521 is one byte over the limit and is refused from the header
  // alone.
  EXPECT_EQ(fetch_error(server.url()),
            "What: image URL response exceeds the input limit for " + origin +
                ". Why: Content-Length is 20971521 bytes, above the 20971520-byte limit. How: resize or recompress "
                "the remote image, or provide a smaller image URL.");
  // Only the start of the message is checked, because the number of bytes read before the refusal
  // is given as "at least".
  const std::string streamed = fetch_error(server.url());
  EXPECT_EQ(streamed.rfind("What: image URL response exceeds the input limit for " + origin +
                               ". Why: the streamed body reached at least ",
                           0),
            0u)
      << streamed;
  // A body of exactly kMaxImageBytes is accepted.
  EXPECT_EQ(fetch_error(server.url()), "<fetched 20971520>");
  // Content-Length announces 100 bytes but only 5 arrive before the close, which shows up as a
  // body read error.
  EXPECT_EQ(fetch_error(server.url()),
            "What: image URL response could not be read from " + origin +
                ". Why: the HTTP body ended with a transport or decoding error. How: verify the remote server returns "
                "a complete image response.");
}

// hop redirects back to this server. The first fetch follows three hops and then gets the 200. The
// second fetch meets four hops, and the fourth is over the limit of 3.
TEST(ImageFetch, RedirectsBeyondTheLimitAndUnreachableHosts) {
  auto hop = [](int port) {
    return "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(port) +
           "/next\r\nContent-Length: 0\r\n\r\n";
  };
  CannedServer server({hop, hop, hop, fixed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), hop, hop, hop, hop});
  EXPECT_EQ(fetch_error(server.url()), "<fetched 2>");  // three redirects are allowed
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string unreachable =
      ". Why: the remote host could not be reached within the timeout or redirect limit. How: verify the URL is "
      "reachable over HTTP(S), uses at most 3 redirects, and responds within 10 seconds.";
  EXPECT_EQ(fetch_error(server.url()), "What: image URL fetch failed for " + origin + unreachable);
  // Nothing listens on port 1 on loopback, and the connection failure gets the same unreachable
  // message.
  EXPECT_EQ(fetch_error("http://127.0.0.1:1/x.png"), "What: image URL fetch failed for http://127.0.0.1:1" + unreachable);
}

// The default-rule fetches below are refused before connecting, so they use up no answers. The
// only_first fetches then use answers 1 and 2 and then answer 3.
TEST(ImageFetch, RefusesTheServersOwnNetworkOnEveryRequest) {
  auto redirect_to = [](std::string location) {
    return [location](int port) {
      std::string target = location;
      // Replaces the 6-character "{port}" marker with the server's port.
      if (auto at = target.find("{port}"); at != std::string::npos) target.replace(at, 6, std::to_string(port));
      return "HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 0\r\n\r\n";
    };
  };
  CannedServer server({redirect_to("/next"), fixed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
                       redirect_to("http://127.0.0.2:{port}/elsewhere")});
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string how =
      " address, and image URLs may not reach the server's own network. How: host the image at a public address or "
      "send it as a base64 data URI; the server operator can allow such addresses with --allow-private-media-urls.";
  // The built-in rule refuses the address before anything is sent.
  EXPECT_EQ(fetch_error(server.url(), CurlImageFetcher()),
            "What: image URL fetch refused for " + origin + ". Why: 127.0.0.1 is a loopback" + how);
  const std::string by_name = fetch_error("http://localhost:" + std::to_string(server.port()) + "/a.png",
                                          CurlImageFetcher());
  EXPECT_NE(by_name.find("Why: localhost resolves to "), std::string::npos) << by_name;
  EXPECT_NE(by_name.find(", a loopback address"), std::string::npos) << by_name;
  // A rule that refuses only 127.0.0.2 is asked again for every redirect.
  const CurlImageFetcher only_first([](const IpAddress& a) -> std::optional<std::string> {
    if (a.to_string() == "127.0.0.2") return "loopback";
    return std::nullopt;
  });
  EXPECT_EQ(fetch_error(server.url(), only_first), "<fetched 2>");  // a relative redirect to the same host
  EXPECT_EQ(fetch_error(server.url(), only_first),
            "What: image URL fetch refused for " + origin + ". Why: the redirect target 127.0.0.2 is a loopback" + how);
}

// The table probes the edges of each range. 172.16 to 172.31 are private but 172.15 and 172.32 are
// not. fe80:: to febf:: are link-local but fec0:: is not. IPv4-mapped IPv6 addresses are classed
// by their IPv4 form.
TEST(ImageFetch, ClassesTheAddressesOfTheServersOwnNetwork) {
  struct Case {
    const char* address;
    const char* rule;  // "" for an address a fetch may reach
  } cases[] = {
      {"0.0.0.0", "unspecified"},     {"0.1.2.3", "unspecified"},   {"127.0.0.1", "loopback"},
      {"127.255.0.9", "loopback"},    {"10.1.2.3", "private"},      {"172.16.0.1", "private"},
      {"172.31.255.255", "private"},  {"172.32.0.1", ""},           {"172.15.0.1", ""},
      {"192.168.1.1", "private"},     {"192.169.1.1", ""},          {"169.254.169.254", "link-local"},
      {"8.8.8.8", ""},                {"::", "unspecified"},        {"::1", "loopback"},
      {"::2", ""},                    {"fe80::1", "link-local"},    {"febf::1", "link-local"},
      {"fec0::1", ""},                {"fc00::1", "unique-local"},  {"fdff::1", "unique-local"},
      {"2001:db8::1", ""},            {"::ffff:127.0.0.1", "loopback"}, {"::ffff:10.0.0.1", "private"},
      {"::ffff:8.8.8.8", ""},
  };
  for (const Case& c : cases) {
    std::optional<IpAddress> ip = IpAddress::parse(c.address);
    ASSERT_TRUE(ip.has_value()) << c.address;
    EXPECT_EQ(local_network_class(*ip).value_or(""), c.rule) << c.address;
  }
  EXPECT_FALSE(IpAddress::parse("localhost").has_value());
  // Parsing keeps the mapped form; it is not rewritten as plain IPv4.
  EXPECT_EQ(IpAddress::parse("::ffff:127.0.0.1")->to_string(), "::ffff:127.0.0.1");
}

TEST(ImageFetch, RefusesTheAddressesOfTheServersOwnInterfaces) {
  // The classes above come first; then the interfaces' own addresses, an
  // IPv4-mapped address matching its IPv4 form either way round.
  const std::vector<IpAddress> own{*IpAddress::parse("203.0.113.9"), *IpAddress::parse("::ffff:198.51.100.4"),
                                   *IpAddress::parse("2001:db8::5"), *IpAddress::parse("10.0.0.2")};
  struct Case {
    const char* address;
    const char* rule;
  } cases[] = {
      {"203.0.113.9", "server-interface"}, {"::ffff:203.0.113.9", "server-interface"},
      {"198.51.100.4", "server-interface"}, {"2001:db8::5", "server-interface"},
      {"2001:db8::6", ""},                 {"203.0.113.10", ""},
      {"10.0.0.2", "private"},             {"127.0.0.1", "loopback"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server_network_class(*IpAddress::parse(c.address), own).value_or(""), c.rule) << c.address;
  }
  // The listed interfaces of the host running the test must include loopback.
  const std::vector<IpAddress> listed = interface_addresses();
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const IpAddress& a) { return a.to_string() == "127.0.0.1"; }));

  const std::string how =
      " address, and image URLs may not reach the server's own network. How: host the image at a public address or "
      "send it as a base64 data URI; the server operator can allow such addresses with --allow-private-media-urls.";
  // Unspecified addresses are refused before any connection is tried.
  EXPECT_EQ(fetch_error("http://0.0.0.0:9/a.png", CurlImageFetcher()),
            "What: image URL fetch refused for http://0.0.0.0:9. Why: 0.0.0.0 is an unspecified" + how);
  // An interface address outside the classes (a public one, or a
  // documentation range as in some containers) is refused by the default rule.
  for (const IpAddress& a : listed) {
    // Addresses already in a class would give that class's message, so only the rest are checked
    // as server-interface.
    if (local_network_class(a)) continue;
    // IPv6 literals need brackets in a URL host.
    const std::string host = a.v6 ? "[" + a.to_string() + "]" : a.to_string();
    EXPECT_EQ(fetch_error("http://" + host + ":9/a.png", CurlImageFetcher()),
              "What: image URL fetch refused for http://" + host + ":9. Why: " + a.to_string() +
                  " is a server-interface" + how);
  }
}

// The origin keeps the scheme, host and any non-default port. It drops userinfo, path and query,
// and drops port 443 for https.
TEST(ImageSources, DataUrisSchemesAndOrigins) {
  struct Origin {
    const char* url;
    const char* origin;
  } origins[] = {{"https://example.com:8443/a.png?x=1", "https://example.com:8443"},
                 {"https://user:pw@example.com/a.png", "https://example.com"},
                 {"https://example.com:443/a.png", "https://example.com"},
                 {"http://example.com/a.png", "http://example.com"}};
  for (const Origin& o : origins) EXPECT_EQ(image_url_origin(o.url).value_or("<error>"), o.origin) << o.url;
  EXPECT_EQ(image_url_origin("http://").error().to_string().rfind("What: image URL parsing failed.", 0), 0u);

  // The default fetcher is never reached here: data URIs are decoded in place and bad schemes are
  // refused before fetching.
  const CurlImageFetcher fetcher;
  auto source_error = [&](const std::string& url) {
    auto r = image_source_bytes(url, fetcher);
    return r ? "<" + std::to_string(r->size()) + " bytes>" : r.error().to_string();
  };
  auto scheme = [](const std::string& s) {
    return "What: image URL scheme is unsupported. Why: the request used scheme '" + s +
           "', but image_url accepts only data:image/...;base64, http, or https inputs. How: embed the image as a "
           "base64 data URI or host it at an HTTP(S) URL.";
  };
  // An empty payload decodes to 0 bytes; decoding it as an image fails later, as
  // RefusalsCarryTheirCauses shows.
  EXPECT_EQ(source_error("data:image/png;base64,"), "<0 bytes>");
  // Parameters between the media type and ;base64 are accepted. Four base64 characters give 3
  // bytes.
  EXPECT_EQ(source_error("data:image/jpeg;name=a;base64,Zm9v"), "<3 bytes>");
  // A data URI with a non-image media type is reported as an unsupported "data" scheme.
  EXPECT_EQ(source_error("data:text/plain;base64,Zm9v"), scheme("data"));
  // Scheme matching is case-sensitive, so "HTTPS" is refused.
  EXPECT_EQ(source_error("HTTPS://example.com/a.png"), scheme("HTTPS"));
  EXPECT_EQ(source_error("ftp://example.com/a.png"), scheme("ftp"));
  EXPECT_EQ(source_error(":nothing"), scheme("<missing or invalid>"));
  EXPECT_EQ(source_error("data:image/png,Zm9v"),
            "What: image data URI parsing failed. Why: the URI is missing the required ';base64,' marker after its "
            "image media type. How: send data:image/<type>;base64,<standard-base64-payload>.");
  // Three characters are not a valid standard base64 length.
  EXPECT_EQ(source_error("data:image/png;base64,Zm9"),
            "What: image data URI decoding failed. Why: the payload after ';base64,' is not valid standard base64. "
            "How: encode the image bytes with standard base64 and send data:image/<type>;base64,<payload>.");
  // The payload length is checked before decoding: exactly the limit passes
  // that check (and then decodes to more than 20,971,520 bytes here).
  const std::string at_limit = "data:image/png;base64," + std::string(kMaxImageBase64Chars, 'A');
  // kMaxImageBase64Chars is 27,962,028 characters, which decode to 27,962,028 * 3 / 4 = 20,971,521
  // bytes. That passes the encoded-length check but is one byte over the decoded limit.
  EXPECT_EQ(source_error(at_limit),
            "What: decoded image data exceeds the input limit. Why: the data URI decoded to 20971521 bytes, above the "
            "20971520-byte limit. How: resize or recompress the image before encoding it.");
  // Four more characters give 27,962,032, which is refused before any decoding.
  EXPECT_EQ(source_error(at_limit + "AAAA").rfind("What: image data URI exceeds the input limit. Why: its base64 "
                                                  "payload is 27962032 bytes, above the maximum encoded length of "
                                                  "27962028 bytes for a 20971520-byte image.",
                                                  0),
            0u);
}

// Embeds a media fixture as a data URI so no fetch is needed.
std::string png_uri(const std::string& file) { return "data:image/png;base64," + base::base64_encode(media_fixture(file)); }

// Binds the single "pixels" output to the endpoint "vision.pixel_values" with the given declared
// shape and element type. The program resizes to 4 and scales by 1/255. Placeholder token 9
// expands to tokens_per_tile = 2 tokens.
ImageProcessorBinding gray_binding(std::vector<int64_t> declared, ort::ElementType type = ort::ElementType::Float32) {
  metadata::PipelineVisionConfig v;
  v.image_placeholder_token_id = 9;
  v.tokens_per_tile = 2;
  auto b = ImageProcessorBinding::create(
      {ImageEndpointBinding{"pixels", "vision.pixel_values", "pixels", std::move(declared), type}},
      program({step("decode"), resize(4), rescale(1.0 / 255.0)}, {output("pixels", "pixels")}),
      std::vector<int64_t>{-1, 3, 4, 4}, v);
  EXPECT_TRUE(b.has_value()) << b.error().to_string();
  return std::move(*b);
}

// Two images are stacked along the first dimension as {2,3,4,4}. Each placeholder 9 becomes two
// tokens, so {1,9,2,9} becomes {1,9,9,2,9,9}.
TEST(ResolveImageInputs, DecodesBindsAndExpands) {
  const ImageProcessorBinding b = gray_binding({-1, 3, 4, 4});
  const CurlImageFetcher fetcher;
  const std::vector<std::string> urls{png_uri("gray_3x2.png"), png_uri("rgba_2x1.png")};
  const std::vector<uint32_t> prompt{1, 9, 2, 9};
  auto r = resolve_image_inputs(urls, b, &prompt, 10, std::nullopt, fetcher);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->tensors.size(), 1u);
  EXPECT_EQ(r->tensors[0].name, "vision.pixel_values");
  EXPECT_EQ(r->tensors[0].shape, (std::vector<int64_t>{2, 3, 4, 4}));
  EXPECT_EQ(r->prompt, (std::vector<uint32_t>{1, 9, 9, 2, 9, 9}));
  EXPECT_EQ(r->summaries.size(), 2u);

  // Context check first; max_tokens equal to the context leaves no room.
  auto over = resolve_image_inputs(urls, b, &prompt, 11, 10, fetcher);
  EXPECT_EQ(over.error().status, 400);
  EXPECT_EQ(over.error().message,
            "What: image request cannot fit within the model context. Why: max_tokens (11) already exceeds the model "
            "context limit (10) before prompt and image tokens are counted. How: reduce max_tokens below the model "
            "context limit.");
  // With max_tokens equal to the context, 10 - 10 leaves a pre-allocation limit of 0, and the
  // 6-token expanded prompt exceeds it.
  auto full = resolve_image_inputs(urls, b, &prompt, 10, 10, fetcher);
  EXPECT_EQ(full.error().message.rfind("invalid image input: What: image placeholder expansion exceeds the allowed "
                                       "prompt length. Why: the final prefill length would be 6 tokens, above the "
                                       "pre-allocation limit of 0 tokens",
                                       0),
            0u)
      << full.error().message;
  // A null prompt is reported with status 500, not as a client error.
  auto text = resolve_image_inputs(urls, b, nullptr, 10, std::nullopt, fetcher);
  EXPECT_EQ(text.error().status, 500);
}

TEST(ResolveImageInputs, RefusalsCarryTheirCauses) {
  const CurlImageFetcher fetcher;
  const std::vector<uint32_t> prompt{9};
  // The empty data URI yields 0 bytes, which matches neither PNG nor JPEG.
  auto empty = resolve_image_inputs(std::vector<std::string>{"data:image/png;base64,"}, gray_binding({-1, 3, 4, 4}),
                                    &prompt, 1, std::nullopt, fetcher);
  EXPECT_EQ(empty.error().message,
            "invalid image input: What: image preprocessing failed. Why: encoded image data did not satisfy the typed "
            "preprocessing program. How: inspect preprocessing.image transforms, output dtypes, and endpoint shapes.: "
            "failed to decode image 0: unsupported image format: expected PNG or JPEG data");
  // The header declares 20000x20000 = 400,000,000 pixels, which is refused against the 16,777,216
  // limit.
  auto oversized = resolve_image_inputs(std::vector<std::string>{png_uri("gray_20000x20000_header.png")},
                                       gray_binding({-1, 3, 4, 4}), &prompt, 1, std::nullopt, fetcher);
  EXPECT_EQ(oversized.error().message,
            "invalid image input: What: image preprocessing failed. Why: encoded image data did not satisfy the typed "
            "preprocessing program. How: inspect preprocessing.image transforms, output dtypes, and endpoint shapes.: "
            "source image 0 dimensions 20000x20000 contain 400000000 pixels, exceeding the safety limit of 16777216; "
            "resize the image before preprocessing");
  const std::vector<std::string> one{png_uri("gray_3x2.png")};
  // The program produces Float32, but this binding declares Float16.
  auto wrong_type = resolve_image_inputs(one, gray_binding({-1, 3, 4, 4}, ort::ElementType::Float16), &prompt, 1,
                                         std::nullopt, fetcher);
  EXPECT_EQ(wrong_type.error().message,
            "invalid image input: What: image processor endpoint 'vision.pixel_values' has an incompatible tensor. "
            "Why: expected dtype Float16 shape [-1, 3, 4, 4], got dtype Float32 shape [1, 3, 4, 4]. How: correct "
            "preprocessing.image.outputs 'pixels' and its typed transform operation.");
  // A fixed first dimension of 2 does not match the single image's batch of 1.
  auto wrong_shape = resolve_image_inputs(one, gray_binding({2, 3, 4, 4}), &prompt, 1, std::nullopt, fetcher);
  EXPECT_EQ(wrong_shape.error().message.rfind("invalid image input: What: image processor endpoint "
                                              "'vision.pixel_values' has an incompatible tensor.",
                                              0),
            0u);
}

// Answers every fetch with `size` zero bytes, and counts the fetches.
class FakeFetcher final : public ImageFetcher {
 public:
  // Every fetch returns size_ zero bytes, which never decode as an image.
  explicit FakeFetcher(size_t size) : size_(size) {}
  // fetches is mutable because fetch is const.
  base::Result<std::vector<uint8_t>> fetch(std::string_view) const override {
    ++fetches;
    return std::vector<uint8_t>(size_);
  }
  mutable size_t fetches = 0;

 private:
  size_t size_;
};

TEST(ResolveImageInputs, RequestBudgetsHoldBeforeAnythingIsDecoded) {
  const std::vector<uint32_t> prompt{9};
  const std::string preprocessing_failed =
      "invalid image input: What: image preprocessing failed. Why: encoded image data did not satisfy the typed "
      "preprocessing program. How: inspect preprocessing.image transforms, output dtypes, and endpoint shapes.: ";

  // A fixed first dimension of 1: two images are refused before either is fetched.
  FakeFetcher never(0);
  const std::vector<std::string> two{"http://example.com/a.png", "http://example.com/b.png"};
  // The fixed first dimension of 1 caps the request at one image, and the check runs before any
  // fetch.
  auto fixed = resolve_image_inputs(two, gray_binding({1, 3, 4, 4}), &prompt, 1, std::nullopt, never);
  EXPECT_EQ(fixed.error().message,
            "invalid image input: What: the request has more images than the model takes. Why: it carries 2 images, "
            "but the model's image input 'vision.pixel_values' has a fixed first dimension of 1, so at most 1 fit in "
            "one request. How: send at most 1 image(s) per request.");
  EXPECT_EQ(never.fetches, 0u);

  // The bytes fetched for one request: 64 MiB in all pass, one fetch more does not.
  FakeFetcher sixteen_mib(16 << 20);
  // Four 16 MiB fetches total 67,108,864 bytes, exactly the per-request limit. They pass it, then
  // fail to decode the zero bytes.
  const std::vector<std::string> four(4, "http://example.com/a.png");
  auto at_limit = resolve_image_inputs(four, gray_binding({-1, 3, 4, 4}), &prompt, 1, std::nullopt, sixteen_mib);
  EXPECT_EQ(at_limit.error().message,
            preprocessing_failed + "failed to decode image 0: unsupported image format: expected PNG or JPEG data");
  std::vector<std::string> five = four;
  five.push_back(png_uri("gray_3x2.png"));  // data URIs are not fetched and do not count
  five.push_back("https://example.com/e.png");
  // The data URI adds nothing to the fetched total, and the https fetch brings it to 5 x 16 MiB =
  // 83,886,080.
  auto over = resolve_image_inputs(five, gray_binding({-1, 3, 4, 4}), &prompt, 1, std::nullopt, sixteen_mib);
  EXPECT_EQ(over.error().message,
            "invalid image input: What: the image URLs of the request exceed the fetch limit. Why: the images fetched "
            "so far came to 83886080 bytes, above the 67108864-byte limit of one request. How: send fewer or smaller "
            "images, or split them over several requests.");

  // The decoded sizes the headers announce: ten 4096x4096 RGB images (480 MiB)
  // pass the check and only then fail to decode; eleven are refused by it.
  const std::string big = png_uri("rgb_4096x4096_header.png");
  // Each header announces 4096 x 4096 x 3 = 50,331,648 bytes. Ten come to 503,316,480, within
  // 536,870,912; eleven come to 553,648,128 and are refused. The fetcher is not used because all
  // inputs are data URIs.
  const FakeFetcher fetcher(0);
  auto ten = resolve_image_inputs(std::vector<std::string>(10, big), gray_binding({-1, 3, 4, 4}), &prompt, 1,
                                  std::nullopt, fetcher);
  EXPECT_EQ(ten.error().message.rfind(preprocessing_failed + "failed to decode image 0: invalid PNG image: ", 0), 0u)
      << ten.error().message;
  auto eleven = resolve_image_inputs(std::vector<std::string>(11, big), gray_binding({-1, 3, 4, 4}), &prompt, 1,
                                     std::nullopt, fetcher);
  EXPECT_EQ(eleven.error().message,
            preprocessing_failed +
                "What: the images are too large to decode together. Why: their headers give 553648128 bytes of "
                "decoded pixels in all (width x height x channels, one byte per sample), above the 536870912-byte "
                "limit of one request. How: send fewer or smaller images, or split them over several requests.");
}

// Each case runs decode_image_batch inside EXPECT_EXIT through exit_on_message_with_little_memory,
// with the expected text, and the child must exit with code 0.
TEST(DecodeImageBatchDeathTest, RefusesBySizeBeforeReservingPixels) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#else
  // A header claiming 400,000,000 pixels must be refused before 400 MB are
  // reserved for them, or the child fails with another message.
  const ImageProcessorBinding b = gray_binding({-1, 3, 4, 4});
  // The fixture under test is the second image, so its errors name image 1.
  const std::string too_many =
      "source image 1 dimensions 20000x20000 contain 400000000 pixels, exceeding the safety limit of 16777216; "
      "resize the image before preprocessing";
  struct Case {
    const char* file;
    std::string expected;
  } cases[] = {
      {"gray_3x2.png", "prepared"},
      {"gray_20000x20000_header.png", too_many},
      {"gray_20000x20000_header.jpg", too_many},
      // The decoders themselves refuse a zero side while reading the header.
      {"zero_width_header.png", "failed to decode image 1: invalid PNG image: Invalid IHDR data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // gray_3x2.png comes first and decodes normally, so the error in each case comes from the
    // second image.
    const std::vector<std::vector<uint8_t>> images{media_fixture("gray_3x2.png"), media_fixture(c.file)};
    const auto decode = [&] {
      auto batch = decode_image_batch(b.preprocessor(), images);
      return batch ? std::string("prepared") : batch.error().to_string();
    };
    EXPECT_EXIT(media::testing::exit_on_message_with_little_memory(c.expected, decode), ::testing::ExitedWithCode(0),
                "");
  }
#endif
}

}  // namespace
}  // namespace sabrel::preprocess
