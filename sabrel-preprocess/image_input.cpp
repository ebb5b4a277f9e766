/*
 * Turns a request's image_url texts into model tensors and an expanded prompt.
 * resolve_image_inputs checks the token budget and the image count, then gets each source's bytes
 * through image_source_bytes (a data URI is decoded here, an http(s) URL goes to the fetcher)
 * while adding up the fetched bytes. decode_image_batch reads every header and checks the limits
 * before it decodes any pixels, then hands the decoded images to the preprocessor. bind_endpoint
 * matches each declared endpoint to the batch output of the same name, and the prompt's
 * placeholders are expanded last. Any failure returns at once, and no state outlives a call.
 */
#include "sabrel-preprocess/image_input.h"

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
  // The search starts at 11, the length of "data:image/", which the caller has already matched, so
  // the marker has to come after the media type.
  const size_t marker = url.find(kMarker, 11);
  if (marker == std::string_view::npos) {
    return base::fail(
        "What: image data URI parsing failed. Why: the URI is missing the required ';base64,' marker after its image "
        "media type. How: send data:image/<type>;base64,<standard-base64-payload>.");
  }
  const std::string_view payload = url.substr(marker + kMarker.size());
  // The encoded length is checked before decoding, so an oversized payload is refused without
  // allocating for it. The decoded size is checked again below against kMaxImageBytes itself.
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

bool is_fetched(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// Every output's first dimension counts at least one row per image (tiles,
// patches or images), so a fixed one caps the images a request may carry.
base::Result<void> check_image_count(const ImageProcessorBinding& binding, size_t images) {
  // An endpoint with no declared shape, or with a dynamic first dimension (zero or less), sets no
  // cap. For example, a declared [2, 3, 336, 336] refuses a request with three URLs before any
  // fetch.
  for (const ImageEndpointBinding& e : binding.endpoints()) {
    if (e.declared_shape.empty() || e.declared_shape[0] <= 0) continue;
    const auto cap = static_cast<uint64_t>(e.declared_shape[0]);
    if (images > cap) {
      return base::fail(fmt::format(
          "What: the request has more images than the model takes. Why: it carries {} images, but the model's image "
          "input '{}' has a fixed first dimension of {}, so at most {} fit in one request. How: send at most {} "
          "image(s) per request.",
          images, e.endpoint, cap, cap, cap));
    }
  }
  return {};
}

}  // namespace

base::Result<std::vector<uint8_t>> image_source_bytes(std::string_view url, const ImageFetcher& fetcher) {
  // A data URI is tried first and is matched case-sensitively. Any other data: type, such as
  // data:text/..., falls through to the scheme error.
  if (url.size() >= 11 && url.starts_with("data:image/")) return data_uri_bytes(url);
  if (is_fetched(url)) return fetcher.fetch(url);
  return base::fail(fmt::format(
      "What: image URL scheme is unsupported. Why: the request used scheme '{}', but image_url accepts only "
      "data:image/...;base64, http, or https inputs. How: embed the image as a base64 data URI or host it at an "
      "HTTP(S) URL.",
      scheme_of(url)));
}

base::Result<PreparedImageBatch> decode_image_batch(const ImagePreprocessor& preprocessor,
                                                    std::span<const std::vector<uint8_t>> images) {
  // Adds the failing image's index as context to the decoder's error.
  const auto decode_failed = [](size_t i, const base::Error& e) {
    return std::unexpected(e.context(fmt::format("failed to decode image {}", i)));
  };
  // Every header first: an oversized image, or a batch whose pixels together
  // are too many, is refused before any pixel memory is reserved.
  uint64_t total = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    // i reaches the limit only when one more image than kMaxImagesPerBatch is present, so the
    // batch is refused before that image's header is read.
    if (i == kMaxImagesPerBatch) {
      return base::fail(fmt::format(
          "image batch contains more than the supported limit of {} images; split the request into smaller batches",
          kMaxImagesPerBatch));
    }
    // Reads only the header for width, height and channels. No pixels are decoded here.
    auto size = media::read_image_size(images[i]);
    if (!size) return decode_failed(i, size.error());
    // The program's own size rules, such as a zero side or too many pixels, refuse the image with
    // its own message.
    if (auto checked = check_source_image(i, size->width, size->height); !checked) {
      return std::unexpected(checked.error());
    }
    // At most 1024 images of at most 2^24 pixels of 4 bytes: no overflow.
    total += size->decoded_bytes();
  }
  if (total > kMaxDecodedImageBytesPerRequest) {
    return base::fail(fmt::format(
        "What: the images are too large to decode together. Why: their headers give {} bytes of decoded pixels in all "
        "(width x height x channels, one byte per sample), above the {}-byte limit of one request. How: send fewer or "
        "smaller images, or split them over several requests.",
        total, kMaxDecodedImageBytesPerRequest));
  }
  std::vector<media::Image> decoded;
  try {
    // reserve can throw on allocation failure, and the throw is turned into an error result.
    decoded.reserve(images.size());
  } catch (const std::exception& e) {
    return std::unexpected(base::Error(e.what()).context("failed to allocate decoded image batch"));
  }
  for (size_t i = 0; i < images.size(); ++i) {
    // Each image is decoded under the decoder's single-image memory limit. The first failure drops
    // the images already decoded.
    auto img = media::decode_image(images[i], media::kDefaultDecodeMemoryLimit);
    if (!img) return decode_failed(i, img.error());
    decoded.push_back(std::move(*img));
  }
  return preprocessor.prepare_batch(decoded);
}

