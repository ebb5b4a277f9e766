// Opening a vendor library at run time and reading its entry points.
//
// The CUDA runtime, the CUDA driver and NVRTC are never linked: each is opened
// by trying a list of names in order, keeping the first library that has every
// entry point the caller needs. Libraries are never closed once chosen.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace sabrel::ort {

// The address of the entry point `name` of an open library; null when missing.
void* library_address(void* library, const char* name);

// The same as a function pointer.
template <class Fn>
Fn library_symbol(void* library, const char* name) {
  void* p = library_address(library, name);
  Fn fn;
  static_assert(sizeof fn == sizeof p);
  __builtin_memcpy(&fn, &p, sizeof fn);
  return fn;
}

// Opens each name in turn (lazy binding) and returns the first library for
// which `bind` reports every entry point present; a library lacking one is
// closed again. The error is the last failure: "<name>: <loader message>",
// "<name>: <missing>", or "no candidate library names were tried".
std::expected<void*, std::string> open_first_library(std::span<const std::string_view> names,
                                                     const std::function<bool(void* library)>& bind,
                                                     std::string_view missing);

}  // namespace sabrel::ort
