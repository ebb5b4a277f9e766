// Compact JSON writing.
//
// `Writer` appends compact JSON text (no spaces or line breaks) to a string
// the caller owns; the caller writes keys in its record's declared order.
// Strings escape `"` and `\`, write U+0008, U+0009, U+000A, U+000C, U+000D as
// \b \t \n \f \r and every other character below U+0020 as \u00xx (lower-case
// hex); everything else, `/` and non-ASCII included, is written as its bytes.
// Floats use the shortest digits that read back to the same value of their
// width; plain decimals keep ".0" for whole numbers ("1.0"), very large or
// small magnitudes use an exponent ("1e16", "1.5e-7"); NaN and infinities are
// written as `null`.
//
// A Writer is a cheap cursor over one output string; it is not thread-safe.
// It checks nothing about structure: unbalanced begin/end calls give
// malformed text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"

namespace json {

// Number spellings shared by the writer and by value descriptions.
void append_f64(std::string& out, double v);  // finite values only
void append_f32(std::string& out, float v);   // finite values only
void append_escaped(std::string& out, std::string_view s);  // with the quotes

// What an absent optional field becomes.
enum class Absent : uint8_t { Omit, Null };

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void null() { sep(); out_ += "null"; }
  void boolean(bool b) { sep(); out_ += b ? "true" : "false"; }
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);
  void f32(float v);
  void string(std::string_view s) { sep(); append_escaped(out_, s); }
  void value(const JsonValue& v);

  void begin_object() { sep(); out_ += '{'; comma_ = false; }
  void end_object() { out_ += '}'; comma_ = true; }
  void begin_array() { sep(); out_ += '['; comma_ = false; }
  void end_array() { out_ += ']'; comma_ = true; }
  void key(std::string_view k) {
    sep();
    append_escaped(out_, k);
    out_ += ':';
    comma_ = false;
  }

  // A key and its value, for the value types above.
  template <class T>
  void field(std::string_view k, const T& v) {
    key(k);
    write(v);
  }
  // An optional value: omitted or written as null when absent.
  template <class T>
  void optional_field(std::string_view k, const std::optional<T>& v, Absent absent) {
    if (!v) {
      if (absent == Absent::Null) {
        key(k);
        null();
      }
      return;
    }
    key(k);
    write(*v);
  }

  void write(bool b) { boolean(b); }
  void write(uint64_t v) { u64(v); }
  void write(uint32_t v) { u64(v); }
  void write(int64_t v) { i64(v); }
  void write(int32_t v) { i64(v); }
  void write(double v) { f64(v); }
  void write(float v) { f32(v); }
  void write(std::string_view s) { string(s); }
  void write(const std::string& s) { string(s); }
  void write(const char* s) { string(s); }
  void write(const JsonValue& v) { value(v); }
  template <class T>
  void write(const std::vector<T>& items) {
    begin_array();
    for (const auto& item : items) write(item);
    end_array();
  }

 private:
  void sep() {
    if (comma_) out_ += ',';
    comma_ = true;
  }

  std::string& out_;
  bool comma_ = false;
};

// The compact text of a value.
std::string write(const JsonValue& v);

}  // namespace json
