/*
 * Opens libcurl at run time and fills a CurlLibrary table by looking up each entry point by name,
 * failing with one What/Why/How message when the library or any entry is missing.
 * `load_curl_library` does the opening and the lookups. `curl_library` keeps the result of its
 * first call in a function-local static, so the load runs once and every later call gets the same
 * table or the same error.
 */
#include "sabrel-preprocess/curl_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <string>

namespace sabrel::preprocess {
namespace {

// Builds the message shared by both load failures. `why` finishes the sentence after the file
// name, as in "libcurl.so.4 lacks the function curl_url".
std::string cannot_load(const char* file, std::string_view why) {
  return fmt::format(
      "What: image URL fetching could not start. Why: the HTTP client library {} {}. How: install libcurl 7.85 or "
      "later on the server (Debian: libcurl4), or send the image as a base64 data URI.",
      file, why);
}

// Resolves one entry into `slot`; false (with `missing` set) when the library lacks it.
template <class Fn>
bool resolve_entry(void* handle, const char* symbol, Fn& slot, const char*& missing) {
  // `dlsym` returns an untyped pointer, so it is cast to the slot's own function-pointer type,
  // which the header takes from the libcurl declarations.
  slot = reinterpret_cast<Fn>(::dlsym(handle, symbol));
  if (slot == nullptr) missing = symbol;
  return slot != nullptr;
}

}  // namespace

base::Result<CurlLibrary> load_curl_library(const char* file) {
  // Local binding: the library's names stay out of the process's global scope.
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return base::fail(cannot_load(file, fmt::format("could not be loaded ({})", why ? why : "unknown reason")));
  }
  CurlLibrary lib;
  const char* missing = nullptr;
  // The && chain stops at the first lookup that fails, so `missing` names that entry and the slots
  // after it stay null.
  const bool complete = resolve_entry(handle, "curl_global_init", lib.global_init, missing) &&
                        resolve_entry(handle, "curl_easy_init", lib.easy_init, missing) &&
                        resolve_entry(handle, "curl_easy_setopt", lib.easy_setopt, missing) &&
                        resolve_entry(handle, "curl_easy_perform", lib.easy_perform, missing) &&
                        resolve_entry(handle, "curl_easy_getinfo", lib.easy_getinfo, missing) &&
                        resolve_entry(handle, "curl_easy_cleanup", lib.easy_cleanup, missing) &&
                        resolve_entry(handle, "curl_url", lib.url, missing) &&
                        resolve_entry(handle, "curl_url_set", lib.url_set, missing) &&
                        resolve_entry(handle, "curl_url_get", lib.url_get, missing) &&
                        resolve_entry(handle, "curl_url_cleanup", lib.url_cleanup, missing) &&
                        resolve_entry(handle, "curl_free", lib.free, missing) &&
                        resolve_entry(handle, "curl_slist_append", lib.slist_append, missing) &&
                        resolve_entry(handle, "curl_slist_free_all", lib.slist_free_all, missing);
  // A partly filled table is never returned: the handle is closed and only the error leaves.
  if (!complete) {
    ::dlclose(handle);
    return base::fail(cannot_load(file, fmt::format("lacks the function {}", missing)));
  }
  return lib;  // the handle stays open: the table points into the library
}

base::Result<const CurlLibrary*> curl_library() {
  // A function-local static is initialized once even under concurrent first calls. A failed result
  // is stored too, so a failed load is not retried.
  static const base::Result<CurlLibrary> loaded = load_curl_library(kCurlLibraryFile);
  if (!loaded) return std::unexpected(loaded.error());
  // Points into the static, so the pointer stays valid until the process ends.
  return &*loaded;
}

}  // namespace sabrel::preprocess
