// The `tojson` filter: Python's json.dumps as chat-template renderers call
// it (non-ASCII kept, members in insertion order).
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/jinja/environment.h"
#include "lib/jinja/pystr.h"

namespace jinja {
namespace {

// Also stops self-containing values. A list that holds itself recurses until the depth passes 512
// and fails, instead of exhausting the stack.
constexpr int kMaxJsonDepth = 512;

// The defaults are json.dumps's compact separators. indented with an empty indent string still
// breaks lines, just with no leading spaces.
struct JsonStyle {
  bool ensure_ascii = false;
  bool sort_keys = false;
  bool indented = false;
  std::string indent;
  std::string item_sep = ", ";
  std::string key_sep = ": ";
};

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up begin a UTF-8 sequence. Without ensure_ascii its bytes are copied as they
    // are. With it, an invalid sequence is written as U+FFFD.
    if (c >= 0x80) {
      base::Utf8Decoded d = base::decode_utf8(s.substr(i));
      if (!ensure_ascii) {
        out.append(s.substr(i, d.length));
      } else {
        char32_t cp = d.valid ? d.code_point : 0xFFFD;
        char buf[16];
        if (cp >= 0x10000) {
          cp -= 0x10000;
          std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", unsigned(0xD800 + (cp >> 10)), unsigned(0xDC00 + (cp & 0x3FF)));
        } else {
          std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(cp));
        }
        out += buf;
      }
      i += d.length;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || (ensure_ascii && c == 0x7F)) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void write_float(std::string& out, double v) {
  // NaN and the infinities are written as json.dumps writes them, as bare words.
  if (std::isnan(v)) out += "NaN";
  else if (std::isinf(v)) out += v < 0 ? "-Infinity" : "Infinity";
  else py::repr_float(out, v);
}

std::unexpected<Error> not_serializable(const Value& v) {
  return fail(ErrorKind::BadSerialization, fmt::format("Object of type {} is not JSON serializable", type_name(v)));
}

// A map key as JSON text: strings as they are; numbers, booleans and none
// spelled as json.dumps spells them.
Result<std::string> key_text(const Value& k) {
  std::string s;
  switch (k.kind()) {
    case ValueKind::String: return k.str();
    case ValueKind::None: return std::string("null");
    case ValueKind::Bool: return std::string(k.as_bool() ? "true" : "false");
    case ValueKind::Int:
    // Integer keys use the same repr as integer values, so the key 1 becomes the text "1".
    case ValueKind::UInt: repr_value(s, k); return s;
    case ValueKind::Float: write_float(s, k.as_float()); return s;
    default:
      return fail(ErrorKind::BadSerialization,
                  fmt::format("keys must be str, int, float, bool or None, not {}", type_name(k)));
  }
}

class Writer {
 public:
  Writer(State& state, const JsonStyle& style, std::string& out) : state_(state), st_(style), out_(out) {}

