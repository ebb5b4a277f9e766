// The YAML driver of the descriptor tables, on small records of its own.
#include "inference-metadata/yaml/reader.h"

#include "lib/base/display.h"
#include "lib/json/writer.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using json::schema::field;
using json::schema::FieldDesc;
using json::schema::Presence;
using json::schema::RecordDesc;

// The names are listed in the same order as the enumerators. Matching is exact, so "Owned" is
// refused.
enum class Own { Owned, Shared };
constexpr std::string_view kOwnNames[] = {"owned", "shared"};

// A nested record with one required field and one optional field, used inside Values and Strict.
struct Leaf {
  std::string name;
  std::optional<uint64_t> count;
  static const RecordDesc kSchema;
};

}  // namespace

// Registers Own as a plain enum with kOwnNames; errors list those names as `owned` or `shared`.
template <>
struct json::schema::Describe<Own> : json::schema::PlainEnum<Own, kOwnNames> {};

namespace {

// Each descriptor ties a member pointer to its key and its presence rule.
constexpr FieldDesc kLeafFields[] = {
    field<&Leaf::name>("name", Presence::Required),
    field<&Leaf::count>("count", Presence::Optional),
};
const RecordDesc Leaf::kSchema{"Leaf", kLeafFields};

// One field of each kind, none required.
struct Values {
  std::optional<std::string> s;
  std::optional<bool> b;
  std::optional<uint64_t> u;
  std::optional<int64_t> i;
  std::optional<float> f32;
  std::optional<double> f64;
  std::optional<json::JsonValue> any;
  std::optional<std::vector<int32_t>> i32s;
  // A Defaulted, non-optional list: an empty value leaves it empty, but `~` is refused as a unit
  // value.
  std::vector<std::string> strs;
  std::optional<Own> own;
  // A Defaulted string: "text:" keeps the default, while "text: null" reads the word "null".
  std::string text;
  // show treats 4 as unset, so "count: 4" would print as "{}".
  uint64_t count = 4;
  std::optional<Leaf> leaf;
  std::vector<Leaf> leaves;
  std::map<std::string, Leaf> by_name;
  static const RecordDesc kSchema;
};

constexpr FieldDesc kValuesFields[] = {
    field<&Values::s>("s", Presence::Optional),
    field<&Values::b>("b", Presence::Optional),
    field<&Values::u>("u", Presence::Optional),
    field<&Values::i>("i", Presence::Optional),
    field<&Values::f32>("f32", Presence::Optional),
    field<&Values::f64>("f64", Presence::Optional),
    field<&Values::any>("any", Presence::Optional),
    field<&Values::i32s>("i32s", Presence::Optional),
    field<&Values::strs>("strs", Presence::Defaulted),
    field<&Values::own>("own", Presence::Optional),
    field<&Values::text>("text", Presence::Defaulted),
    field<&Values::count>("count", Presence::Defaulted),
    field<&Values::leaf>("leaf", Presence::Optional),
    field<&Values::leaves>("leaves", Presence::Defaulted),
    field<&Values::by_name>("by_name", Presence::Defaulted),
};
const RecordDesc Values::kSchema{"Values", kValuesFields};

// Required fields, one with a second key.
struct Strict {
  std::string kind;
  Leaf leaf;
  static const RecordDesc kSchema;
};
// A second key for `kind`. Giving both keys, in either order, is a duplicate-field error.
constexpr std::string_view kKindAliases[] = {"method"};
constexpr FieldDesc kStrictFields[] = {
    field<&Strict::kind>("kind", Presence::Required, kKindAliases),
    field<&Strict::leaf>("leaf", Presence::Required),
};
const RecordDesc Strict::kSchema{"Strict", kStrictFields};

// Renders as "{name}", or as "{name count}" when count is set.
std::string show(const Leaf& l) {
  std::string out = "{" + l.name;
  if (l.count) out += fmt::format(" {}", *l.count);
  return out + "}";
}

// The fields that differ from a default-constructed record.
std::string show(const Values& v) {
  // Each set field adds one "key=value" part. List and map entries add one part each, in stored
  // order, which for std::map is key order.
  std::vector<std::string> parts;
  if (v.s) parts.push_back("s=" + base::quoted(*v.s));
  if (v.b) parts.push_back(fmt::format("b={}", *v.b));
  if (v.u) parts.push_back(fmt::format("u={}", *v.u));
  if (v.i) parts.push_back(fmt::format("i={}", *v.i));
  if (v.f32) parts.push_back("f32=" + base::float_debug(*v.f32));
  if (v.f64) parts.push_back("f64=" + base::float_debug(*v.f64));
  if (v.any) parts.push_back("any=" + json::write(*v.any));
  if (v.i32s) parts.push_back("i32s=" + base::int_list(*v.i32s));
  if (!v.strs.empty()) parts.push_back("strs=" + base::quoted_list(v.strs));
  if (v.own) parts.push_back(*v.own == Own::Owned ? "own=owned" : "own=shared");
  if (!v.text.empty()) parts.push_back("text=" + base::quoted(v.text));
  if (v.count != 4) parts.push_back(fmt::format("count={}", v.count));
  if (v.leaf) parts.push_back("leaf=" + show(*v.leaf));
  for (const auto& l : v.leaves) parts.push_back("leaves+" + show(l));
  for (const auto& [k, l] : v.by_name) parts.push_back("by_name[" + k + "]=" + show(l));
  // A record with nothing set prints "{}", the same as an empty or null document.
  return parts.empty() ? "{}" : base::join(parts, " ");
}

// Renders either the error, prefixed with "error: ", or the record through show, so each case
// compares one string.
template <class T>
std::string read(std::string_view text) {
  auto r = sabrel::metadata::from_yaml_text<T>(text);
  if (!r) return "error: " + r.error().to_string();
  return show(*r);
}

// The show(*r) call in read depends on T, so this later overload is still found at instantiation
// through argument-dependent lookup.
std::string show(const Strict& s) { return "kind=" + s.kind + " leaf=" + show(s.leaf); }

struct Case {
  std::string text;
  std::string expected;
};

// Reads each case as Values and prints the source text when the result differs.
void check(std::span<const Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(read<Values>(c.text), c.expected) << c.text;
}

// Checks YAML number and boolean spellings against typed fields.
TEST(YamlScalars, NumbersAndBooleansFollowYamlSpellings) {
  // Only lowercase 0x, 0o and 0b prefixes read as integers. Underscores, a leading zero or 0X
  // leave a string, which an unsigned field refuses. A float field still reads 007 as 7. A sign
  // makes the value signed, so even -0 is refused for usize. !!str 5 still fills an unsigned
  // field. The column points at the value's first character: "u: " puts it at 4.
  const Case cases[] = {
      {"u: 0x1F", "u=31"},
      {"u: +0x1F", "u=31"},
      {"u: 0o17", "u=15"},
      {"u: 0b101", "u=5"},
      {"u: 0", "u=0"},
      {"u: 0X1F", "error: u: invalid type: string \"0X1F\", expected usize at line 1 column 4"},
      {"u: 1_000", "error: u: invalid type: string \"1_000\", expected usize at line 1 column 4"},
      {"u: 007", "error: u: invalid type: string \"007\", expected usize at line 1 column 4"},
      {"f64: 007", "f64=7.0"},
      {"u: -0x1F", "error: u: invalid type: integer `-31`, expected usize at line 1 column 4"},
      {"u: -0", "error: u: invalid type: integer `0`, expected usize at line 1 column 4"},
      {"u: 2.5", "error: u: invalid type: floating point `2.5`, expected usize at line 1 column 4"},
      {"u: 18446744073709551616",
       "error: u: invalid type: integer `18446744073709551616` as u128, expected usize at line 1 column 4"},
      {"i: -0x1F", "i=-31"},
      {"i: -0x8000000000000000", "i=-9223372036854775808"},
      {"i: 9223372036854775808", "error: i: invalid type: integer `9223372036854775808`, expected i64 at line 1 column 4"},
      {"u: \"5\"", "error: u: invalid type: string \"5\", expected usize at line 1 column 4"},
      {"u: !!int \"5\"", "error: u: invalid type: integer `5`, expected usize at line 1 column 4"},
      {"u: !!str 5", "u=5"},
      {"u: !!int abc", "error: u: invalid value: string \"abc\", expected an integer at line 1 column 4"},
      {"u: !!int |-\n  42\n", "u=42"},
      {"u: !!int |\n  42\n", "error: u: invalid value: string \"42\\n\", expected an integer at line 1 column 4"},
      {"u: |-\n  42\n", "error: u: invalid type: string \"42\", expected usize at line 1 column 4"},
      {"u: ~", "{}"},
      {"b: TRUE", "b=true"},
      {"b: False", "b=false"},
      {"b: yes", "error: b: invalid type: string \"yes\", expected a boolean at line 1 column 4"},
      {"b: 1", "error: b: invalid type: integer `1`, expected a boolean at line 1 column 4"},
      {"f64: .inf", "f64=inf"},
      {"f64: -.Inf", "f64=-inf"},
      {"f64: .5", "f64=0.5"},
      {"f64: inf", "error: f64: invalid type: string \"inf\", expected f64 at line 1 column 6"},
      {"f64: 1e400", "error: f64: invalid type: string \"1e400\", expected f64 at line 1 column 6"},
      {"f32: 1e39", "f32=inf"},
      {"f32: 0.1", "f32=0.1"},
      {"f32: hot", "error: f32: invalid type: string \"hot\", expected f32 at line 1 column 6"},
      {"i32s: [1, -2147483648, 0x10]", "i32s=[1, -2147483648, 16]"},
      {"i32s: [1, 2147483648]",
       "error: i32s[1]: invalid value: integer `2147483648`, expected i32 at line 1 column 11"},
      {"i32s: [1, x]", "error: i32s[1]: invalid type: string \"x\", expected i32 at line 1 column 11"},
  };
  check(cases);
}

TEST(YamlScalars, NullFormsOfOptionalAndRequiredValues) {
  // Only empty, ~, null, Null and NULL are null. The defaulted string reads "null" as text. The
  // defaulted non-optional count refuses an empty or `~` value as a unit value.
  const Case cases[] = {
      {"s:", "{}"},
      {"s: ~", "{}"},
      {"s: null", "{}"},
      {"s: Null", "{}"},
      {"s: NULL", "{}"},
      {"s: nULL", "s=\"nULL\""},
      {"s: \"\"", "s=\"\""},
      {"s: '~'", "s=\"~\""},
      {"s: !!null ~", "{}"},
      {"s: !!str", "s=\"\""},
      {"s: 12", "s=\"12\""},
      {"s: true", "s=\"true\""},
      {"s: [a]", "error: s: invalid type: sequence, expected a string at line 1 column 4"},
      // The null tag on a text that is no null word is refused by the
      // optional reader, which has no position of its own: the enclosing
      // record's mapping gives it one.
      {"u: 1\nleaf:\n  name: x\n  count: !!null\n",
       "error: leaf: invalid value: string \"\", expected null at line 3 column 3"},
      {"text:", "{}"},
      {"text: null", "text=\"null\""},
      {"text: 123", "text=\"123\""},
      {"count:", "error: count: invalid type: unit value, expected usize at line 1 column 7"},
      {"count: ~", "error: count: invalid type: unit value, expected usize at line 1 column 8"},
      {"count: 0", "count=0"},
  };
  check(cases);
}

// Checks how lists, maps and generic values are read.
TEST(YamlCollections, ListsMapsAndGenericValues) {
  // A repeated map key keeps its last value, and by_name prints in key order. In a generic value,
  // 012 stays a string and .nan becomes null. `<<` is an ordinary key, so nothing is merged.
  const Case cases[] = {
      {"strs:", "{}"},
      {"strs: []", "{}"},
      {"strs: !!seq", "{}"},
      {"strs: [b, a, b]", "strs=[\"b\", \"a\", \"b\"]"},
      {"strs: ~", "error: strs: invalid type: unit value, expected a sequence at line 1 column 7"},
      {"strs: abc", "error: strs: invalid type: string \"abc\", expected a sequence at line 1 column 7"},
      {"strs: ''", "error: strs: invalid type: string \"\", expected a sequence at line 1 column 7"},
      {"strs: {}", "error: strs: invalid type: map, expected a sequence at line 1 column 7"},
      {"strs: [[a]]", "error: strs[0]: invalid type: sequence, expected a string at line 1 column 8"},
      {"by_name: {b: {name: 2}, a: {name: 1}, b: {name: 3, count: 0x3}}",
       "by_name[a]={1} by_name[b]={3 3}"},
      {"by_name:", "{}"},
      {"by_name: ~", "error: by_name: invalid type: unit value, expected a map at line 1 column 10"},
      {"by_name: {[k]: {name: 1}}", "error: by_name: invalid type: sequence, expected a string at line 1 column 11"},
      {"by_name: {x: }", "error: by_name.x: missing field `name` at line 1 column 14"},
      {"leaves:\n  - name: a\n  -\n  - name: c\n", "error: leaves[1]: missing field `name` at line 3 column 4"},
      {"any: 12", "any=12"},
      {"any: 012", "any=\"012\""},
      {"any: -7", "any=-7"},
      {"any: .nan", "any=null"},
      {"any: 2.0", "any=2.0"},
      {"any: {a: 1, b: [true, '~', 1.5, x, ''], a: 2}", "any={\"a\":2,\"b\":[true,\"~\",1.5,\"x\",\"\"]}"},
      {"any: !!int abc", "error: any: invalid value: string \"abc\", expected an integer at line 1 column 6"},
      {"any: !!float '1.5'", "any=1.5"},
      {"any: !!str 12", "any=\"12\""},
      {"any: !x 5", "error: any: invalid type: enum, expected any valid JSON value at line 1 column 6"},
      {"any: [!x []]", "error: any[0]: invalid type: enum, expected any valid JSON value at line 1 column 7"},
      {"any: 18446744073709551616", "error: any: JSON number out of range at line 1 column 6"},
      {"any: 340282366920938463463374607431768211456", "any=3.402823669209385e38"},
      {"any: {[k]: 1}", "error: any: invalid type: sequence, expected a string key at line 1 column 7"},
      {"any: {a: 1, [k]: 1}", "error: any: invalid type: sequence, expected a string at line 1 column 13"},
      {"any: {<<: {a: 1}}", "any={\"<<\":{\"a\":1}}"},
      {"any: ~", "{}"},
  };
  check(cases);
}

// Checks that a repeated key in a large generic object keeps its first place.
TEST(YamlCollections, RepeatedKeysOfLargeObjectsKeepTheirPlace) {
  std::string text = "any: {";
  std::string expected = "any={";
  for (int i = 0; i < 20; ++i) {
    text += fmt::format("k{}: {}, ", i, i);
    // A repeated key takes its later value but keeps its first place: k3 becomes 30 and k17
    // becomes 170, each at its original index among the 20 keys.
    expected += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i == 3 ? 30 : i == 17 ? 170 : i);
  }
  text += "k17: 170, k3: 30}";
  EXPECT_EQ(read<Values>(text), expected + "}");
}

