// Python string operations on UTF-8 text.
//
// Template strings are UTF-8; Python's str works on code points. These helpers
// give the Python results (lengths, indices and slices in code points,
// str.isspace, strip, split, upper, lower, title, capitalize, splitlines,
// repr) over UTF-8 bytes. Text that is not valid UTF-8 is treated one byte per
// code point where it is invalid. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jinja::py {

// Code points of `s`.
size_t char_count(std::string_view s);
// Byte offset of code point `index` (0 <= index <= char_count); the size for the end.
size_t byte_offset(std::string_view s, size_t index);
// Splits `s` into its code points, each as its own UTF-8 text.
std::vector<std::string_view> chars(std::string_view s);

// str.isspace for one code point.
bool is_space(char32_t c);

// str.strip / lstrip / rstrip: white space when `chars` is absent, else any
// code point of `chars`.
std::string_view strip(std::string_view s, std::optional<std::string_view> chars);
std::string_view lstrip(std::string_view s, std::optional<std::string_view> chars);
std::string_view rstrip(std::string_view s, std::optional<std::string_view> chars);

// str.split: on runs of white space (dropping empty ends) when `sep` is
// absent, else on each occurrence of `sep` (which must not be empty).
// `maxsplit` < 0 means no limit.
std::vector<std::string_view> split(std::string_view s, std::optional<std::string_view> sep, int64_t maxsplit);
// str.splitlines without keepends.
std::vector<std::string_view> splitlines(std::string_view s);

std::string upper(std::string_view s);
std::string lower(std::string_view s);
// str.capitalize: first code point in title case, the rest lower case.
std::string capitalize(std::string_view s);
// str.title: a cased code point after an uncased one starts a word.
std::string title(std::string_view s);
// The `title` filter: words begin after white space, '-', '(', '{', '[' or '<'.
std::string title_words(std::string_view s);

// str.replace; `count` < 0 replaces every occurrence.
std::string replace(std::string_view s, std::string_view old, std::string_view with, int64_t count);

// repr(str): single quotes unless the text holds a single quote and no
// double quote; backslash escapes for the quote, \\, \n, \r, \t and
// non-printable code points.
void repr_string(std::string& out, std::string_view s);

// repr(float): shortest round-trip digits, "1.0", "1e+16", "1.5e-05", "nan", "inf".
void repr_float(std::string& out, double v);

// int(text) and float(text) as Python reads them (surrounding white space and
// '_' between digits allowed). Nothing when the text is not a number.
std::optional<__int128> parse_int(std::string_view s, int base);
std::optional<double> parse_float(std::string_view s);

}  // namespace jinja::py
