// File names that a model package gives for files inside its own directory
// (component graphs, draft models, embedding tables).
//
// Such a name comes from configuration, so it must not be able to point the
// system at files outside the package: it has to be relative and free of ".."
// components before it is joined onto the model directory. Symbolic links
// inside the directory are the package's own business and are followed.
// Pure functions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace sabrel::metadata {

// True when `file` is relative (does not begin with '/') and no component
// of it is "..". "." components, repeated separators and subdirectories are
// allowed.
bool stays_in_model_directory(std::string_view file);

// True when `path` is a regular file after following symbolic links.
// Anything that cannot be examined (a broken link, a name holding a NUL byte,
// which the system would cut short and so look at another file) is none.
bool regular_file_exists(const std::filesystem::path& path);

// "{label} path must be relative to the model directory without '..': {file}"
std::string escaping_path_message(std::string_view label, std::string_view file);

}  // namespace sabrel::metadata
