/*
 * Compiles a JSON schema into grammar symbols by walking it recursively, so that text the grammar
 * accepts is JSON fitting the schema. Each keyword form turns into builder rules. Shared pieces
 * (whitespace, string characters, strings, number, integer, boolean, null, any value) are compiled
 * once per compiler and reused through optional slots. `$ref` paths map to nonterminals registered
 * before their target is compiled, so recursive schemas become recursive rules. Objects become a
 * chain of nonterminals that fixes member order and presence. Extra members use a key grammar that
 * excludes the declared names.
 */
#include "lib/grammar/json_schema.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/grammar/regex.h"
#include "lib/json/writer.h"

namespace grammar {
namespace {

using json::JsonValue;

// Nested schemas and followed references together may go at most 128 levels deep; deeper schemas
// are refused.
constexpr size_t kMaxDepth = 128;

// Keywords whose meaning a context-free grammar cannot carry.
constexpr std::array<std::string_view, 11> kUnsupported = {
    "not",      "if",          "then",           "else",         "patternProperties",   "propertyNames",
    "contains", "dependentSchemas", "dependentRequired", "unevaluatedProperties", "unevaluatedItems"};

class SchemaCompiler {
 public:
  SchemaCompiler(GrammarBuilder& b, const JsonValue& root) : b_(b), root_(root) {}

  // Keywords are tried in a fixed order: $ref, allOf, anyOf/oneOf, const, enum, then type. The
  // first one found decides the result, and the others at the same level are not compiled.
  base::Result<Sym> schema(const JsonValue& s, size_t depth) {
    if (depth > kMaxDepth) return fail("the JSON schema is nested too deeply");
    // true means any JSON value. false gives a nonterminal without rules, which build treats as
    // unproductive, so every rule that uses it is dropped.
    if (s.is_bool()) return s.as_bool() ? any_value() : nothing();
    if (!s.is_object()) return fail("a JSON schema must be an object or a boolean");
    const json::JsonObject& o = s.as_object();
    for (std::string_view k : kUnsupported)
      if (o.find(k)) return fail(fmt::format("the JSON schema keyword \"{}\" is not supported", k));
    if (const JsonValue* ref = o.find("$ref")) return reference(*ref, depth);
    if (const JsonValue* all = o.find("allOf")) {
      if (!all->is_array() || all->as_array().size() != 1)
        return fail("\"allOf\" is supported only with exactly one schema");
      return schema(all->as_array()[0], depth + 1);
    }
    // anyOf is looked for before oneOf. Both become plain alternatives of their compiled schemas.
    for (const char* key : {"anyOf", "oneOf"}) {
      if (const JsonValue* list = o.find(key)) {
        if (!list->is_array() || list->as_array().empty())
          return fail(fmt::format("\"{}\" must be a non-empty array of schemas", key));
        std::vector<Sym> alts;
        for (const JsonValue& sub : list->as_array()) {
          auto a = schema(sub, depth + 1);
          if (!a) return a;
          alts.push_back(*a);
        }
        return b_.alternatives(std::move(alts), key);
      }
    }
    // The value is matched as the exact bytes json::write produces for it, so no other spelling of
    // the same value matches.
    if (const JsonValue* c = o.find("const")) return b_.literal(json::write(*c));
    if (const JsonValue* e = o.find("enum")) {
      if (!e->is_array() || e->as_array().empty()) return fail("\"enum\" must be a non-empty array");
      std::vector<Sym> alts;
      for (const JsonValue& v : e->as_array()) {
        auto l = b_.literal(json::write(v));
        if (!l) return l;
        alts.push_back(*l);
      }
      return b_.alternatives(std::move(alts), "enum");
    }
    const JsonValue* type = o.find("type");
    if (!type) {
      // No type: infer from the keywords present, or any value.
      if (o.find("properties") || o.find("required") || o.find("additionalProperties")) return object(o, depth);
      if (o.find("items") || o.find("prefixItems")) return array(o, depth);
      if (o.find("pattern") || o.find("minLength") || o.find("maxLength")) return string(o);
      return any_value();
    }
    if (type->is_string()) return typed(type->as_string(), o, depth);
    // A list of types gives one alternative per type, each compiled against the same keywords of
    // this object.
    if (!type->is_array() || type->as_array().empty())
      return fail("\"type\" must be a type name or a non-empty array of them");
    std::vector<Sym> alts;
    for (const JsonValue& t : type->as_array()) {
      if (!t.is_string()) return fail("\"type\" must be a type name or a non-empty array of them");
      auto a = typed(t.as_string(), o, depth);
      if (!a) return a;
      alts.push_back(*a);
    }
    return b_.alternatives(std::move(alts), "types");
  }

