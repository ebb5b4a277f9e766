/*
 * Loads shared libraries through dlopen and looks up entry points with dlsym, trying candidate
 * names in order until one passes the caller's check.
 */
#include "sabrel-ort/device/dynamic_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

namespace sabrel::ort {

void* library_address(void* library, const char* name) { return ::dlsym(library, name); }

std::expected<void*, std::string> open_first_library(std::span<const std::string_view> names,
                                                     const std::function<bool(void* library)>& bind,
                                                     std::string_view missing) {
  std::string last = "no candidate library names were tried";
  for (std::string_view name : names) {
    // dlopen needs a NUL-terminated name, which a string_view does not promise.
    const std::string c_name(name);
    void* library = ::dlopen(c_name.c_str(), RTLD_LAZY);
    if (!library) {
      const char* why = ::dlerror();
      last = fmt::format("{}: {}", name, why ? why : "dlopen failed, but system did not report the error");
      continue;
    }
    // A library that lacks an entry point is closed, so only the chosen library stays open.
    if (!bind(library)) {
      last = fmt::format("{}: {}", name, missing);
      ::dlclose(library);
      continue;
    }
    return library;
  }
  return std::unexpected(std::move(last));
}

}  // namespace sabrel::ort
