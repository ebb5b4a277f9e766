// Small helpers shared by the binding's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sabrel-ort/binding/error.h"

namespace sabrel::ort::testing {

// The value of a result that must have succeeded; stops the test binary
// otherwise (a later step could not run meaningfully).
template <class T>
T ok(OrtResult<T> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  if (!r) std::abort();
  return std::move(*r);
}

// The display text of a result's error, or "<no error>".
template <class R>
std::string error_text(const R& r) {
  return r ? std::string("<no error>") : r.error().to_string();
}

}  // namespace sabrel::ort::testing
