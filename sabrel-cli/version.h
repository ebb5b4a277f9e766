// The version of sabrel, shared by `sabrel --version`, `sabrel version` and
// the Python module's __version__.
#pragma once

#include <string_view>

namespace sabrel::cli {

inline constexpr std::string_view kVersion = "0.1.0-dev.4";

}  // namespace sabrel::cli