TEST(YamlEnums, NamesAndLocalTags) {
  // A name may be plain, quoted or tagged !!str. A local tag such as !shared selects a variant
  // when its content is empty, ~ or a null word; any other content is refused. A block scalar
  // keeps its newline, so "owned\n" matches no name. Aliases resolve to the anchored node.
  const Case cases[] = {
      {"own: owned", "own=owned"},
      {"own: 'owned'", "own=owned"},
      {"own: \"owned\"", "own=owned"},
      {"own: !!str owned", "own=owned"},
      {"own: !shared", "own=shared"},
      {"own: !shared ~", "own=shared"},
      {"own: !shared NULL", "own=shared"},
      {"own:", "{}"},
      {"own: ~", "{}"},
      {"own: Owned", "error: own: unknown variant `Owned`, expected `owned` or `shared` at line 1 column 6"},
      {"own: \"null\"", "error: own: unknown variant `null`, expected `owned` or `shared` at line 1 column 6"},
      {"own: |\n  owned\n", "error: own: unknown variant `owned\n`, expected `owned` or `shared` at line 1 column 6"},
      {"own: !shared x", "error: own: invalid value: string \"x\", expected null at line 1 column 6"},
      {"own: !shared ''", "error: own: invalid value: string \"\", expected null at line 1 column 6"},
      {"own: !shared {}", "error: own: invalid type: map, expected unit at line 1 column 6"},
      {"own: !shared []", "error: own: invalid type: sequence, expected unit at line 1 column 6"},
      {"own: !Shared", "error: own: unknown variant `Shared`, expected `owned` or `shared` at line 1 column 6"},
      {"own: ! x", "error: own: unknown variant `!`, expected `owned` or `shared` at line 1 column 6"},
      {"own: {shared: ~}", "error: own: invalid type: map, expected a YAML tag starting with '!' at line 1 column 6"},
      {"own: [shared]", "error: own: invalid type: sequence, expected a YAML tag starting with '!' at line 1 column 6"},
      {"x: &o owned\nown: *o", "own=owned"},
      {"x: &e !shared\nown: *e", "own=shared"},
  };
  check(cases);
}

