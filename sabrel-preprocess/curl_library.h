// libcurl, loaded into the process when an image URL is first fetched rather
// than when the process starts.
//
// Linked in, libcurl and the libraries it brings (TLS, Kerberos, LDAP, SSH,
// IDN, compression: thirty shared objects) cost every `sabrel` command about
// 20 ms and 6 MB at start (bench/startup), while only a chat request with an
// image URL uses it. `curl_library()` opens the library with dlopen on its
// first call and resolves the entry points the fetcher calls into a
// `CurlLibrary` table; the library then stays loaded until the process ends.
// Types and constants still come from <curl/curl.h>, so the table is checked
// against the header at compile time.
//
// `curl_library()` may be called from many threads; the first caller loads,
// the others wait for it, and every call returns the same table or the same
// error. A failure is not retried: a library that could not be loaded stays
// missing until the server restarts.
#pragma once

#include <curl/curl.h>

#include "lib/base/error.h"

namespace sabrel::preprocess {

// The libcurl entry points image fetching calls, named without the "curl_"
// prefix.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// The shared object loaded: libcurl's soname since version 7.16.
inline constexpr const char* kCurlLibraryFile = "libcurl.so.4";

// Opens `file` (a name the dynamic loader searches for, or a path) and
// resolves every entry of the table. The error says what could not be
// loaded and what to do about it.
base::Result<CurlLibrary> load_curl_library(const char* file);

// The process's libcurl, loaded from `kCurlLibraryFile` on the first call.
base::Result<const CurlLibrary*> curl_library();

}  // namespace sabrel::preprocess