  // Each value is charged one unit. The output size is checked after every string, list and map,
  // but not after scalars.
  Result<void> write(const Value& v, int depth) {
    if (depth > kMaxJsonDepth) return fail(ErrorKind::BadSerialization, "circular reference detected or value nested too deeply");
    if (auto r = state_.charge(1); !r) return r;
    switch (v.kind()) {
      case ValueKind::None: out_ += "null"; return {};
      case ValueKind::Bool: out_ += v.as_bool() ? "true" : "false"; return {};
      case ValueKind::Int:
      case ValueKind::UInt: repr_value(out_, v); return {};
      case ValueKind::Float: write_float(out_, v.as_float()); return {};
      case ValueKind::String: write_string(out_, v.str(), st_.ensure_ascii); return check();
      case ValueKind::List: {
        const auto& items = v.object<ListObject>()->items;
        // Empty containers stay on one line even when indented.
        if (items.empty()) {
          out_ += "[]";
          return {};
        }
        out_ += '[';
        for (size_t i = 0; i < items.size(); ++i) {
          if (i) out_ += st_.item_sep;
          // Each item starts on a new line at depth + 1, and the closing bracket sits at depth.
          // With indent "  ", [1, 2] becomes "[\n  1,\n  2\n]".
          newline(depth + 1);
          if (auto r = write(items[i], depth + 1); !r) return r;
        }
        newline(depth);
        out_ += ']';
        return check();
      }
      case ValueKind::Map: {
        const MapObject& m = *v.object<MapObject>();
        // Namespace maps break out to the not-serializable error.
        if (m.is_namespace) break;
        if (m.size() == 0) {
          out_ += "{}";
          return {};
        }
        std::vector<std::pair<std::string, const Value*>> members;
        members.reserve(m.size());
        // All keys are converted before '{' is written, so a bad key fails before any member is
        // output.
        for (const auto& [k, val] : m.entries()) {
          auto key = key_text(k);
          if (!key) return std::unexpected(key.error());
          members.emplace_back(std::move(*key), &val);
        }
        // Sorting is by key text. Because the sort is stable, keys whose text is the same, such as
        // 1 and "1", keep their insertion order.
        if (st_.sort_keys)
          std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        out_ += '{';
        for (size_t i = 0; i < members.size(); ++i) {
          if (i) out_ += st_.item_sep;
          newline(depth + 1);
          write_string(out_, members[i].first, st_.ensure_ascii);
          out_ += st_.key_sep;
          if (auto r = write(*members[i].second, depth + 1); !r) return r;
        }
        newline(depth);
        out_ += '}';
        return check();
      }
      default: break;
    }
    return not_serializable(v);
  }

 private:
  void newline(int depth) {
    if (!st_.indented) return;
    out_ += '\n';
    for (int i = 0; i < depth; ++i) out_ += st_.indent;
  }
  // Checks the whole output so far, not just the piece that was last appended.
  Result<void> check() { return state_.check_size(out_.size()); }

  State& state_;
  const JsonStyle& st_;
  std::string& out_;
};

}  // namespace

Result<Value> filter_tojson(State& state, const Value& value, const Args& args) {
  // `indent` comes first, as in Jinja's own filter; the rest are json.dumps
  // options that chat templates pass by keyword.
  static constexpr std::string_view names[] = {"indent", "ensure_ascii", "separators", "sort_keys"};
  auto a = bind_params(args, names, 0, "tojson");
  if (!a) return std::unexpected(a.error());
  const auto& [indent, ensure_ascii, separators, sort_keys] = *a;
  JsonStyle style;
  style.ensure_ascii = want_bool_or(ensure_ascii, false);
  style.sort_keys = want_bool_or(sort_keys, false);
  // An absent, none or undefined indent keeps the compact one-line form.
  if (indent && !indent->is_none() && !indent->is_undefined()) {
    style.indented = true;
    // This runs before the separators are read, so separators given explicitly still take
    // precedence.
    style.item_sep.erase(1);  // json.dumps uses "," without the space when indenting
    if (indent->is_string()) {
      style.indent = indent->str();
    } else {
      auto n = want_int(indent, "tojson", "indent");
      if (!n) return std::unexpected(n.error());
      // An integer indent n > 0 gives n spaces, capped at 1024. Zero or a negative value gives
      // line breaks with no indent.
      if (*n > 0) style.indent.assign(static_cast<size_t>(std::min<int64_t>(*n, 1024)), ' ');
    }
  }
  if (separators && !separators->is_none() && !separators->is_undefined()) {
    // Separators must be a two-string list, for example [',', ':'], giving the item separator and
    // then the key separator.
    if (!separators->is_list() || separators->object<ListObject>()->items.size() != 2 ||
        !separators->object<ListObject>()->items[0].is_string() ||
        !separators->object<ListObject>()->items[1].is_string())
      return fail(ErrorKind::InvalidOperation, "tojson() separators must be a pair of strings");
    style.item_sep = separators->object<ListObject>()->items[0].str();
    style.key_sep = separators->object<ListObject>()->items[1].str();
  }
  std::string out;
  Writer w(state, style, out);
  if (auto r = w.write(value, 0); !r) return std::unexpected(r.error());
  return Value(std::move(out));
}

}  // namespace jinja
