/*
 * Reads one JSON value into a C++ object by walking its schema descriptors: `read_typed` builds a
 * `Driver` over a `Reader`, and `Driver::read` dispatches on the descriptor's kind. Lists, maps,
 * enumerations and records recurse back through `read` for each element or field. Every array or
 * object read takes a nesting level from the reader with `enter` before its opening bracket is
 * consumed, and gives it back with `leave` once its closing bracket is consumed. Object keys are
 * decoded into one `scratch_` buffer that every key read by the same driver reuses.
 */
#include "lib/json/record_reader.h"

#include <cstdint>
#include <string>

namespace json {
namespace {

using schema::FieldDesc;
using schema::Kind;
using schema::RecordDesc;
using schema::TypeDesc;

// A JSON number can only begin with `-` or a digit, so any other byte at the cursor is a wrong
// type rather than a malformed number.
bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// For example, a prefix "missing field " and the name "id" give "missing field `id`".
std::string quoted_field(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out += '`';
  out += name;
  out += '`';
  return out;
}

class Driver {
 public:
  explicit Driver(Reader& r) : r_(r) {}

  // The check runs only after a successful read, and its refusal is positioned at the value's last
  // character. Because nested values come back through here, each level's own descriptor check
  // runs too.
  Result<void> read(const TypeDesc& t, void* slot) {
    auto result = read_unchecked(t, slot);
    if (result && t.check) {
      if (const char* message = t.check(slot)) return r_.fail_here(message);
    }
    return result;
  }

 private:
  // Positioned at the end of the text, where the missing value should start.
  std::unexpected<Error> eof() { return r_.fail_ahead("EOF while parsing a value"); }
  // `invalid_type` consumes as much of the offending value as it needs to name what it found.
  std::unexpected<Error> wrong_type(const TypeDesc& t) { return std::unexpected(r_.invalid_type(schema::expecting(t))); }

  Result<void> read_unchecked(const TypeDesc& t, void* slot) {
    switch (t.kind) {
      case Kind::Optional: {
        // Any value starting with `n` is taken as null and must spell out the rest. The optional
        // is then left as it is, which is absent after a default construction or a reset.
        if (r_.peek() == 'n') {
          r_.bump();
          return r_.ident("ull");
        }
        return read(*t.element, t.ops.emplace(slot));
      }
      case Kind::Boxed: return read(*t.element, t.ops.emplace(slot));
      case Kind::String: {
        const int c = r_.peek();
        if (c < 0) return eof();
        if (c != '"') return wrong_type(t);
        r_.bump();
        return r_.str_into(*static_cast<std::string*>(slot));
      }
      case Kind::Text: {
        const int c = r_.peek();
        if (c < 0) return eof();
        if (c != '"') return wrong_type(t);
        r_.bump();
        // The string is decoded into a local first, so `from_text` receives its own text by move.
        std::string text;
        if (auto s = r_.str_into(text); !s) return s;
        t.from_text(slot, std::move(text));
        return {};
      }
      case Kind::Bool: {
        const int c = r_.peek();
        if (c < 0) return eof();
        if (c == 't' || c == 'f') {
          r_.bump();
          // `c` is still the first letter, so it picks both the remaining letters and the stored
          // value.
          if (auto s = r_.ident(c == 't' ? "rue" : "alse"); !s) return s;
          *static_cast<bool*>(slot) = c == 't';
          return {};
        }
        return wrong_type(t);
      }
      case Kind::U64:
      case Kind::I64:
      case Kind::I32:
      case Kind::U32:
      case Kind::F32:
      case Kind::F64: {
        const int c = r_.peek();
        if (c < 0) return eof();
        if (!starts_number(c)) return wrong_type(t);
        auto n = r_.number();
        if (!n) return std::unexpected(std::move(n.error()));
        // The refusal is positioned at the number's last digit. For example, `-1` read as U64
        // fails here, after the number itself parsed without error.
        if (auto refused = schema::store_number(t.kind, *n, slot)) return r_.fail_here(std::move(*refused));
        return {};
      }
      case Kind::Any: {
        auto v = r_.value();
        if (!v) return std::unexpected(std::move(v.error()));
        *static_cast<JsonValue*>(slot) = std::move(*v);
        return {};
      }
      case Kind::Untagged: {
        // Repeated keys are kept, so `from_value` sees every entry of an object in order.
        auto v = r_.value(/*keep_repeated_keys=*/true);
        if (!v) return std::unexpected(std::move(v.error()));
        if (auto refused = t.from_value(*v, slot)) return r_.fail_here(std::move(*refused));
        return {};
      }
      case Kind::List: return list(t, slot);
      case Kind::Map: return map(t, slot);
      case Kind::Record:
        // Clears any default field values, so fields left out of the text end up as
        // default-constructed rather than as leftovers.
        if (t.ops.reset) t.ops.reset(slot);
        return record(*t.record, slot);
      case Kind::Enum: return enumeration(t, slot);
    }
    // Reached only for a kind value that none of the cases above covers.
    return r_.fail_here("unsupported field type");
  }

