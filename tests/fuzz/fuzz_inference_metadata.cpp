// Fuzz harness of the inference metadata reader: any text must end in a
// document or a positioned error, without crashing or leaking; a text that
// reads as a document is well-formed JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "inference-metadata/inference_metadata.h"
#include "lib/json/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = sabrel::metadata::InferenceMetadata::deserialize_from_json(text);
  if (document) {
    if (!json::parse(text)) std::abort();
    sabrel::metadata::InferenceMetadata copy = *document;
    if (!(copy == *document)) std::abort();
  } else if (document.error().line == 0) {
    std::abort();  // errors of JSON text always carry a position
  }
  auto config = sabrel::metadata::HuggingFaceModelConfig::deserialize_from_json(text);
  if (config && !json::parse(text)) std::abort();
  return 0;
}
