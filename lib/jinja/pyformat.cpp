/*
 * Implements Python's str.format for templates. format_impl scans the format string, copies
 * literal text and doubled braces, and resolves each replacement field: argument by automatic
 * index, manual index or keyword, then `.attr` and `[key]` steps, then `!r`/`!s` conversion. It
 * hands the value and its options text to format_value, which parses the options into
 * FormatOptions and dispatches to integer, float or string formatting, all of which pad through
 * pad(). One Numbering is threaded through nested fields, so a call cannot mix automatic and
 * manual numbering anywhere. The output size is checked after each field.
 */
#include "lib/jinja/pyformat.h"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/jinja/ops.h"
#include "lib/jinja/pystr.h"

namespace jinja {
namespace {

// Parsed from "[[fill]align][sign][z][#][0][width][grouping][.precision][type]". A sign of '-'
// means only negatives are signed, precision -1 means none was given, and type 0 means none.
struct FormatOptions {
  char32_t fill = U' ';
  char align = 0;  // '<', '>', '=', '^' or 0
  char sign = '-';
  bool alt = false;
  bool zero = false;
  size_t width = 0;
  char grouping = 0;  // ',' or '_'
  int precision = -1;
  char type = 0;
};

bool is_align(char c) { return c == '<' || c == '>' || c == '=' || c == '^'; }

Result<FormatOptions> parse_format_options(std::string_view s) {
  FormatOptions sp;
  size_t i = 0;
  // fill is any code point when followed by an alignment character
  if (!s.empty()) {
    // The first code point is the fill only when an alignment character follows it; invalid UTF-8
    // makes the first byte the fill. "*^10" gives fill '*', align '^' and width 10, while "^10"
    // takes the else branch.
    base::Utf8Decoded d = base::decode_utf8(s);
    size_t n = d.valid ? d.length : 1;
    if (s.size() > n && is_align(s[n])) {
      sp.fill = d.valid ? d.code_point : static_cast<char32_t>(static_cast<unsigned char>(s[0]));
      sp.align = s[n];
      i = n + 1;
    } else if (is_align(s[0])) {
      sp.align = s[0];
      i = 1;
    }
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == ' ')) sp.sign = s[i++];
  // The 'z' flag is accepted and has no effect here.
  if (i < s.size() && s[i] == 'z') ++i;
  if (i < s.size() && s[i] == '#') sp.alt = true, ++i;
  if (i < s.size() && s[i] == '0') sp.zero = true, ++i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    sp.width = sp.width * 10 + static_cast<size_t>(s[i++] - '0');
    // Width is capped so padding cannot be made arbitrarily large.
    if (sp.width > 100000) return fail(ErrorKind::InvalidOperation, "format width is too large");
  }
  if (i < s.size() && (s[i] == ',' || s[i] == '_')) sp.grouping = s[i++];
  if (i < s.size() && s[i] == '.') {
    ++i;
    // A '.' must be followed by at least one digit.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return fail(ErrorKind::InvalidOperation, "format specifier missing precision");
    sp.precision = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      sp.precision = sp.precision * 10 + (s[i++] - '0');
      if (sp.precision > 1000) return fail(ErrorKind::InvalidOperation, "format precision is too large");
    }
  }
  if (i < s.size()) sp.type = s[i++];
  // Only one type character is allowed, so "5dd" fails.
  if (i != s.size()) return fail(ErrorKind::InvalidOperation, fmt::format("invalid format specifier '{}'", s));
  return sp;
}

// Pads `body` (sign and prefix already split off) to the options's width.
void pad(std::string& out, std::string_view sign_prefix, std::string_view body, const FormatOptions& sp, char default_align) {
  // Without an explicit alignment, the '0' flag means '=' with zero fill: "05" on -42 gives "-" +
  // "00" + "42" = "-0042". An explicit alignment keeps its own fill.
  char align = sp.align ? sp.align : (sp.zero ? '=' : default_align);
  char32_t fill = sp.align ? sp.fill : (sp.zero ? U'0' : U' ');
  // Width is measured in code points, not bytes.
  size_t len = py::char_count(sign_prefix) + py::char_count(body);
  size_t padding = sp.width > len ? sp.width - len : 0;
  auto put_fill = [&](size_t n) {
    for (size_t k = 0; k < n; ++k) base::append_utf8(out, fill);
  };
  switch (align) {
    case '<': out += sign_prefix; out += body; put_fill(padding); break;
    case '>': put_fill(padding); out += sign_prefix; out += body; break;
    // Centring puts the smaller half on the left: padding 3 gives 1 on the left and 2 on the
    // right.
    case '^': put_fill(padding / 2); out += sign_prefix; out += body; put_fill(padding - padding / 2); break;
    case '=': out += sign_prefix; put_fill(padding); out += body; break;
  }
}