  // Before an element of an array after the first: a comma must follow.
  // Returns whether the array ended.
  Result<bool> next_element(bool first) {
    // On the first call, anything other than `]` or the end of the text counts as the start of an
    // element. For example, a leading `,` is then refused by the element's own reader.
    int c = r_.peek();
    if (c == ']') return true;
    if (c == ',' && !first) {
      r_.bump();
      if (r_.peek() == ']') return r_.fail_ahead("trailing comma");
    } else if (c < 0) {
      return r_.fail_ahead("EOF while parsing a list");
    } else if (!first) {
      return r_.fail_ahead("expected `,` or `]`");
    }
    return false;
  }

  // Before a key of an object: returns the decoded key, or nullopt at `}`.
  Result<std::optional<std::string_view>> next_key(bool first) {
    int c = r_.peek();
    if (c == '}') return std::nullopt;
    // After a comma the next byte is re-read, so that `,}` can be reported as a trailing comma and
    // `,1` as a key that is not a string.
    if (c == ',' && !first) {
      r_.bump();
      c = r_.peek();
    } else if (c < 0) {
      return r_.fail_ahead("EOF while parsing an object");
    } else if (!first) {
      return r_.fail_ahead("expected `,` or `}`");
    }
    if (c != '"') {
      if (c == '}') return r_.fail_ahead("trailing comma");
      if (c < 0) return eof();
      return r_.fail_ahead("key must be a string");
    }
    r_.bump();
    // The returned view may point into `scratch_`, which the next key overwrites. It stays valid
    // only until another key is read.
    auto key = r_.str(scratch_);
    if (!key) return std::unexpected(std::move(key.error()));
    return std::optional<std::string_view>(*key);
  }

  // The list is reset after `enter` succeeds, so a text list replaces a default list instead of
  // appending to it.
  Result<void> list(const TypeDesc& t, void* slot) {
    const int c = r_.peek();
    if (c < 0) return eof();
    if (c != '[') return wrong_type(t);
    if (auto e = r_.enter(); !e) return e;
    r_.bump();
    if (t.ops.reset) t.ops.reset(slot);
    for (bool first = true;; first = false) {
      auto ended = next_element(first);
      if (!ended) return std::unexpected(std::move(ended.error()));
      if (*ended) break;
      if (auto e = read(*t.element, t.ops.emplace(slot)); !e) return e;
    }
    // `next_element` returned true with the cursor on `]`, which is consumed here.
    r_.bump();
    r_.leave();
    return {};
  }

