// How the engine wraps the errors of the components it calls.
//
// A wrapper formats the cause's display text into its template ("Failed to
// load tokenizer: {}") and keeps the cause behind it in the chain, so the
// outermost message alone says what failed and the chain still holds the
// original error.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "lib/base/error.h"

namespace sabrel::engine {

template <class E>
base::Error wrap_error(const E& cause, std::string_view template_text) {
  base::Error inner(cause);
  std::string outer = fmt::format(fmt::runtime(template_text), inner.to_string());
  return std::move(inner).context(std::move(outer));
}

template <class E>
std::unexpected<base::Error> fail_wrapped(const E& cause, std::string_view template_text) {
  return std::unexpected(wrap_error(cause, template_text));
}

}  // namespace sabrel::engine