TEST(YamlRecords, NodeFormsKeysAndPositions) {
  // An empty document, or one holding only a comment or a marker, gives a default record. A tag on
  // the root mapping is ignored. Unknown keys, even repeated ones or "U" beside "u", are skipped.
  // A second document is refused, but an error inside the first document is reported before that.
  const Case cases[] = {
      {"", "{}"},
      {"# nothing\n", "{}"},
      {"---\n", "{}"},
      {"!tagged {u: 1}", "u=1"},
      {"~", "error: invalid type: unit value, expected struct Values"},
      {"- u", "error: invalid type: sequence, expected struct Values"},
      {"''", "error: invalid type: string \"\", expected struct Values"},
      {"u: 1\nu: 2", "error: duplicate field `u`"},
      {"# comment\nu: ~\nu: 2", "error: duplicate field `u` at line 2 column 1"},
      {"u: 1\nname: x\nname: y\nU: z", "u=1"},
      {"\"u\": 1\n'count': 2", "u=1 count=2"},
      {"leaf: [1]", "error: leaf: invalid type: sequence, expected struct Leaf at line 1 column 7"},
      {"leaf:", "{}"},
      {"leaf: !x", "error: leaf: missing field `name` at line 1 column 7"},
      {"leaf: ''", "error: leaf: invalid type: string \"\", expected struct Leaf at line 1 column 7"},
      {"leaf: 5", "error: leaf: invalid type: integer `5`, expected struct Leaf at line 1 column 7"},
      {"leaf:\n  count: 1\n", "error: leaf: missing field `name` at line 2 column 3"},
      {"leaf:\n  name: a\n  count: 1\n  count: 2\n", "error: leaf: duplicate field `count` at line 2 column 3"},
      // A repeated key is refused before its value is read.
      {"leaf:\n  name: a\n  name: [\n", "error: leaf: duplicate field `name` at line 2 column 3"},
      {"leaf: {name: a, ? [k] : 1}", "error: leaf: invalid type: sequence, expected field identifier at line 1 column 19"},
      // A key that is an alias reads as its scalar; its value's path is "?".
      {"x: &k count\nleaf: {name: a, *k : 5}", "leaf={a 5}"},
      {"x: &k count\nleaf: {name: a, *k : bad}",
       "error: leaf.?: invalid type: string \"bad\", expected usize at line 2 column 22"},
      // A merge key is an ordinary key: nothing is merged.
      {"d: &d {count: 5}\nleaf: {name: a, <<: *d}", "leaf={a}"},
      // An error through an alias has the alias's path and the anchored node's position.
      {"x: &bad {name: [1]}\nleaf: *bad", "error: leaf.name: invalid type: sequence, expected a string at line 1 column 16"},
      {"x: &ok {name: n}\nleaves: [*ok, *ok]\nleaf: *ok", "leaf={n} leaves+{n} leaves+{n}"},
      {"x: *nope\n", "error: unknown anchor at line 1 column 4"},
      {"x: *later\ny: &later 1\n", "error: unknown anchor at line 1 column 4"},
      {"u: 1\nleaf: {name: a\n",
       "error: did not find expected ',' or '}' at line 3 column 1, while parsing a flow mapping at line 2 column 7"},
      {"u: 1\n---\nu: 2\n", "error: deserializing from YAML containing more than one document is not supported"},
      {"u: 1\n--- \n", "error: deserializing from YAML containing more than one document is not supported"},
      {"u: x\n---\nu: 2\n", "error: u: invalid type: string \"x\", expected usize at line 1 column 4"},
  };
  check(cases);
}