  Result<void> map(const TypeDesc& t, void* slot) {
    const int c = r_.peek();
    if (c < 0) return eof();
    if (c != '{') return wrong_type(t);
    if (auto e = r_.enter(); !e) return e;
    r_.bump();
    if (t.ops.reset) t.ops.reset(slot);
    for (bool first = true;; first = false) {
      auto key = next_key(first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      // The key is copied because reading the entry's value may decode nested keys into
      // `scratch_`, which would overwrite the view.
      std::string owned(**key);
      if (auto e = r_.colon(); !e) return e;
      // `entry` resets an existing entry to its default, so for `{"a":1,"a":2}` the map ends with
      // only a=2.
      if (auto e = read(*t.element, t.ops.entry(slot, std::move(owned))); !e) return e;
    }
    r_.bump();
    r_.leave();
    return {};
  }

  // Accepts either `"name"` or `{"name": null}`. Only the object form takes a nesting level.
  Result<void> enumeration(const TypeDesc& t, void* slot) {
    const schema::EnumDesc& desc = *t.enumeration;
    int c = r_.peek();
    if (c == '"') {
      r_.bump();
      return variant_name(desc, slot);
    }
    if (c < 0) return eof();
    if (c != '{') return r_.fail_ahead("expected value");
    if (auto e = r_.enter(); !e) return e;
    r_.bump();
    c = r_.peek();
    if (c < 0) return eof();
    if (c != '"') return std::unexpected(r_.invalid_type("variant identifier"));
    r_.bump();
    if (auto e = variant_name(desc, slot); !e) return e;
    if (auto e = r_.colon(); !e) return e;
    c = r_.peek();
    if (c < 0) return eof();
    if (c != 'n') return std::unexpected(r_.invalid_type("unit"));
    r_.bump();
    if (auto e = r_.ident("ull"); !e) return e;
    c = r_.peek();
    // `fail_here` places the error after `null`, the last character consumed.
    if (c != '}') return r_.fail_here(c < 0 ? "EOF while parsing an object" : "expected value");
    r_.bump();
    r_.leave();
    return {};
  }

  // After the opening quote of a variant name.
  Result<void> variant_name(const schema::EnumDesc& desc, void* slot) {
    auto name = r_.str(scratch_);
    if (!name) return std::unexpected(std::move(name.error()));
    const int index = desc.index_of(*name);
    // Positioned after the closing quote of the name.
    if (index < 0) return r_.fail_here(desc.unknown_variant(*name));
    desc.set(slot, static_cast<size_t>(index));
    return {};
  }

  Result<void> record(const RecordDesc& rd, void* slot) {
    const int c = r_.peek();
    if (c < 0) return eof();
    if (c != '{' && c != '[') return std::unexpected(r_.invalid_type(rd.expecting()));
    if (auto e = r_.enter(); !e) return e;
    r_.bump();
    auto result = c == '{' ? object_form(rd, slot) : array_form(rd, slot);
    // The nesting level is returned only on success, since the first error ends the whole read.
    if (result) r_.leave();
    return result;
  }

  Result<void> object_form(const RecordDesc& rd, void* slot) {
    uint64_t given = 0;  // tables hold at most 64 fields
    for (bool first = true;; first = false) {
      auto key = next_key(first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      const int index = rd.field_from_str(**key);
      // Unknown keys still need a well-formed value after the colon, which is skipped without
      // being counted toward the depth.
      if (index < 0) {
        if (auto e = r_.colon(); !e) return e;
        if (auto e = r_.skip_value(); !e) return e;
        continue;
      }
      const FieldDesc& f = rd.fields[static_cast<size_t>(index)];
      const uint64_t bit = uint64_t{1} << index;
      // Checked before the colon, so the error sits just after the repeated key.
      if (given & bit) return r_.fail_here(quoted_field("duplicate field ", f.name));
      if (auto e = r_.colon(); !e) return e;
      if (auto e = read(*f.type, f.slot(slot)); !e) return e;
      given |= bit;
    }
    // Missing fields are sought only after `}` is consumed, so these errors point at it. For
    // example, with fields a, b, c, the text `{"a":1,"c":2}` leaves given = 0b101, and b fails
    // unless `object_default(1)`.
    r_.bump();  // '}'
    for (size_t i = 0; i < rd.fields.size(); ++i) {
      if (!(given & (uint64_t{1} << i)) && !rd.object_default(i))
        return r_.fail_here(quoted_field("missing field ", rd.fields[i].name));
    }
    return {};
  }

  Result<void> array_form(const RecordDesc& rd, void* slot) {
    bool ended = false;
    bool first = true;
    for (size_t i = 0; i < rd.fields.size(); ++i) {
      if (!ended) {
        auto e = next_element(first);
        if (!e) return std::unexpected(std::move(e.error()));
        ended = *e;
      }
      // Once the array has ended, each remaining field must allow array defaults. For example,
      // `[1]` against three fields where field 1 is required gives "invalid length 1, expected
      // struct X with 3 elements".
      if (ended) {
        if (rd.array_default(i)) continue;
        // `peek` skips whitespace so that `bump` consumes the `]` and the error is positioned at
        // it.
        r_.peek();
        r_.bump();  // ']'
        return r_.fail_here("invalid length " + std::to_string(i) + ", expected " + rd.array_form_text());
      }
      first = false;
      const FieldDesc& f = rd.fields[i];
      if (auto e = read(*f.type, f.slot(slot)); !e) return e;
    }
    // All fields have been read, or have been defaulted with `]` still unconsumed, so the array
    // must close now. A further element is reported as trailing characters.
    const int c = r_.peek();
    if (c == ']') {
      r_.bump();
      return {};
    }
    if (c == ',') {
      r_.bump();
      return r_.fail_ahead(r_.peek() == ']' ? "trailing comma" : "trailing characters");
    }
    if (c < 0) return r_.fail_ahead("EOF while parsing a list");
    return r_.fail_ahead("trailing characters");
  }

  Reader& r_;
  std::string scratch_;
};

}  // namespace

// A fresh driver per call, so the `scratch_` buffer is never shared between reads.
Result<void> read_typed(Reader& reader, const schema::TypeDesc& type, void* slot) {
  Driver driver(reader);
  return driver.read(type, slot);
}

}  // namespace json