 private:
  base::Result<Sym> typed(const std::string& type, const json::JsonObject& o, size_t depth) {
    if (type == "object") return object(o, depth);
    if (type == "array") return array(o, depth);
    if (type == "string") return string(o);
    if (type == "number") return cached(number_, "-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?");
    if (type == "integer") return cached(integer_, "-?(0|[1-9][0-9]*)");
    if (type == "boolean") return cached(boolean_, "true|false");
    if (type == "null") return cached(null_, "null");
    return fail(fmt::format("unknown JSON schema type \"{}\"", type));
  }

  // Compiles the expression on first use and returns the same symbol afterwards, so every use
  // shares one nonterminal. A failed compile leaves the slot empty.
  base::Result<Sym> cached(std::optional<Sym>& slot, std::string_view regex) {
    if (!slot) {
      auto s = compile_regex(b_, regex);
      if (!s) return s;
      slot = *s;
    }
    return *slot;
  }

  // Whitespace between tokens is bounded at 16 bytes.
  base::Result<Sym> ws() { return cached(ws_, "[ \\t\\n\\r]{0,16}"); }
  base::Result<Sym> json_char() {
    return cached(char_, "[^\"\\\\\\x00-\\x1f]|\\\\([\"\\\\/bfnrt]|u[0-9a-fA-F]{4})");
  }

  // Every call makes a new nonterminal with no rules.
  Sym nothing() { return static_cast<Sym>(b_.add_nonterminal("nothing")); }

  // "a" ws b, with optional whitespace between the parts.
  base::Result<Sym> spaced(std::vector<Sym> parts, std::string_view name) {
    auto w = ws();
    if (!w) return w;
    std::vector<Sym> items;
    // Whitespace goes only between parts: parts a, b, c give a ws b ws c.
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) items.push_back(*w);
      items.push_back(parts[i]);
    }
    return b_.sequence(std::move(items), name);
  }

  base::Result<Sym> punct(char c) { return b_.byte(static_cast<uint8_t>(c)); }

  base::Result<Sym> any_value() {
    if (any_) return *any_;
    // any_ is set and value is used inside its own member and array rules before any rule of value
    // is added, which is how nested values recurse. The alternatives are object, array, string,
    // number, boolean and null.
    const uint32_t value = b_.add_nonterminal("value");
    any_ = static_cast<Sym>(value);
    auto str = cached(string_, "\"([^\"\\\\\\x00-\\x1f]|\\\\([\"\\\\/bfnrt]|u[0-9a-fA-F]{4}))*\"");
    if (!str) return str;
    // object: "{" ( member ( "," member )* )? "}"
    auto member = spaced({*str, b_.byte(':'), static_cast<Sym>(value)}, "member");
    if (!member) return member;
    auto obj = list('{', *member, '}', 0, std::nullopt);
    if (!obj) return obj;
    auto arr = list('[', static_cast<Sym>(value), ']', 0, std::nullopt);
    if (!arr) return arr;
    std::vector<Sym> alts{*obj, *arr, *str};
    for (const char* t : {"number", "boolean", "null"}) {
      // With an empty object these return the shared cached number, boolean and null symbols.
      auto s = typed(t, json::JsonObject{}, 0);
      if (!s) return s;
      alts.push_back(*s);
    }
    for (Sym a : alts)
      if (auto r = b_.add_rule(value, {a}); !r) return std::unexpected(r.error());
    return *any_;
  }

  // open ws ( elem (ws "," ws elem){min-1,max-1} )? ws close
  base::Result<Sym> list(char open, Sym elem, char close, size_t min, std::optional<size_t> max) {
    auto w = ws();
    if (!w) return w;
    auto sep_elem = b_.sequence({*w, b_.byte(','), *w, elem}, "next");
    if (!sep_elem) return sep_elem;
    std::vector<Sym> items{b_.byte(static_cast<uint8_t>(open)), *w};
    // With max 0, only open ws close is produced. Otherwise, for example, minItems 2 and maxItems
    // 4 give elem followed by 1 to 3 of sep_elem. The first element sits outside the repetition,
    // which is why both bounds are lowered by one. With min 0 the whole body becomes optional, so
    // an empty list matches.
    if (!max || *max > 0) {
      auto rest = b_.repeat(*sep_elem, min > 0 ? min - 1 : 0, max ? std::optional<size_t>(*max - 1) : std::nullopt);
      if (!rest) return rest;
      auto body = b_.sequence({elem, *rest}, "elements");
      if (!body) return body;
      if (min == 0) {
        body = b_.optional(*body);
        if (!body) return body;
      }
      items.push_back(*body);
      items.push_back(*w);
    }
    items.push_back(b_.byte(static_cast<uint8_t>(close)));
    return b_.sequence(std::move(items), "list");
  }