TEST(YamlRecords, RequiredFieldsAndSecondKeys) {
  // Either key fills `kind`. An empty `kind` value reads as an empty string, and `name: ~` reads
  // as the text "~".
  const Case cases[] = {
      {"kind: a\nleaf: {name: b}", "kind=a leaf={b}"},
      {"method: a\nleaf: {name: b}", "kind=a leaf={b}"},
      {"kind: a\nmethod: b", "error: duplicate field `kind`"},
      {"method: a\nkind: b", "error: duplicate field `kind`"},
      {"kind: a", "error: missing field `leaf`"},
      {"leaf: {name: b}", "error: missing field `kind`"},
      {"kind:\nleaf: {name: ~}", "kind= leaf={~}"},
      {"kind: a\nleaf:", "error: leaf: missing field `name` at line 2 column 6"},
      {"kind: a\nleaf: ~", "error: leaf: invalid type: unit value, expected struct Leaf at line 2 column 7"},
      {"", "error: missing field `kind`"},
  };
  // Reads as Strict, which needs its own loop because check reads only Values.
  for (const auto& c : cases) EXPECT_EQ(read<Strict>(c.text), c.expected) << c.text;
}

// Builds `levels` opening brackets followed by as many closing ones.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(YamlLimits, NestingIsLimitedWhereValuesAreRead) {
  // The root mapping is the first of 128 levels.
  EXPECT_EQ(read<Values>("any: " + nested(127)).substr(0, 6), "any=[[");
  // The root mapping is level 1, so the 128th bracket is level 129. "any: " is 5 characters, so
  // that bracket sits at column 5 + 128 = 133.
  EXPECT_EQ(read<Values>("any: " + nested(128)), "error: recursion limit exceeded at line 1 column 133");
  // Loading refuses nesting past the limit even in a value nobody reads.
  EXPECT_EQ(read<Values>("unknown: " + nested(127) + "\nu: 1"), "u=1");
  // "unknown: " is 9 characters, so the 128th bracket sits at column 137. This refusal comes at
  // load time, even for a key no field reads.
  EXPECT_EQ(read<Values>("unknown: " + nested(1000) + "\nu: 1"), "error: recursion limit exceeded at line 1 column 137");
  // An alias inside its own anchored node expands without end and stops at the limit. Only the
  // prefix of the message is compared.
  EXPECT_EQ(read<Values>("any: &r [*r]").substr(0, 31), "error: recursion limit exceeded");
}

}  // namespace
