// Python's str.format for template strings: "{}", "{0}", "{name}",
// attribute and index access ("{0.name}", "{0[key]}"), conversions ("!r",
// "!s") and the format mini-language ("{:>8}", "{:.2f}", "{:,d}", "{:#x}").
#pragma once

#include <string>
#include <string_view>

#include "lib/jinja/state.h"
#include "lib/jinja/value.h"

namespace jinja {

Result<std::string> python_format(State& state, std::string_view format, const Args& args);

// format(value, spec) for one value.
Result<void> format_value(std::string& out, const Value& value, std::string_view spec);

}  // namespace jinja
