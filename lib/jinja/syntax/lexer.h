// Splits template source into tokens.
//
// The source is first normalised the way Jinja reads it: "\r\n" and "\r"
// become "\n", and one trailing newline is dropped unless kept by the
// options. Text between tags becomes Data tokens after whitespace control:
// "{{-"/"{%-"/"{#-" strip white space before a tag and "-}}"/"-%}"/"-#}"
// after it; with trim_blocks the first newline after a block or comment tag
// is removed ("+%}" keeps it); with lstrip_blocks spaces and tabs from the
// start of a line up to a block or comment tag are removed ("{%+" keeps them).
// Comments vanish; {% raw %} bodies become Data. Inside tags the lexer yields
// names, literals and operators; braces, brackets and parentheses are
// balanced so "}}" inside a dict literal does not end the tag.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/jinja/error.h"

namespace jinja {

enum class TokenType : uint8_t {
  Data,
  VariableBegin,
  VariableEnd,
  BlockBegin,
  BlockEnd,
  Name,
  String,
  Integer,
  Float,
  Operator,
  End,
};

struct Token {
  TokenType type;
  uint32_t line;
  std::string_view text;  // Data text, name, operator, or the literal's source text
  std::string value;      // String: the unescaped value
};

struct LexOptions {
  bool trim_blocks = false;
  bool lstrip_blocks = false;
  bool keep_trailing_newline = false;
};

// Newline normalisation and the trailing-newline rule.
std::string normalize_source(std::string_view source, bool keep_trailing_newline);

// Tokenizes normalised source; token texts point into `source`, which must
// outlive them. Errors carry the line.
Result<std::vector<Token>> tokenize(std::string_view source, const LexOptions& options);

}  // namespace jinja