std::string group_digits(std::string_view digits, char sep, size_t every) {
  std::string out;
  size_t n = digits.size();
  for (size_t k = 0; k < n; ++k) {
    // A separator goes before each full group counted from the right: "1234567" with every 3 gives
    // "1,234,567".
    if (k > 0 && (n - k) % every == 0) out += sep;
    out += digits[k];
  }
  return out;
}

Result<void> format_int(std::string& out, __int128 v, const FormatOptions& sp) {
  bool neg = v < 0;
  unsigned __int128 mag = neg ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
  int base = 10;
  std::string prefix;
  switch (sp.type) {
    case 0: case 'd': case 'n': break;
    case 'b': base = 2; if (sp.alt) prefix = "0b"; break;
    case 'o': base = 8; if (sp.alt) prefix = "0o"; break;
    case 'x': base = 16; if (sp.alt) prefix = "0x"; break;
    case 'X': base = 16; if (sp.alt) prefix = "0X"; break;
    case 'c': {
      // 'c' prints the code point itself and rejects values outside Unicode's range.
      if (v < 0 || v > 0x10FFFF) return fail(ErrorKind::InvalidOperation, "%c arg not in range(0x110000)");
      std::string ch;
      base::append_utf8(ch, static_cast<char32_t>(v));
      pad(out, "", ch, sp, '<');
      return {};
    }
    default:
      return fail(ErrorKind::InvalidOperation, fmt::format("unknown format code '{}' for object of type 'int'", sp.type));
  }
  std::string digits;
  do {
    // Digits are produced least significant first and prepended; 'X' selects upper-case letters.
    int d = static_cast<int>(mag % static_cast<unsigned>(base));
    digits.insert(digits.begin(), static_cast<char>(d < 10 ? '0' + d : (sp.type == 'X' ? 'A' : 'a') + d - 10));
    mag /= static_cast<unsigned>(base);
  } while (mag > 0);
  // Non-decimal bases group by 4, so "_b" on 255 gives "1111_1111".
  if (sp.grouping) digits = group_digits(digits, sp.grouping, base == 10 ? 3 : 4);
  std::string sign = neg ? "-" : sp.sign == '+' ? "+" : sp.sign == ' ' ? " " : "";
  // The prefix travels with the sign, so '=' padding falls between the prefix and the digits:
  // "#010x" on 255 gives "0x000000ff".
  pad(out, sign + prefix, digits, sp, '>');
  return {};
}

Result<void> format_float(std::string& out, double v, const FormatOptions& sp) {
  std::string body;
  char type = sp.type;
  // The sign comes from signbit, so -0.0 keeps its minus and NaN never gets one; the body is
  // formatted from the magnitude.
  bool neg = std::signbit(v) && !std::isnan(v);
  double a = std::fabs(v);
  if (type == 0 && sp.precision < 0) {
    // With neither type nor precision, the float's repr form is used.
    py::repr_float(body, a);
  } else {
    int prec = sp.precision < 0 ? 6 : sp.precision;
    char conv;
    double x = a;
    switch (type) {
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': conv = type; break;
      // '%' scales by 100 and uses fixed notation: 0.25 with ".1%" gives "25.0%".
      case '%': conv = 'f'; x = a * 100; break;
      // No type with a precision behaves like 'g', with precision 0 treated as 1.
      case 0: conv = 'g'; if (prec == 0) prec = 1; break;
      default:
        return fail(ErrorKind::InvalidOperation,
                    fmt::format("unknown format code '{}' for object of type 'float'", type));
    }
    char fmtbuf[16];
    // Builds a printf format such as "%.*f" or "%#.*g", where '#' keeps the decimal point.
    std::snprintf(fmtbuf, sizeof fmtbuf, "%%%s.*%c", sp.alt ? "#" : "", conv);
    // The first call only measures; the buffer gets room for the terminator, which is then trimmed
    // off.
    int n = std::snprintf(nullptr, 0, fmtbuf, prec, x);
    body.resize(static_cast<size_t>(n) + 1);
    std::snprintf(body.data(), body.size(), fmtbuf, prec, x);
    body.resize(static_cast<size_t>(n));
    if (type == '%') body += '%';
    // Without a type, Python keeps a decimal point in fixed notation.
    if (type == 0 && std::isfinite(a) && body.find_first_of(".e") == std::string::npos) body += ".0";
  }
  // Grouping applies only to the integer part before '.', 'e' or '%': 1234567.891 with ",.2f"
  // gives "1,234,567.89". Infinities and NaN are left ungrouped.
  if (sp.grouping && std::isfinite(a)) {
    size_t end = body.find_first_of(".eE%");
    std::string_view intpart = std::string_view(body).substr(0, end);
    std::string rest = end == std::string::npos ? "" : body.substr(end);
    body = group_digits(intpart, sp.grouping, 3) + rest;
  }
  std::string sign = neg ? "-" : sp.sign == '+' ? "+" : sp.sign == ' ' ? " " : "";
  pad(out, sign, body, sp, '>');
  return {};
}

}  // namespace