  base::Result<Sym> string(const json::JsonObject& o) {
    const JsonValue* min = o.find("minLength");
    const JsonValue* max = o.find("maxLength");
    const JsonValue* pattern = o.find("pattern");
    auto quote = punct('"');
    if (!quote) return quote;
    if (pattern) {
      if (!pattern->is_string()) return fail("\"pattern\" must be a string");
      std::string p = pattern->as_string();
      // A leading ^ and a trailing $ not preceded by a backslash are taken as anchors and
      // stripped. The regex is compiled as open at each end that had no anchor.
      const bool head = p.starts_with('^');
      const bool tail = p.ends_with('$') && !p.ends_with("\\$");
      if (head) p.erase(0, 1);
      if (tail) p.pop_back();
      auto body = compile_regex(b_, p, RegexOptions{.open_start = !head, .open_end = !tail});
      if (!body) return std::unexpected(body.error().context("invalid \"pattern\""));
      auto c = json_char();
      if (!c) return c;
      Sym match = *body;
      // Without ^, the match may start after any run of string characters.
      if (!head) {
        auto free = b_.star(*c);
        if (!free) return free;
        auto s = b_.sequence({*free, match}, "pattern");
        if (!s) return s;
        match = *s;
      }
      if (!tail) {
        // Free text after the match, kept by the match's own left recursion:
        // every position the match may end at then leads to one item, not to
        // a free text of its own.
        const uint32_t found = b_.add_nonterminal("pattern");
        if (auto r = b_.add_rule(found, {match}); !r) return std::unexpected(r.error());
        if (auto r = b_.add_rule(found, {static_cast<Sym>(found), *c}); !r) return std::unexpected(r.error());
        match = static_cast<Sym>(found);
      }
      return b_.sequence({*quote, match, *quote}, "string");
    }
    // A non-negative integer gives its value, capped at 10001 so that oversized values reach
    // repeat and are refused as too large (maxLength 1e12 becomes 10001). Anything else gives
    // nullopt, which is reported as an error just below.
    auto count = [](const JsonValue* v) -> std::optional<size_t> {
      if (!v || !v->is_number() || !v->as_number().is_u64()) return std::nullopt;
      return static_cast<size_t>(std::min<uint64_t>(v->as_number().u64(), kMaxRepeat + 1));
    };
    if ((min && !count(min)) || (max && !count(max)))
      return fail("\"minLength\" and \"maxLength\" must be non-negative integers");
    auto c = json_char();
    if (!c) return c;
    // Lengths count characters as json_char matches them, so one escape counts as one.
    auto body = b_.repeat(*c, min ? *count(min) : 0, max ? count(max) : std::nullopt);
    if (!body) return body;
    return b_.sequence({*quote, *body, *quote}, "string");
  }

