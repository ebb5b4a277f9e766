#include "sabrel-preprocess/curl_library.h"

#include <gtest/gtest.h>

#include <string>

namespace sabrel::preprocess {
namespace {

TEST(CurlLibrary, LoadsTheEntriesOrSaysWhatIsMissing) {
  auto loaded = load_curl_library(kCurlLibraryFile);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_NE(loaded->easy_setopt, nullptr);
  EXPECT_NE(loaded->slist_free_all, nullptr);

  const std::string how =
      ". How: install libcurl 7.85 or later on the server (Debian: libcurl4), or send the image as a base64 data "
      "URI.";
  auto absent = load_curl_library("libcurl-absent.so.4");
  ASSERT_FALSE(absent);
  const std::string text = absent.error().to_string();
  EXPECT_EQ(text.rfind("What: image URL fetching could not start. Why: the HTTP client library libcurl-absent.so.4 "
                       "could not be loaded (libcurl-absent.so.4: cannot open shared object file",
                       0),
            0u)
      << text;
  EXPECT_TRUE(text.ends_with(how)) << text;

  // A library that is there but is no libcurl.
  auto other = load_curl_library("libz.so.1");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(),
            "What: image URL fetching could not start. Why: the HTTP client library libz.so.1 lacks the function "
            "curl_global_init" + how);
}

}  // namespace
}  // namespace sabrel::preprocess