Result<void> format_value(std::string& out, const Value& value, std::string_view options_text) {
  // An empty spec renders the value as the template would output it.
  if (options_text.empty()) {
    render_value(out, value);
    return {};
  }
  auto sp = parse_format_options(options_text);
  if (!sp) return std::unexpected(sp.error());
  switch (value.kind()) {
    case ValueKind::Int:
    case ValueKind::UInt:
    case ValueKind::Bool:
      // An integer with a float type is formatted as a float: 3 with ".2f" gives "3.00".
      if (sp->type && std::string_view("eEfFgG%").find(sp->type) != std::string_view::npos)
        return format_float(out, value.to_double(), *sp);
      return format_int(out, value.as_int128(), *sp);
    case ValueKind::Float: return format_float(out, value.as_float(), *sp);
    case ValueKind::String:
    case ValueKind::Undefined: {
      if (sp->type && sp->type != 's')
        return fail(ErrorKind::InvalidOperation, fmt::format("unknown format code '{}' for object of type 'str'", sp->type));
      if (sp->sign != '-' || sp->alt || sp->grouping)
        return fail(ErrorKind::InvalidOperation, "sign, '#' and grouping are not allowed in a string format");
      // Undefined is formatted like a string, through to_string.
      std::string tmp = to_string(value);
      std::string_view body = tmp;
      // Precision truncates to that many code points: "hello" with ".2" gives "he".
      if (sp->precision >= 0) body = body.substr(0, py::byte_offset(body, static_cast<size_t>(sp->precision)));
      pad(out, "", body, *sp, '<');
      return {};
    }
    default:
      // Lists, maps and other kinds fail when given any spec.
      return fail(ErrorKind::InvalidOperation,
                  fmt::format("unsupported format string passed to {}.__format__", type_name(value)));
  }
}

