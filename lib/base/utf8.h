// UTF-8 helpers: decoding one code point, validation, lossy conversion and
// trimming by the Unicode White_Space property. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

struct Utf8Decoded {
  char32_t code_point = 0;
  size_t length = 0;  // bytes consumed; for an invalid sequence, the maximal invalid prefix (>= 1)
  bool valid = false;
};

// Decodes the code point at the start of `s` (which must not be empty).
// Overlong forms, surrogates and values above U+10FFFF are invalid.
Utf8Decoded decode_utf8(std::string_view s);

bool is_valid_utf8(std::string_view s);

// Replaces each maximal invalid subsequence with U+FFFD, as the WHATWG
// decoder and most runtimes do.
std::string from_utf8_lossy(std::string_view s);

void append_utf8(std::string& out, char32_t c);

bool is_unicode_whitespace(char32_t c);

// Removes leading and trailing White_Space characters. `s` must be valid UTF-8.
std::string_view trim_whitespace(std::string_view s);
std::string_view trim_whitespace_start(std::string_view s);
std::string_view trim_whitespace_end(std::string_view s);

}  // namespace base
