#include "sabrel-preprocess/image_input.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "lib/base/base64.h"
#include "lib/base/display.h"
#include "lib/media/decode.h"

namespace sabrel::preprocess {
namespace {

std::string scheme_of(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 32) return "<missing or invalid>";
  for (char c : url.substr(0, colon)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return "<missing or invalid>";
  }
  return std::string(url.substr(0, colon));
}

base::Result<std::vector<uint8_t>> data_uri_bytes(std::string_view url) {
  constexpr std::string_view kMarker = ";base64,";
  const size_t marker = url.find(kMarker, 11);
  if (marker == std::string_view::npos) {
    return base::fail(
        "What: image data URI parsing failed. Why: the URI is missing the required ';base64,' marker after its image "
        "media type. How: send data:image/<type>;base64,<standard-base64-payload>.");
  }
  const std::string_view payload = url.substr(marker + kMarker.size());
  if (payload.size() > kMaxImageBase64Chars) {
    return base::fail(fmt::format(
        "What: image data URI exceeds the input limit. Why: its base64 payload is {} bytes, above the maximum encoded "
        "length of {} bytes for a {}-byte image. How: resize or recompress the image so its decoded bytes are at most "
        "{}.",
        payload.size(), kMaxImageBase64Chars, kMaxImageBytes, kMaxImageBytes));
  }
  auto bytes = base::base64_decode(payload);
  if (!bytes) {
    return base::fail(
        "What: image data URI decoding failed. Why: the payload after ';base64,' is not valid standard base64. How: "
        "encode the image bytes with standard base64 and send data:image/<type>;base64,<payload>.");
  }
  if (bytes->size() > kMaxImageBytes) {
    return base::fail(fmt::format(
        "What: decoded image data exceeds the input limit. Why: the data URI decoded to {} bytes, above the {}-byte "
        "limit. How: resize or recompress the image before encoding it.",
        bytes->size(), kMaxImageBytes));
  }
  return std::move(*bytes);
}

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlStringFree {
  void operator()(char* s) const { curl_free(s); }
};

const char* reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string status_failure(const std::string& origin, long code) {
  const char* reason = reason_phrase(code);
  return fmt::format(
      "What: image URL fetch failed for {}. Why: the remote host returned HTTP status {}{}{} instead of a successful "
      "response. How: provide a URL that returns the image directly with a 2xx status.",
      origin, code, *reason ? " " : "", reason);
}

// What the callbacks of one fetch share.
struct Transfer {
  CURL* curl = nullptr;
  const std::string* origin = nullptr;
  std::vector<uint8_t> body;
  std::optional<std::string> failure;  // set when a callback stops the transfer
  bool answered = false;                // a 2xx answer's headers arrived
  bool location = false;                // the current answer names a redirect target
};

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) t->location = false;
  if (starts_with_ci(line, "location:")) t->location = true;
  if (line != "\r\n" && line != "\n") return n;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return n;  // informational; the real answer follows
  if (code >= 300 && code < 400 && t->location) return n;  // followed by the client, within its limit
  if (code < 200 || code > 299) {
    t->failure = status_failure(*t->origin, code);
    return 0;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length > static_cast<curl_off_t>(kMaxImageBytes)) {
    t->failure = fmt::format(
        "What: image URL response exceeds the input limit for {}. Why: Content-Length is {} bytes, above the {}-byte "
        "limit. How: resize or recompress the remote image, or provide a smaller image URL.",
        *t->origin, static_cast<int64_t>(length), kMaxImageBytes);
    return 0;
  }
  t->answered = true;
  if (length > 0) {
    try {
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

std::string parse_failure() {
  return "What: image URL parsing failed. Why: the supplied HTTP(S) value is not a valid absolute URL. How: provide a "
         "complete URL such as https://example.com/images/cat.png without credentials in the URL.";
}

}  // namespace

base::Result<std::string> image_url_origin(std::string_view url) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return base::fail(parse_failure());
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return base::fail(parse_failure());
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u.get(), which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::unique_ptr<char, CurlStringFree> owned(out);
    return std::string(out);
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  if (!scheme || !host || host->empty()) return base::fail(parse_failure());
  auto port = part(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  return fmt::format("{}://{}{}", *scheme, *host, port ? ":" + *port : std::string());
}

base::Result<std::vector<uint8_t>> CurlImageFetcher::fetch(std::string_view url) const {
  auto origin = image_url_origin(url);
  if (!origin) return std::unexpected(origin.error());
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  std::unique_ptr<CURL, CurlFree> curl(global == CURLE_OK ? curl_easy_init() : nullptr);
  const std::string text(url);
  Transfer t;
  t.curl = curl.get();
  t.origin = &*origin;
  bool configured = curl != nullptr;
  if (configured) {
    configured = curl_easy_setopt(t.curl, CURLOPT_URL, text.c_str()) == CURLE_OK &&
                 curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                 curl_easy_setopt(t.curl, CURLOPT_TIMEOUT_MS, 10000L) == CURLE_OK &&
                 curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
                 curl_easy_setopt(t.curl, CURLOPT_MAXREDIRS, 3L) == CURLE_OK &&
                 curl_easy_setopt(t.curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                 curl_easy_setopt(t.curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                 curl_easy_setopt(t.curl, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
                 curl_easy_setopt(t.curl, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
                 curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
                 curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  }
  if (!configured) {
    return base::fail(
        "What: image URL fetching could not start. Why: the server could not initialize its bounded HTTP client. How: "
        "retry the request or contact the server operator if the failure persists.");
  }
  const CURLcode rc = curl_easy_perform(t.curl);
  if (t.failure) return base::fail(*t.failure);
  if (rc == CURLE_OK) {
    // The header check saw the final status; this guards answers it did not.
    long code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 299) return base::fail(status_failure(*origin, code));
    return std::move(t.body);
  }
  if (t.answered && rc != CURLE_OPERATION_TIMEDOUT) {
    return base::fail(fmt::format(
        "What: image URL response could not be read from {}. Why: the HTTP body ended with a transport or decoding "
        "error. How: verify the remote server returns a complete image response.",
        *origin));
  }
  return base::fail(fmt::format(
      "What: image URL fetch failed for {}. Why: the remote host could not be reached within the timeout or redirect "
      "limit. How: verify the URL is reachable over HTTP(S), uses at most 3 redirects, and responds within 10 seconds.",
      *origin));
}

base::Result<std::vector<uint8_t>> image_source_bytes(std::string_view url, const ImageFetcher& fetcher) {
  if (url.size() >= 11 && url.starts_with("data:image/")) return data_uri_bytes(url);
  if (url.starts_with("http://") || url.starts_with("https://")) return fetcher.fetch(url);
  return base::fail(fmt::format(
      "What: image URL scheme is unsupported. Why: the request used scheme '{}', but image_url accepts only "
      "data:image/...;base64, http, or https inputs. How: embed the image as a base64 data URI or host it at an "
      "HTTP(S) URL.",
      scheme_of(url)));
}

base::Result<PreparedImageBatch> decode_image_batch(const ImagePreprocessor& preprocessor,
                                                    std::span<const std::vector<uint8_t>> images) {
  std::vector<media::Image> decoded;
  try {
    decoded.reserve(std::min(images.size(), kMaxImagesPerBatch));
  } catch (const std::exception& e) {
    return std::unexpected(base::Error(e.what()).context("failed to allocate decoded image batch"));
  }
  for (size_t i = 0; i < images.size(); ++i) {
    if (i == kMaxImagesPerBatch) {
      return base::fail(fmt::format(
          "image batch contains more than the supported limit of {} images; split the request into smaller batches",
          kMaxImagesPerBatch));
    }
    auto img = media::decode_image(images[i], media::kDefaultDecodeMemoryLimit);
    if (!img) return std::unexpected(img.error().context(fmt::format("failed to decode image {}", i)));
    decoded.push_back(std::move(*img));
  }
  return preprocessor.prepare_batch(decoded);
}

namespace {

ort::ElementType element_type_of(ImageOutputDtype d) {
  switch (d) {
    case ImageOutputDtype::Fp32: return ort::ElementType::Float32;
    case ImageOutputDtype::Fp16: return ort::ElementType::Float16;
    case ImageOutputDtype::Bf16: return ort::ElementType::BFloat16;
    case ImageOutputDtype::Int64: return ort::ElementType::Int64;
    case ImageOutputDtype::Int32: return ort::ElementType::Int32;
    case ImageOutputDtype::Int8: return ort::ElementType::Int8;
    case ImageOutputDtype::Uint8: return ort::ElementType::Uint8;
    case ImageOutputDtype::Bool: return ort::ElementType::Bool;
  }
  return ort::ElementType::Float32;
}

base::Result<MediaTensor> bind_endpoint(const ImageEndpointBinding& e, const PreparedImageBatch& batch) {
  const ImageOutputTensor* t = batch.output(e.output_name);
  if (t == nullptr) {
    return base::fail(fmt::format(
        "What: image processor endpoint '{}' was not produced. Why: preprocessing.image.outputs declared '{}' ({}, "
        "expected {} {}), but its operation emitted no tensor. How: add or fix the '{}' output operation in typed "
        "metadata.",
        e.endpoint, e.output_name, e.content, ort::element_type_name(e.element_type), base::int_list(e.declared_shape),
        e.content));
  }
  const ort::ElementType produced = element_type_of(t->dtype);
  bool fits = produced == e.element_type && t->shape.size() == e.declared_shape.size();
  for (size_t i = 0; fits && i < t->shape.size(); ++i) {
    fits = e.declared_shape[i] < 0 || e.declared_shape[i] == t->shape[i];
  }
  if (!fits) {
    return base::fail(fmt::format(
        "What: image processor endpoint '{}' has an incompatible tensor. Why: expected dtype {} shape {}, got dtype {} "
        "shape {}. How: correct preprocessing.image.outputs '{}' and its typed transform operation.",
        e.endpoint, ort::element_type_name(e.element_type), base::int_list(e.declared_shape),
        ort::element_type_name(produced), base::int_list(t->shape), e.output_name));
  }
  return MediaTensor{e.endpoint, t->data, t->shape, e.declared_shape, e.element_type};
}

}  // namespace

std::expected<ResolvedImages, MediaInputError> resolve_image_inputs(std::span<const std::string> urls,
                                                                    const ImageProcessorBinding& binding,
                                                                    const std::vector<uint32_t>* prompt_tokens,
                                                                    uint64_t max_tokens,
                                                                    std::optional<uint64_t> context_limit,
                                                                    const ImageFetcher& fetcher) {
  size_t prefill_limit = kImagePrefillSafetyBound;
  if (context_limit) {
    if (max_tokens > *context_limit) {
      return std::unexpected(MediaInputError{
          400, fmt::format("What: image request cannot fit within the model context. Why: max_tokens ({}) already "
                           "exceeds the model context limit ({}) before prompt and image tokens are counted. How: "
                           "reduce max_tokens below the model context limit.",
                           max_tokens, *context_limit)});
    }
    prefill_limit = static_cast<size_t>(std::min<uint64_t>(*context_limit - max_tokens, kImagePrefillSafetyBound));
  }
  auto invalid = [](const base::Error& e) {
    return std::unexpected(MediaInputError{400, "invalid image input: " + e.to_string()});
  };
  std::vector<std::vector<uint8_t>> sources;
  for (const std::string& url : urls) {
    auto bytes = image_source_bytes(url, fetcher);
    if (!bytes) return invalid(bytes.error());
    sources.push_back(std::move(*bytes));
  }
  auto batch = decode_image_batch(binding.preprocessor(), sources);
  if (!batch) {
    return invalid(batch.error().context(
        "What: image preprocessing failed. Why: encoded image data did not satisfy the typed preprocessing program. "
        "How: inspect preprocessing.image transforms, output dtypes, and endpoint shapes."));
  }
  ResolvedImages out;
  for (const ImageEndpointBinding& e : binding.endpoints()) {
    auto tensor = bind_endpoint(e, *batch);
    if (!tensor) return invalid(tensor.error());
    out.tensors.push_back(std::move(*tensor));
  }
  if (prompt_tokens == nullptr) {
    return std::unexpected(MediaInputError{
        500, "What: image placeholder expansion received an untokenized prompt. Why: the server preprocessing order was "
             "violated. How: tokenize before preprocessing and expansion."});
  }
  auto expanded = expand_image_placeholders(binding, *prompt_tokens, *batch, prefill_limit);
  if (!expanded) return invalid(expanded.error());
  out.prompt = std::move(*expanded);
  out.summaries = std::move(batch->summaries);
  return out;
}

}  // namespace sabrel::preprocess
