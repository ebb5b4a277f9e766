/*
 * Resolves Oniguruma's entry points with dlopen and dlsym once and caches the table in a
 * function-local static. A failure is recorded as text in load_error instead of being thrown, so
 * callers check ok() before using any pointer.
 */
#include "lib/tokenizer/onig_api.h"

#include <dlfcn.h>

namespace tok {

namespace {

OnigApi load() {
  OnigApi api;
  void* lib = nullptr;
  // The versioned soname is tried first, and the unversioned name is tried only if it is not
  // found.
  for (const char* name : {"libonig.so.5", "libonig.so"}) {
    lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (lib) break;
  }
  if (!lib) {
    const char* err = dlerror();
    api.load_error = std::string("cannot load the Oniguruma library: ") + (err ? err : "unknown error");
    return api;
  }
  auto get = [&](const char* name) -> void* {
    void* p = dlsym(lib, name);
    // Only the first missing symbol is recorded. Later lookups still run and may leave further
    // pointers null.
    if (!p && api.load_error.empty()) api.load_error = std::string("the Oniguruma library lacks ") + name;
    return p;
  };
  api.new_regex = reinterpret_cast<decltype(api.new_regex)>(get("onig_new"));
  api.free_regex = reinterpret_cast<decltype(api.free_regex)>(get("onig_free"));
  api.search = reinterpret_cast<decltype(api.search)>(get("onig_search"));
  api.region_new = reinterpret_cast<decltype(api.region_new)>(get("onig_region_new"));
  api.region_free = reinterpret_cast<decltype(api.region_free)>(get("onig_region_free"));
  api.error_text = reinterpret_cast<decltype(api.error_text)>(get("onig_error_code_to_str"));
  api.utf8 = static_cast<OnigEncoding>(get("OnigEncodingUTF8"));
  // The reference implementation compiles patterns with Oniguruma's own syntax.
  api.syntax = static_cast<OnigSyntaxType*>(get("OnigSyntaxOniguruma"));
  auto initialize = reinterpret_cast<decltype(&onig_initialize)>(get("onig_initialize"));
  // load_error is empty only if every lookup succeeded, including onig_initialize, so initialize
  // is never called through a null pointer.
  if (api.ok()) {
    OnigEncoding encodings[] = {api.utf8};
    initialize(encodings, 1);
  }
  return api;
}

}  // namespace

const OnigApi& onig_api() {
  static const OnigApi api = load();
  return api;
}

}  // namespace tok
