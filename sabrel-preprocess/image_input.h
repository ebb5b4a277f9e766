// The image inputs of a chat request: `image_url` texts (base64 data URIs or
// HTTP(S) URLs) become image bytes, decoded images, the model's image program
// outputs bound to its inputs, and the expanded prompt.
//
// `resolve_image_inputs` runs on the request's task before submission; images
// are fetched one after the other through an `ImageFetcher` (the production one
// is `CurlImageFetcher` of image_fetch.h: 10-second timeout, at most 3
// redirects, http and https only, at most 20,971,520 body bytes, never the
// server's own network unless the operator allows it). Messages that explain
// a rejected image follow "What: ", "Why: ", "How: ". Nothing is shared
// between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/media/decode.h"
#include "sabrel-preprocess/image_binding.h"
#include "sabrel-preprocess/media_tensor.h"

namespace sabrel::preprocess {

inline constexpr size_t kMaxImageBytes = 20971520;
inline constexpr size_t kMaxImageBase64Chars = 27962028;
// What one request's images may take together: the bytes fetched from its
// URLs (checked after each fetch, so at most one image's bytes more are ever
// held), and the decoded pixels its image headers announce (checked before
// any image is decoded; the decoder's limit for a single image).
inline constexpr size_t kMaxFetchedImageBytesPerRequest = 67108864;
inline constexpr uint64_t kMaxDecodedImageBytesPerRequest = media::kDefaultDecodeMemoryLimit;

// Fetches the body of an http(s) image URL.
class ImageFetcher {
 public:
  virtual ~ImageFetcher() = default;
  virtual base::Result<std::vector<uint8_t>> fetch(std::string_view url) const = 0;
};

// "{scheme}://{host}" plus ":{port}" when the URL names a non-default port.
base::Result<std::string> image_url_origin(std::string_view url);

// The bytes of one image_url text: a data:image/...;base64, URI, or an
// http(s) URL fetched through `fetcher`.
base::Result<std::vector<uint8_t>> image_source_bytes(std::string_view url, const ImageFetcher& fetcher);

// Decodes PNG or JPEG buffers and runs the program over them. An image whose
// header states a size the program refuses (a zero side, too many pixels) is
// refused with the program's own message, and a batch whose headers together
// announce more than `kMaxDecodedImageBytesPerRequest` decoded bytes is
// refused, before any image is decoded.
base::Result<PreparedImageBatch> decode_image_batch(const ImagePreprocessor& preprocessor,
                                                    std::span<const std::vector<uint8_t>> images);

struct ResolvedImages {
  std::vector<MediaTensor> tensors;  // one per endpoint, in binding order
  std::vector<ImageExpansionSummary> summaries;
  std::vector<uint32_t> prompt;  // the expanded prompt token ids
};

// `prompt_tokens` is null for a prompt that is still text (a 500 error).
// More images than a fixed first dimension of the model's image inputs takes
// are refused before any is fetched or decoded.
std::expected<ResolvedImages, MediaInputError> resolve_image_inputs(std::span<const std::string> urls,
                                                                    const ImageProcessorBinding& binding,
                                                                    const std::vector<uint32_t>* prompt_tokens,
                                                                    uint64_t max_tokens,
                                                                    std::optional<uint64_t> context_limit,
                                                                    const ImageFetcher& fetcher);

}  // namespace sabrel::preprocess
