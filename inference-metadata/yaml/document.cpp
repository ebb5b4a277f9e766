// The YAML entry of the inference metadata document.
#include "inference-metadata/inference_metadata.h"
#include "inference-metadata/yaml/reader.h"

namespace sabrel::metadata {

yaml::Result<InferenceMetadata> InferenceMetadata::from_yaml_str(std::string_view text) {
  return from_yaml_text<InferenceMetadata>(text);
}

}  // namespace sabrel::metadata
