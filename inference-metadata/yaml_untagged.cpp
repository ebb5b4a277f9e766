// Readers of the value types that take one of several shapes.
#include "inference-metadata/yaml_reader.h"

namespace sabrel::metadata {

// No record described so far holds such a type; the driver refuses an
// unregistered one by name.
std::optional<UntaggedYamlReader> untagged_yaml_reader(std::string_view) { return std::nullopt; }

}  // namespace sabrel::metadata