namespace {

// Shared across nested fields, so automatic indices keep counting through "{:>{}}" and mixing auto
// with manual numbering is caught inside nested fields too.
struct Numbering {
  size_t auto_index = 0;
  bool used_auto = false, used_manual = false;
};

Result<std::string> format_impl(State& state, std::string_view f, const Args& args, Numbering& num, int depth) {
  if (depth > 2) return fail(ErrorKind::InvalidOperation, "max string recursion exceeded");
  size_t& auto_index = num.auto_index;
  bool& used_auto = num.used_auto;
  bool& used_manual = num.used_manual;
  std::string out;
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c == '}') {
      // "}}" is a literal brace; a lone '}' outside a field is an error.
      if (i + 1 < f.size() && f[i + 1] == '}') {
        out += '}';
        i += 2;
        continue;
      }
      return fail(ErrorKind::InvalidOperation, "single '}' encountered in format string");
    }
    if (c != '{') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '{') {
      out += '{';
      i += 2;
      continue;
    }
    // Find the matching '}', allowing one level of nested fields in the format options.
    size_t j = i + 1;
    int depth = 1;
    // Counts braces to find the '}' that closes this field. For "{:>{w}}" depth goes 1, 2, 1, 0,
    // and j ends on the final brace.
    while (j < f.size() && depth > 0) {
      if (f[j] == '{') ++depth;
      else if (f[j] == '}') --depth;
      if (depth > 0) ++j;
    }
    if (j >= f.size()) return fail(ErrorKind::InvalidOperation, "single '{' encountered in format string");
    std::string_view field = f.substr(i + 1, j - i - 1);
    i = j + 1;
    // field_name[!conversion][:format options]
    size_t name_end = 0;
    // The name ends at the first '!' or ':' outside brackets, so in "{0[a:b]}" the key is "a:b".
    while (name_end < field.size() && field[name_end] != '!' && field[name_end] != ':') {
      if (field[name_end] == '[') {
        size_t close = field.find(']', name_end);
        if (close == std::string_view::npos) return fail(ErrorKind::InvalidOperation, "missing ']' in format string");
        name_end = close;
      }
      ++name_end;
    }
    std::string_view name = field.substr(0, name_end);
    char conversion = 0;
    std::string_view options;
    size_t k = name_end;
    if (k < field.size() && field[k] == '!') {
      if (k + 1 >= field.size()) return fail(ErrorKind::InvalidOperation, "end of string while expecting conversion");
      conversion = field[k + 1];
      k += 2;
      if (k < field.size() && field[k] != ':')
        return fail(ErrorKind::InvalidOperation, "expected ':' after conversion specifier");
    }
    // The options text is everything after ':', including any nested fields.
    if (k < field.size() && field[k] == ':') options = field.substr(k + 1);

    // The argument: auto or manual index, or a keyword.
    size_t first_end = 0;
    while (first_end < name.size() && name[first_end] != '.' && name[first_end] != '[') ++first_end;
    std::string_view arg_name = name.substr(0, first_end);
    Value v;
    // An empty argument name takes the next automatic index; "{}" after "{0}" fails.
    if (arg_name.empty()) {
      if (used_manual)
        return fail(ErrorKind::InvalidOperation, "cannot switch from manual field numbering to automatic field numbering");
      used_auto = true;
      if (auto_index >= args.positional.size())
        return fail(ErrorKind::InvalidOperation, fmt::format("replacement index {} out of range", auto_index));
      v = args.positional[auto_index++];
    } else if (arg_name[0] >= '0' && arg_name[0] <= '9') {
      if (used_auto)
        return fail(ErrorKind::InvalidOperation, "cannot switch from automatic field numbering to manual field numbering");
      used_manual = true;
      size_t idx = 0;
      // A manual index must be all digits ("0a" fails), and it is bounded while parsing.
      for (char d : arg_name) {
        if (d < '0' || d > '9' || idx > 1000000) return fail(ErrorKind::InvalidOperation, "invalid field index in format string");
        idx = idx * 10 + static_cast<size_t>(d - '0');
      }
      if (idx >= args.positional.size())
        return fail(ErrorKind::InvalidOperation, fmt::format("replacement index {} out of range", idx));
      v = args.positional[idx];
    } else {
      const Kwarg* found = nullptr;
      // When a keyword is passed more than once, the last match wins.
      for (const Kwarg& kw : args.kwargs)
        if (kw.name == arg_name) found = &kw;
      if (!found) return fail(ErrorKind::InvalidOperation, fmt::format("no value for format field '{}'", arg_name));
      v = found->value;
    }
    // .attr and [key] steps
    std::string_view rest = name.substr(first_end);
    while (!rest.empty()) {
      if (rest[0] == '.') {
        size_t e = 1;
        while (e < rest.size() && rest[e] != '.' && rest[e] != '[') ++e;
        // A missing attribute gives undefined here rather than an error.
        v = get_attr(v, rest.substr(1, e - 1));
        rest.remove_prefix(e);
      } else {
        size_t e = rest.find(']');
        std::string_view key = rest.substr(1, e - 1);
        bool digits = !key.empty();
        int64_t idx = 0;
        for (char d : key) {
          digits = digits && d >= '0' && d <= '9';
          if (digits && idx < 1000000000) idx = idx * 10 + (d - '0');
        }
        // An all-digit key indexes by integer ("{0[1]}"); any other key is looked up as a string
        // ("{0[items]}").
        v = digits ? get_item(v, Value(idx)) : get_item(v, Value(key));
        rest.remove_prefix(e + 1);
      }
    }
    // 'r' and 'a' both produce repr_value's text, and 's' produces to_string's.
    if (conversion == 'r' || conversion == 'a') {
      std::string r;
      repr_value(r, v);
      v = Value(std::move(r));
    } else if (conversion == 's') {
      v = Value(to_string(v));
    } else if (conversion != 0) {
      return fail(ErrorKind::InvalidOperation, fmt::format("unknown conversion specifier {}", conversion));
    }
    std::string options_text;
    if (options.find('{') != std::string_view::npos) {
      // A nested field such as "{:>{width}}" is itself formatted first.
      auto nested = format_impl(state, options, args, num, depth + 1);
      if (!nested) return nested;
      options_text = std::move(*nested);
      options = options_text;
    }
    if (auto r = format_value(out, v, options); !r) return std::unexpected(r.error());
    // The size limit is checked after each replacement field, with literal text included in the
    // running total.
    if (auto r = state.check_size(out.size()); !r) return std::unexpected(r.error());
  }
  return out;
}

}  // namespace

Result<std::string> python_format(State& state, std::string_view format, const Args& args) {
  // Each call starts with fresh numbering.
  Numbering num;
  return format_impl(state, format, args, num, 0);
}

}  // namespace jinja