  base::Result<Sym> array(const json::JsonObject& o, size_t depth) {
    auto count = [](const JsonValue* v) -> std::optional<size_t> {
      if (!v || !v->is_number() || !v->as_number().is_u64()) return std::nullopt;
      return static_cast<size_t>(std::min<uint64_t>(v->as_number().u64(), kMaxRepeat + 1));
    };
    const JsonValue* min_v = o.find("minItems");
    const JsonValue* max_v = o.find("maxItems");
    if ((min_v && !count(min_v)) || (max_v && !count(max_v)))
      return fail("\"minItems\" and \"maxItems\" must be non-negative integers");
    const size_t min = min_v ? *count(min_v) : 0;
    const std::optional<size_t> max = max_v ? count(max_v) : std::nullopt;
    const JsonValue* items = o.find("items");
    Sym elem;
    bool more = true;
    // Without items, further elements are any value. With items false, no further elements are
    // allowed. Otherwise further elements use the items schema.
    if (!items) {
      auto a = any_value();
      if (!a) return a;
      elem = *a;
    } else if (items->is_bool() && !items->as_bool()) {
      more = false;
      elem = nothing();
    } else {
      auto e = schema(*items, depth + 1);
      if (!e) return e;
      elem = *e;
    }
    const JsonValue* prefix = o.find("prefixItems");
    if (!prefix) {
      // With items false and no prefixItems, only an empty array (with optional whitespace inside)
      // is accepted.
      if (!more) return list('[', elem, ']', 0, 0);
      return list('[', elem, ']', min, max);
    }
    // Fixed leading items, each required, then more items of `items`.
    if (!prefix->is_array()) return fail("\"prefixItems\" must be an array of schemas");
    auto w = ws();
    if (!w) return w;
    // Every prefix item is required and appears in the listed order, with a comma and whitespace
    // between items.
    std::vector<Sym> seq{b_.byte('['), *w};
    bool first = true;
    for (const JsonValue& p : prefix->as_array()) {
      auto s = schema(p, depth + 1);
      if (!s) return s;
      if (!first) {
        seq.push_back(b_.byte(','));
        seq.push_back(*w);
      }
      seq.push_back(*s);
      seq.push_back(*w);
      first = false;
    }
    if (more) {
      auto next = b_.sequence({b_.byte(','), *w, elem, *w}, "next");
      if (!next) return next;
      // first is still true only when prefixItems was empty. The extra items then need no leading
      // comma and may be absent altogether.
      if (first) {
        auto body = b_.sequence({elem, *w}, "first");
        if (!body) return body;
        auto rest = b_.star(*next);
        if (!rest) return rest;
        auto all = b_.sequence({*body, *rest}, "elements");
        if (!all) return all;
        auto opt = b_.optional(*all);
        if (!opt) return opt;
        seq.push_back(*opt);
      } else {
        auto rest = b_.star(*next);
        if (!rest) return rest;
        seq.push_back(*rest);
      }
    }
    seq.push_back(b_.byte(']'));
    return b_.sequence(std::move(seq), "array");
  }

