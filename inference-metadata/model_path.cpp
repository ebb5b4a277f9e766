/*
 * Checks a file name taken from a model package: it rejects absolute names and names with ".."
 * components, tests whether a path is an existing regular file, and builds the error text for a
 * name that escapes.
 */
#include "inference-metadata/model_path.h"

#include <fmt/format.h>

#include <system_error>

namespace sabrel::metadata {

bool regular_file_exists(const std::filesystem::path& path) {
  // Checked before touching the filesystem; a NUL anywhere gives false.
  if (path.native().find('\0') != std::string::npos) return false;
  std::error_code ec;
  // The error_code overload reports failures as false instead of throwing.
  return std::filesystem::is_regular_file(path, ec);
}

bool stays_in_model_directory(std::string_view file) {
  if (file.starts_with('/')) return false;
  while (!file.empty()) {
    const size_t slash = file.find('/');
    // For the last component, substr with npos takes the rest. For example, "a/../b" is rejected
    // at "..", while "a/..b" passes because that component is "..b".
    if (file.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    file.remove_prefix(slash + 1);
  }
  return true;
}

std::string escaping_path_message(std::string_view label, std::string_view file) {
  return fmt::format("{} path must be relative to the model directory without '..': {}", label, file);
}

}  // namespace sabrel::metadata