namespace {

// Maps the program's output dtype to the runtime element type. The return after the switch covers
// a value outside the listed enumerators.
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

// Finds the batch output named by the endpoint. Dtype and rank must match exactly, and a negative
// declared dimension accepts any size: declared [-1, 3, 336, 336] accepts produced [5, 3, 336,
// 336] but not [5, 336, 336, 3].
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
  // Without a context limit, placeholder expansion is bounded only by kImagePrefillSafetyBound.
  size_t prefill_limit = kImagePrefillSafetyBound;
  if (context_limit) {
    // This check comes before the subtraction below, so the unsigned difference cannot wrap.
    if (max_tokens > *context_limit) {
      return std::unexpected(MediaInputError{
          400, fmt::format("What: image request cannot fit within the model context. Why: max_tokens ({}) already "
                           "exceeds the model context limit ({}) before prompt and image tokens are counted. How: "
                           "reduce max_tokens below the model context limit.",
                           max_tokens, *context_limit)});
    }
    // For example, a context of 8192 with max_tokens 1024 leaves 7168 prefill tokens, further
    // capped at the safety bound.
    prefill_limit = static_cast<size_t>(std::min<uint64_t>(*context_limit - max_tokens, kImagePrefillSafetyBound));
  }
  // Every error caused by the client's input becomes a 400 carrying the underlying message.
  auto invalid = [](const base::Error& e) {
    return std::unexpected(MediaInputError{400, "invalid image input: " + e.to_string()});
  };
  // The image count is checked before any fetch or decode.
  if (auto fits = check_image_count(binding, urls.size()); !fits) return invalid(fits.error());
  std::vector<std::vector<uint8_t>> sources;
  size_t fetched = 0;
  for (const std::string& url : urls) {
    auto bytes = image_source_bytes(url, fetcher);
    if (!bytes) return invalid(bytes.error());
    // Only fetched bytes count, and the total is checked after each fetch. The request therefore
    // holds at most one image beyond the limit before it is refused.
    if (is_fetched(url)) {
      fetched += bytes->size();
      if (fetched > kMaxFetchedImageBytesPerRequest) {
        return invalid(base::Error(fmt::format(
            "What: the image URLs of the request exceed the fetch limit. Why: the images fetched so far came to {} "
            "bytes, above the {}-byte limit of one request. How: send fewer or smaller images, or split them over "
            "several requests.",
            fetched, kMaxFetchedImageBytesPerRequest)));
      }
    }
    sources.push_back(std::move(*bytes));
  }
  auto batch = decode_image_batch(binding.preprocessor(), sources);
  if (!batch) {
    return invalid(batch.error().context(
        "What: image preprocessing failed. Why: encoded image data did not satisfy the typed preprocessing program. "
        "How: inspect preprocessing.image transforms, output dtypes, and endpoint shapes."));
  }
  ResolvedImages out;
  // The tensors follow the binding's endpoint order, and the first endpoint that fails to match
  // fails the whole request.
  for (const ImageEndpointBinding& e : binding.endpoints()) {
    auto tensor = bind_endpoint(e, *batch);
    if (!tensor) return invalid(tensor.error());
    out.tensors.push_back(std::move(*tensor));
  }
  // A 500 rather than a 400, since an untokenized prompt comes from the server's call order, not
  // the client.
  if (prompt_tokens == nullptr) {
    return std::unexpected(MediaInputError{
        500, "What: image placeholder expansion received an untokenized prompt. Why: the server preprocessing order was "
             "violated. How: tokenize before preprocessing and expansion."});
  }
  // Expansion reads the batch's summaries, so they are moved out only afterwards.
  auto expanded = expand_image_placeholders(binding, *prompt_tokens, *batch, prefill_limit);
  if (!expanded) return invalid(expanded.error());
  out.prompt = std::move(*expanded);
  out.summaries = std::move(batch->summaries);
  return out;
}

}  // namespace sabrel::preprocess