  base::Result<Sym> object(const json::JsonObject& o, size_t depth) {
    struct Property {
      std::string name;
      Sym member;
      bool required;
    };
    std::vector<Property> props;
    auto w = ws();
    if (!w) return w;
    auto member_of = [&](const std::string& name, Sym value) -> base::Result<Sym> {
      auto key = b_.literal(json::write(JsonValue(name)));
      if (!key) return key;
      return b_.sequence({*key, *w, b_.byte(':'), *w, value}, "member");
    };
    // Names are looked up in hash sets: an object may list many thousands.
    // The views point into the schema, which outlives this call.
    std::vector<std::string_view> required;
    std::unordered_set<std::string_view> required_set, declared;
    // Names are kept in the order listed. A repeated name stays in the list, but the declared
    // check below skips it the second time.
    if (const JsonValue* r = o.find("required")) {
      if (!r->is_array()) return fail("\"required\" must be an array of names");
      for (const JsonValue& n : r->as_array()) {
        if (!n.is_string()) return fail("\"required\" must be an array of names");
        required.push_back(n.as_string());
        required_set.insert(n.as_string());
      }
    }
    if (const JsonValue* p = o.find("properties")) {
      if (!p->is_object()) return fail("\"properties\" must be an object of schemas");
      // Properties are compiled in the order the schema object yields them. Each is required when
      // its name is in required_set.
      for (const auto& [name, sub] : p->as_object()) {
        auto v = schema(sub, depth + 1);
        if (!v) return v;
        auto m = member_of(name, *v);
        if (!m) return m;
        props.push_back({name, *m, required_set.contains(name)});
        declared.insert(name);
      }
    }
    // Required names missing from properties become members with any value, appended after the
    // declared ones.
    for (std::string_view n : required) {
      if (!declared.insert(n).second) continue;
      auto v = any_value();
      if (!v) return v;
      auto m = member_of(std::string(n), *v);
      if (!m) return m;
      props.push_back({std::string(n), *m, true});
    }
    std::optional<Sym> extra;
    const JsonValue* additional = o.find("additionalProperties");
    // Extra members are allowed unless additionalProperties is exactly false. An object value
    // gives their schema; any other value means any value.
    if (!additional || !(additional->is_bool() && !additional->as_bool())) {
      Sym value;
      if (additional && additional->is_object()) {
        auto v = schema(*additional, depth + 1);
        if (!v) return v;
        value = *v;
      } else {
        auto v = any_value();
        if (!v) return v;
        value = *v;
      }
      std::vector<std::string> declared;
      for (const Property& p : props) declared.push_back(p.name);
      // Extra keys may not spell a declared name, so a member cannot be written twice.
      auto str = key_except(declared);
      if (!str) return str;
      auto m = b_.sequence({*str, *w, b_.byte(':'), *w, value}, "member");
      if (!m) return m;
      extra = *m;
    }
    // first[i]: members from property i on when none was written yet;
    // later[i]: the same after a member was written (each needs a comma).
    auto comma = b_.sequence({*w, b_.byte(','), *w}, "comma");
    if (!comma) return comma;
    const size_t n = props.size();
    std::vector<uint32_t> first(n + 1), later(n + 1);
    for (size_t i = 0; i <= n; ++i) {
      first[i] = b_.add_nonterminal("members");
      later[i] = b_.add_nonterminal("members");
    }
    auto rule = [&](uint32_t lhs, std::vector<Sym> rhs) { return b_.add_rule(lhs, std::move(rhs)); };
    // The tail: extra members, if allowed.
    base::Result<void> ok;
    // first[n] is either nothing or at least one extra member. later[n] is any number of extra
    // members, each after a comma.
    if (extra) {
      auto more = b_.sequence({*comma, *extra}, "extra");
      if (!more) return more;
      auto rest = b_.star(*more);
      if (!rest) return rest;
      ok = rule(first[n], {});
      if (ok) ok = rule(first[n], {*extra, *rest});
      if (ok) ok = rule(later[n], {*rest});
    } else {
      ok = rule(first[n], {});
      if (ok) ok = rule(later[n], {});
    }
    if (!ok) return std::unexpected(ok.error());
    // Rules are built from the back because each one refers to the nonterminal after it. Example:
    // required a, optional b, no extra members. Then first[0] → a later[1]; later[1] → , b
    // later[2] | later[2]; later[2] → ε. So {a} and {a, b} match, but b alone or b before a does
    // not. Declared members come in listed order, each at most once, and extra members only after
    // them.
    for (size_t i = n; i-- > 0;) {
      const Property& p = props[i];
      ok = rule(first[i], {p.member, static_cast<Sym>(later[i + 1])});
      if (ok) ok = rule(later[i], {*comma, p.member, static_cast<Sym>(later[i + 1])});
      if (ok && !p.required) ok = rule(first[i], {static_cast<Sym>(first[i + 1])});
      if (ok && !p.required) ok = rule(later[i], {static_cast<Sym>(later[i + 1])});
      if (!ok) return std::unexpected(ok.error());
    }
    // The object is braces around first[0], with optional whitespace inside.
    return b_.sequence({b_.byte('{'), *w, static_cast<Sym>(first[0]), *w, b_.byte('}')}, "object");
  }

