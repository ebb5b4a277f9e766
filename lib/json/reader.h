// Pull reader over JSON text.
//
// `Reader` walks one text once, front to back, without building a tree: the
// caller asks for the next token and decides what it means (the typed record
// reader in record_reader.h drives it this way). It knows the JSON grammar,
// its syntax errors with their positions, number kinds, string decoding and
// the nesting limit: arrays and objects that are read nest at most 127 deep;
// the 128th level fails with "recursion limit exceeded". Values that are
// skipped (`skip_value`) are checked for well-formedness without recursion
// and without counting toward that limit. Whitespace is space, tab, line feed
// and carriage return; a byte-order mark is not skipped.
//
// Positions: `fail_here` reports the column of the last character consumed,
// `fail_ahead` the column of the character the reader is looking at (or the
// end of the text). A Reader borrows its text and is used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/json/error.h"
#include "lib/json/value.h"

namespace json {

class Reader {
 public:
  static constexpr int kDepthBudget = 128;

  explicit Reader(std::string_view text) : text_(text) {}

  // The next byte after whitespace (which is consumed), or -1 at the end.
  int peek() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return -1;
  }
  // The next byte as it is, or -1 at the end.
  int peek_raw() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  void bump() { ++pos_; }
  size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }

  Error error_here(std::string message) const;
  Error error_ahead(std::string message) const;
  std::unexpected<Error> fail_here(std::string message) const { return std::unexpected(error_here(std::move(message))); }
  std::unexpected<Error> fail_ahead(std::string message) const { return std::unexpected(error_ahead(std::move(message))); }

  // Takes one nesting level; call it at `[` or `{` before consuming it.
  Result<void> enter() {
    if (--depth_ == 0) return fail_ahead("recursion limit exceeded");
    return {};
  }
  void leave() { ++depth_; }

  // After the first letter of `null`, `true` or `false`: the rest must follow.
  Result<void> ident(std::string_view rest);
  // After the opening quote: the decoded text. It points into the input when
  // the string has no escapes, else into `scratch`.
  Result<std::string_view> str(std::string& scratch);
  // After the opening quote: the decoded text, assigned to `out`.
  Result<void> str_into(std::string& out);
  // At `-` or a digit. Integers beyond 64 bits are read as floats.
  Result<Number> number();
  // Skips one value of any shape; nothing is built.
  Result<void> skip_value();
  // Reads one value of any shape into a tree. A repeated object key replaces
  // the earlier value in its place; with `keep_repeated_keys` every entry is
  // kept in order instead (a buffer for readers that must see repeats).
  Result<JsonValue> value(bool keep_repeated_keys = false);
  // `:` after an object key.
  Result<void> colon();
  // Whitespace up to the end of the text, else "trailing characters".
  Result<void> finish();

  // The wrong-type error for the value at the cursor, which is consumed as
  // far as needed to describe it: "invalid type: <found>, expected <what>".
  Error invalid_type(std::string_view expected);

 private:
  Result<void> unicode_escape(std::string& out);
  Result<uint16_t> hex4();

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = kDepthBudget;
};

// Parses a whole text as one value; whitespace may surround it.
Result<JsonValue> parse(std::string_view text);

}  // namespace json