  // A JSON string (with its quotes) whose content is none of `names`, so an
  // extra member cannot repeat a declared one. Names that need escapes or
  // are not ASCII are left out of the exclusion (a spelling with escapes
  // would slip past it anyway).
  base::Result<Sym> key_except(const std::vector<std::string>& names) {
    auto any = cached(string_, "\"([^\"\\\\\\x00-\\x1f]|\\\\([\"\\\\/bfnrt]|u[0-9a-fA-F]{4}))*\"");
    if (!any) return any;
    struct Node {
      std::map<uint8_t, size_t> kids;
      bool end = false;
    };
    std::vector<Node> trie(1);
    for (const std::string& n : names) {
      bool plain = true;
      // Only names of printable ASCII without a quote or backslash enter the trie.
      for (char c : n) plain = plain && c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
      if (!plain) continue;
      size_t at = 0;
      for (char c : n) {
        auto it = trie[at].kids.find(static_cast<uint8_t>(c));
        if (it == trie[at].kids.end()) {
          trie.push_back({});
          it = trie[at].kids.emplace(static_cast<uint8_t>(c), trie.size() - 1).first;
        }
        at = it->second;
      }
      trie[at].end = true;
    }
    // With no such names, the ordinary string grammar is used. A declared empty name marks the
    // root as an end, so it still builds the trie.
    if (trie.size() == 1 && !trie[0].end) return any;
    auto c = json_char();
    if (!c) return c;
    auto chars = b_.star(*c);
    if (!chars) return chars;
    auto rest = b_.sequence({*chars, b_.byte('"')}, "rest");
    if (!rest) return rest;
    auto escape = compile_regex(b_, "\\\\([\"\\\\/bfnrt]|u[0-9a-fA-F]{4})");
    if (!escape) return escape;
    std::vector<uint32_t> nts(trie.size());
    for (auto& nt : nts) nt = b_.add_nonterminal("key");
    // At each trie node the closing quote is allowed only if the text so far is not a whole name.
    // A child byte moves deeper into the trie. Any other character, or an escape, leaves the trie,
    // and the rest is any characters up to the quote. Example with the name id: "i", "idx" and "x"
    // match, but "id" does not.
    for (size_t i = 0; i < trie.size(); ++i) {
      if (!trie[i].end)
        if (auto r = b_.add_rule(nts[i], {b_.byte('"')}); !r) return std::unexpected(r.error());
      // These bytes may not start a character that leaves the trie here: control bytes, a quote, a
      // backslash (escapes have their own rule), and each byte that continues the trie.
      CharSet other;
      other.add(0, 0x1F);
      other.add('"', '"');
      other.add('\\', '\\');
      for (const auto& [byte, child] : trie[i].kids) {
        other.add(byte, byte);
        if (auto r = b_.add_rule(nts[i], {b_.byte(byte), static_cast<Sym>(nts[child])}); !r)
          return std::unexpected(r.error());
      }
      auto first = compile_charset(b_, other.negated());
      if (!first) return first;
      for (Sym f : {*first, *escape})
        if (auto r = b_.add_rule(nts[i], {f, *rest}); !r) return std::unexpected(r.error());
    }
    return b_.sequence({b_.byte('"'), static_cast<Sym>(nts[0])}, "key");
  }

  base::Result<Sym> reference(const JsonValue& ref, size_t depth) {
    if (!ref.is_string()) return fail("\"$ref\" must be a string");
    const std::string& path = ref.as_string();
    // A path already seen returns its nonterminal, so a schema that refers to itself gets a
    // recursive rule instead of compiling forever. The lookup uses the exact path string.
    if (auto it = refs_.find(path); it != refs_.end()) return static_cast<Sym>(it->second);
    if (!path.starts_with('#')) return fail(fmt::format("unsupported \"$ref\" \"{}\": only references into this schema", path));
    const JsonValue* target = &root_;
    std::string_view rest = std::string_view(path).substr(1);
    // "#" alone is the root. Each step must land in an object, so a token that indexes an array
    // finds nothing.
    while (!rest.empty()) {
      if (rest[0] != '/') return fail(fmt::format("unsupported \"$ref\" \"{}\"", path));
      rest.remove_prefix(1);
      const size_t slash = rest.find('/');
      const std::string_view raw = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
      // JSON pointer escapes: "~1" is "/", "~0" is "~".
      std::string part;
      for (size_t i = 0; i < raw.size(); ++i) {
        // Example: "a~1b" becomes "a/b", and "~01" becomes "~1" because the index skips the digit
        // it just read.
        if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
          part.push_back(raw[++i] == '1' ? '/' : '~');
        } else {
          part.push_back(raw[i]);
        }
      }
      if (!target->is_object() || !(target = target->as_object().find(part)))
        return fail(fmt::format("\"$ref\" \"{}\" points at nothing", path));
    }
    // The nonterminal is registered before its target is compiled. A reference back to this path
    // met while compiling the target then resolves to it.
    const uint32_t nt = b_.add_nonterminal("ref");
    refs_.emplace(path, nt);
    auto s = schema(*target, depth + 1);
    if (!s) return s;
    if (auto r = b_.add_rule(nt, {*s}); !r) return std::unexpected(r.error());
    return static_cast<Sym>(nt);
  }

  GrammarBuilder& b_;
  const JsonValue& root_;
  std::map<std::string, uint32_t> refs_;
  std::optional<Sym> ws_, char_, string_, number_, integer_, boolean_, null_, any_;
};

}  // namespace

base::Result<Sym> compile_json_schema(GrammarBuilder& builder, const json::JsonValue& schema) {
  // The false schema is refused here with its own message. Nested false schemas instead become
  // rule-less nonterminals.
  if (schema.is_bool() && !schema.as_bool()) return fail("the JSON schema false accepts no value");
  SchemaCompiler c(builder, schema);
  return c.schema(schema, 0);
}

}  // namespace grammar
