/*
 * Tests for reading typed records from JSON through static schema tables. The sample namespace
 * declares structs, name lists for enums and a FieldDesc table per record, and json::from_text<T>
 * fills a T from text through T::kSchema. A record may be written as an object keyed by field name
 * or alias, or as an array whose elements follow the table's order. The tests fix which fields may
 * be left out, what null means, the exact error texts and positions, and the nesting limit. Custom
 * types join in through Describe specializations whose callbacks write into a void* slot.
 */
#include "lib/json/record_reader.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/box.h"
#include "lib/json/buffered.h"

// A small schema that exercises every field kind and presence.
namespace sample {

enum class Color { Red, Green, Blue };
// Names are listed in enumerator order, and unknown-variant errors list them in that same order,
// as `red`, `green`, `blue`.
inline constexpr std::string_view kColorNames[] = {"red", "green", "blue"};
enum class Side { Left, Right };
inline constexpr std::string_view kSideNames[] = {"left", "right"};
enum class Solo { Only };
// With a single name the error reads "expected `only`", where two names give "`left` or `right`".
inline constexpr std::string_view kSoloNames[] = {"only"};

// A free text with alternative spellings; anything else is kept as written.
struct Word {
  // other is filled only for Kind::Other. A Yes word leaves it empty, which the defaulted equality
  // depends on.
  enum class Kind { Yes, Other } kind = Kind::Yes;
  std::string other;
  friend bool operator==(const Word&, const Word&) = default;
};

// Untagged: a number or a non-empty text.
struct Dim {
  // dim_from_value sets only one of the two members, fixed for a u32 and symbol for a string, and
  // leaves the other at its default.
  std::optional<uint32_t> fixed;
  std::string symbol;
  friend bool operator==(const Dim&, const Dim&) = default;
};

}  // namespace sample

// Specializing json::schema::Describe is how the reader finds the description of a type; these
// three reuse PlainEnum with the name lists above.
template <>
struct json::schema::Describe<sample::Color> : PlainEnum<sample::Color, sample::kColorNames> {};
template <>
struct json::schema::Describe<sample::Side> : PlainEnum<sample::Side, sample::kSideNames> {};
template <>
struct json::schema::Describe<sample::Solo> : PlainEnum<sample::Solo, sample::kSoloNames> {};

namespace sample {

// Text callback: slot is the Word being filled and the decoded string is moved in. Only the exact
// spellings "yes" and "y" give Yes, so case matters, and "Maybe" is kept as Other with its text.
void word_from_text(void* slot, std::string&& text) {
  auto& w = *static_cast<Word*>(slot);
  if (text == "yes" || text == "y") {
    w.kind = Word::Kind::Yes;
  } else {
    w.kind = Word::Kind::Other;
    w.other = std::move(text);
  }
}

// Untagged callback: v holds the element already read, and the variants are tried in order, u32
// first and then string. Returning nullopt means success, and a returned text becomes the error at
// the element's last character. For example, 1.5 matches neither variant, and "" is a string but
// fails the emptiness rule.
std::optional<std::string> dim_from_value(const json::JsonValue& v, void* slot) {
  auto& d = *static_cast<Dim*>(slot);
  if (auto n = json::u32_from_buffered_value(v)) {
    d.fixed = *n;
    return std::nullopt;
  }
  if (auto s = json::string_from_buffered_value(v)) {
    if (s->empty()) return "dimension names must not be empty";
    d.symbol = std::move(*s);
    return std::nullopt;
  }
  return "data did not match any variant of untagged enum Dim";
}

// Check callback for the key type: nullptr accepts the string, and any other return becomes the
// error message, reported after the value.
const char* nonempty(const void* slot) {
  return static_cast<const std::string*>(slot)->empty() ? "keys must not be empty" : nullptr;
}

}  // namespace sample

// As a Text kind, Word is read as a JSON string before word_from_text sees it, so "word": 5 fails
// with "expected a string".
template <>
struct json::schema::Describe<sample::Word> {
  static constexpr TypeDesc type{Kind::Text, "Word", nullptr, {}, nullptr, nullptr, &sample::word_from_text};
};
// An Untagged kind passes the whole element to dim_from_value as a JsonValue.
template <>
struct json::schema::Describe<sample::Dim> {
  static constexpr TypeDesc type{Kind::Untagged, "Dim", nullptr, {}, nullptr, nullptr, nullptr,
                                 &sample::dim_from_value};
};

namespace sample {

using json::schema::FieldDesc;
using json::schema::Presence;
using json::schema::RecordDesc;
using json::schema::TypeDesc;

// In array form an Inner needs both elements: count is Optional, not Defaulted, so ["x"] is
// rejected as length 1.
struct Inner {
  std::string name;
  std::optional<uint64_t> count;
  static const RecordDesc kSchema;
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Record defaults: everything may be left out, in both forms.
struct Bag {
  std::optional<uint64_t> a;
  std::vector<std::string> b{"default"};
  std::optional<Side> side;
  static const RecordDesc kSchema;
  friend bool operator==(const Bag&, const Bag&) = default;
};

struct Node;
struct Child {
  // Node is still incomplete here, and a member of incomplete type is ill-formed, so it is held in
  // a base::Box and reached with ->.
  base::Box<Node> node;
  std::optional<Solo> solo;
  static const RecordDesc kSchema;
  friend bool operator==(const Child&, const Child&) = default;
};
struct Node {
  std::string name;
  std::vector<Child> children;
  static const RecordDesc kSchema;
  friend bool operator==(const Node&, const Node&) = default;
};

// Member order matches kSampleFields, whose order gives the array positions 0 to 16.
struct Sample {
  std::string title;
  std::optional<bool> flag;
  std::optional<int64_t> delta;
  std::optional<int32_t> small;
  std::optional<float> ratio;
  std::optional<double> precise;
  std::optional<std::vector<int32_t>> layers;
  std::optional<Inner> inner;
  std::optional<Color> color;
  std::optional<json::JsonValue> extra;
  std::optional<Word> word;
  std::optional<std::vector<Dim>> dims;
  std::optional<std::string> key;
  std::optional<uint32_t> width;
  // A Defaulted field keeps its initializer, 4, when absent from an object or cut off the end of
  // an array.
  uint64_t size = 4;
  std::vector<std::string> tags;
  std::map<std::string, Inner> parts;
  static const RecordDesc kSchema;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// The pointer-to-member picks the member each entry fills, and entry order is array order, so
// ["x", 1] gives name "x" and count 1.
constexpr FieldDesc kInnerFields[] = {
    json::schema::field<&Inner::name>("name", Presence::Required),
    json::schema::field<&Inner::count>("count", Presence::Optional),
};
const RecordDesc Inner::kSchema{"Inner", kInnerFields};

constexpr FieldDesc kBagFields[] = {
    json::schema::field<&Bag::a>("a", Presence::Optional),
    json::schema::field<&Bag::b>("b", Presence::Optional),
    json::schema::field<&Bag::side>("side", Presence::Optional),
};
// The trailing true turns on record defaults, so {} and [] leave every field at its initializer, b
// included.
const RecordDesc Bag::kSchema{"Bag", kBagFields, true};

// node is required in both forms, so [] fails at length 0. solo is Defaulted and may be omitted.
constexpr FieldDesc kChildFields[] = {
    json::schema::field<&Child::node>("node", Presence::Required),
    json::schema::field<&Child::solo>("solo", Presence::Defaulted),
};
const RecordDesc Child::kSchema{"Child", kChildFields};

// children is Defaulted, so a leaf such as {"name":"leaf"} needs no children array.
constexpr FieldDesc kNodeFields[] = {
    json::schema::field<&Node::name>("name", Presence::Required),
    json::schema::field<&Node::children>("children", Presence::Defaulted),
};
const RecordDesc Node::kSchema{"Node", kNodeFields};

// A String type with only the check callback set. optional_of wraps it so that field_as can apply
// it to the std::optional<std::string> member key.
constexpr TypeDesc kKey{json::schema::Kind::String, {}, nullptr, {}, nullptr, nullptr, nullptr, nullptr,
                        &nonempty};
constexpr TypeDesc kOptionalKey = json::schema::optional_of<std::string>(kKey);
// Either alias fills title like the main name, but only one of the three may appear: two of them
// is a duplicate, reported under `title`. Key lookup is case-sensitive, so "Title" is an unknown
// key and is skipped.
constexpr std::string_view kTitleAliases[] = {"heading", "name"};

// Optional fields read null as nullopt and may be absent from an object. Defaulted fields may be
// absent but reject null. In array form only the trailing Defaulted run (size, tags, parts) may be
// cut off, so 14 to 17 elements are accepted.
constexpr FieldDesc kSampleFields[] = {
    json::schema::field<&Sample::title>("title", Presence::Required, kTitleAliases),
    json::schema::field<&Sample::flag>("flag", Presence::Optional),
    json::schema::field<&Sample::delta>("delta", Presence::Optional),
    json::schema::field<&Sample::small>("small", Presence::Optional),
    json::schema::field<&Sample::ratio>("ratio", Presence::Optional),
    json::schema::field<&Sample::precise>("precise", Presence::Optional),
    json::schema::field<&Sample::layers>("layers", Presence::Optional),
    json::schema::field<&Sample::inner>("inner", Presence::Optional),
    json::schema::field<&Sample::color>("color", Presence::Optional),
    json::schema::field<&Sample::extra>("extra", Presence::Optional),
    json::schema::field<&Sample::word>("word", Presence::Optional),
    json::schema::field<&Sample::dims>("dims", Presence::Optional),
    json::schema::field_as<&Sample::key>("key", Presence::Optional, kOptionalKey),
    json::schema::field<&Sample::width>("width", Presence::Optional),
    json::schema::field<&Sample::size>("size", Presence::Defaulted),
    json::schema::field<&Sample::tags>("tags", Presence::Defaulted),
    json::schema::field<&Sample::parts>("parts", Presence::Defaulted),
};
const RecordDesc Sample::kSchema{"Sample", kSampleFields};

}  // namespace sample

namespace {

using sample::Sample;

// Gives "read without error" on success, so tables can mix rows that succeed with rows that fail.
template <class T>
std::string error_of(std::string_view text) {
  auto v = json::from_text<T>(text);
  if (v) return "read without error";
  return v.error().to_string();
}

TEST(RecordReader, ObjectFormReadsEveryKind) {
  // The input covers several cases at once. ratio takes the integer 1, and a map value may be a
  // record in either form. The repeated parts key "b" keeps its last value, "third". Unknown keys,
  // including "Title", are skipped whatever their value.
  auto s = json::from_text<Sample>(R"({
    "title": "t", "flag": true, "delta": -5, "small": -2147483648, "ratio": 1, "precise": 0.1,
    "layers": [0, -1, 31, 31], "inner": {"name": "n", "count": 7}, "color": "blue",
    "extra": {"z": [1, null], "a": "b"}, "word": "Maybe", "dims": [3, "batch"], "key": "k",
    "width": 4294967295, "size": 9, "tags": ["x", "y"],
    "parts": {"b": {"name": "second"}, "a": ["first", null], "b": ["third", null]},
    "unknown": [{"deep": [1, 2, {"x": null}]}], "Title": 5
  })");
  ASSERT_TRUE(s) << s.error().to_string();
  Sample expected;
  expected.title = "t";
  expected.flag = true;
  expected.delta = -5;
  expected.small = INT32_MIN;
  expected.ratio = 1.0f;
  expected.precise = 0.1;
  expected.layers = std::vector<int32_t>{0, -1, 31, 31};
  expected.inner = sample::Inner{"n", 7};
  expected.color = sample::Color::Blue;
  // extra keeps the object's own key order, z before a.
  expected.extra = json::JsonObject{{"z", json::JsonValue::Array{1, nullptr}}, {"a", "b"}};
  expected.word = sample::Word{sample::Word::Kind::Other, "Maybe"};
  expected.dims = std::vector<sample::Dim>{{3, ""}, {std::nullopt, "batch"}};
  expected.key = "k";
  expected.width = 4294967295u;
  expected.size = 9;
  expected.tags = {"x", "y"};
  expected.parts = {{"a", {"first", std::nullopt}}, {"b", {"third", std::nullopt}}};
  EXPECT_EQ(*s, expected);
  // The map keeps key order, whatever the text's order.
  EXPECT_EQ(s->parts.begin()->first, "a");
}

TEST(RecordReader, AbsentNullAndDefaultedFields) {
  // "name" is an alias of title, null makes flag nullopt, and "y" gives Word Yes with an empty
  // other.
  auto s = json::from_text<Sample>(R"({"name": "t", "flag": null, "word": "y"})");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->title, "t");  // through an alias
  EXPECT_FALSE(s->flag);
  EXPECT_EQ(s->word, (sample::Word{sample::Word::Kind::Yes, ""}));
  EXPECT_EQ(s->size, 4u);
  EXPECT_TRUE(s->tags.empty());

  // Record defaults: an empty object and an empty array keep every default.
  for (std::string_view text : {"{}", "[]", " [ ] "}) {
    auto bag = json::from_text<sample::Bag>(text);
    ASSERT_TRUE(bag) << text;
    EXPECT_EQ(*bag, sample::Bag{}) << text;
  }
  auto bag = json::from_text<sample::Bag>(R"([5, null])");
  ASSERT_FALSE(bag);  // null for a list that is not optional
  EXPECT_EQ(bag.error().to_string(), "invalid type: null, expected a sequence at line 1 column 8");
  // b is set to an empty list, replacing its default, and side uses the one-key object form of an
  // enum.
  bag = json::from_text<sample::Bag>(R"([5, [], {"left": null}])");
  ASSERT_TRUE(bag) << bag.error().to_string();
  EXPECT_EQ(bag->a, 5u);
  EXPECT_TRUE(bag->b.empty());
  EXPECT_EQ(bag->side, sample::Side::Left);
}

TEST(RecordReader, ArrayFormFollowsDeclarationOrder) {
  // title .. width are positions 0..13; size, tags, parts may be left out.
  const std::string fourteen =
      R"(["t", false, null, null, null, null, null, ["n", null], {"red": null}, 1.5, null, null, null, 0)";
  // Closed after the fourteenth element (width 0), the three Defaulted fields are cut off and size
  // stays 4. Within it, inner is read in array form and color in one-key object form.
  auto s = json::from_text<Sample>(fourteen + "]");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->flag, false);
  EXPECT_EQ(s->inner, (sample::Inner{"n", std::nullopt}));
  EXPECT_EQ(s->color, sample::Color::Red);
  EXPECT_EQ(s->extra, json::JsonValue(1.5));
  EXPECT_EQ(s->width, 0u);
  EXPECT_EQ(s->size, 4u);

  auto all = json::from_text<Sample>(fourteen + R"(, 1, ["a"], {}])");
  ASSERT_TRUE(all) << all.error().to_string();
  EXPECT_EQ(all->size, 1u);
  EXPECT_EQ(all->tags, std::vector<std::string>{"a"});

  // The column of the n-th character after the fourteen elements.
  auto at = [&](size_t n) { return std::to_string(fourteen.size() + n); };
  // Too few elements report the count read, against the full 17, at the closing bracket. An 18th
  // element is trailing characters at its own column: at(14) is the 5 after ", 1, [], {}, ".
  struct Case {
    std::string text, error;
  } cases[] = {
      {"[]", "invalid length 0, expected struct Sample with 17 elements at line 1 column 2"},
      {R"(["t", null])", "invalid length 2, expected struct Sample with 17 elements at line 1 column 11"},
      {fourteen + R"(, 1, [], {}, 5])", "trailing characters at line 1 column " + at(14)},
      {fourteen + R"(, 1, [], {},])", "trailing comma at line 1 column " + at(13)},
      {fourteen + R"(,])", "trailing comma at line 1 column " + at(2)},
      {R"(["t" null])", "expected `,` or `]` at line 1 column 6"},
      {R"(["t", )", "EOF while parsing a value at line 1 column 6"},
      {R"(["t")", "EOF while parsing a list at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Sample>(c.text), c.error) << c.text;

  // A field that is required in the middle is reported at its own position.
  EXPECT_EQ(error_of<sample::Child>("[]"), "invalid length 0, expected struct Child with 2 elements at line 1 column 2");
  // The closing bracket of ["x"] is column 5, where the count stops at 1 of 2.
  EXPECT_EQ(error_of<sample::Inner>(R"(["x"])"),
            "invalid length 1, expected struct Inner with 2 elements at line 1 column 5");
}

TEST(RecordReader, RecordErrorsNameTheMainKeyAtTheirPosition) {
  // Missing fields are reported at the closing brace, and duplicates at the closing quote of the
  // second key, column 22 in the third row. A given null still counts as present. Repeated unknown
  // keys such as "x" are not checked at all.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"{}", "missing field `title` at line 1 column 2"},
      {R"({"flag": true})", "missing field `title` at line 1 column 14"},
      {R"({"title": "a", "title": "b"})", "duplicate field `title` at line 1 column 22"},
      {R"({"heading": "a", "name": "b"})", "duplicate field `title` at line 1 column 23"},
      {R"({"flag": null, "flag": true})", "duplicate field `flag` at line 1 column 21"},
      // The duplicate is found before the colon and the value.
      {R"({"title": "a", "title" 5})", "duplicate field `title` at line 1 column 22"},
      {R"({"title": "a", "x": 1, "x": 2})", "read without error"},
      {R"({"title": "a", "x": [1,]})", "trailing comma at line 1 column 24"},
      {R"({"title": "a", "inner": {}})", "missing field `name` at line 1 column 26"},
      {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {R"("x")", R"(invalid type: string "x", expected struct Sample at line 1 column 3)"},
      {R"({"title": "a"} x)", "trailing characters at line 1 column 16"},
      {R"({"title": "a",})", "trailing comma at line 1 column 15"},
      {R"({"title": "a" "b": 1})", "expected `,` or `}` at line 1 column 15"},
      {R"({"title": "a", 5: 1})", "key must be a string at line 1 column 16"},
      {R"({"title": "a", "b" 1})", "expected `:` at line 1 column 20"},
      {R"({"title": "a")", "EOF while parsing an object at line 1 column 13"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Sample>(c.text), c.error) << c.text;
}

TEST(RecordReader, ValueErrorsNameTheirExpectation) {
  struct Case {
    std::string fields, error;  // placed after "title" in an object
  } cases[] = {
      {R"("flag": 1)", "invalid type: integer `1`, expected a boolean at line 1 column 23"},
      {R"("flag": "true")", "invalid type: string \"true\", expected a boolean at line 1 column 28"},
      {R"("flag": nulL)", "expected ident at line 1 column 26"},
      {R"("size": -1)", "invalid value: integer `-1`, expected usize at line 1 column 24"},
      {R"("size": 2.0)", "invalid type: floating point `2.0`, expected usize at line 1 column 25"},
      {R"("size": 18446744073709551616)",
       "invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 42"},
      {R"("size": null)", "invalid type: null, expected usize at line 1 column 26"},
      {R"("delta": 9223372036854775808)",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 42"},
      {R"("small": 2147483648)", "invalid value: integer `2147483648`, expected i32 at line 1 column 33"},
      {R"("small": -2147483649)", "invalid value: integer `-2147483649`, expected i32 at line 1 column 34"},
      {R"("width": -1)", "invalid value: integer `-1`, expected u32 at line 1 column 25"},
      {R"("width": 4294967296)", "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
      {R"("ratio": "1")", "invalid type: string \"1\", expected f32 at line 1 column 26"},
      {R"("layers": [1, 1.0])", "invalid type: floating point `1.0`, expected i32 at line 1 column 31"},
      {R"("layers": 1)", "invalid type: integer `1`, expected a sequence at line 1 column 25"},
      {R"("tags": null)", "invalid type: null, expected a sequence at line 1 column 26"},
      {R"("tags": [1])", "invalid type: integer `1`, expected a string at line 1 column 24"},
      {R"("parts": [])", "invalid type: sequence, expected a map at line 1 column 23"},
      {R"("inner": true)", "invalid type: boolean `true`, expected struct Inner at line 1 column 27"},
      {R"("word": 5)", "invalid type: integer `5`, expected a string at line 1 column 23"},
      {R"("key": "")", "keys must not be empty at line 1 column 23"},
      {R"("dims": [1.5])", "data did not match any variant of untagged enum Dim at line 1 column 26"},
      {R"("dims": [""])", "dimension names must not be empty at line 1 column 25"},
      {R"("extra": [1,])", "trailing comma at line 1 column 27"},
  };
  // The prefix {"title": "", is 14 characters long, so "flag": 1 puts the 1 at column 23.
  // Out-of-range integers are "invalid value", and wrong kinds are "invalid type".
  // 18446744073709551616 is read as a float first and so fails as a type. A float such as 2.0 is
  // never taken for an integer.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<Sample>(R"({"title": "", )" + c.fields + "}"), c.error) << c.fields;
  }
}

TEST(RecordReader, EnumerationsAsNameOrOneKeyObject) {
  struct Case {
    std::string value, error;
  } cases[] = {
      {R"("green")", ""},
      {R"({"green": null})", ""},
      {R"( { "green" : null } )", ""},
      {R"("Green")", "unknown variant `Green`, expected one of `red`, `green`, `blue` at line 1 column 27"},
      {R"({"Green": null})", "unknown variant `Green`, expected one of `red`, `green`, `blue` at line 1 column 28"},
      {R"({"green": 1})", "invalid type: integer `1`, expected unit at line 1 column 31"},
      {R"({"green": null, "red": null})", "expected value at line 1 column 34"},
      {R"({"green": null)", "EOF while parsing an object at line 1 column 35"},
      {R"({})", "expected value at line 1 column 22"},
      {R"({5: null})", "invalid type: integer `5`, expected variant identifier at line 1 column 22"},
      {R"(5)", "expected value at line 1 column 21"},
      {R"(true)", "expected value at line 1 column 21"},
      {R"([])", "expected value at line 1 column 21"},
  };
  for (const auto& c : cases) {
    // The prefix is 20 characters, so the value starts at column 21: "Green" fails at its closing
    // quote, 27, and 5 at 21. The one-key form needs null as its value, and extra keys, {} and
    // other tokens are all "expected value".
    const std::string text = R"({"title":"","color":)" + c.value + "}";
    auto s = json::from_text<Sample>(text);
    // An empty error string marks a row expected to read Color::Green.
    if (c.error.empty()) {
      ASSERT_TRUE(s) << c.value << ": " << s.error().to_string();
      EXPECT_EQ(s->color, sample::Color::Green);
    } else {
      ASSERT_FALSE(s) << c.value;
      EXPECT_EQ(s.error().to_string(), c.error) << c.value;
    }
  }
  // {"side": "up"} ends the unknown name at its closing quote, column 13.
  EXPECT_EQ(error_of<sample::Bag>(R"({"side": "up"})"),
            "unknown variant `up`, expected `left` or `right` at line 1 column 13");
  EXPECT_EQ(error_of<sample::Child>(R"({"node": ["n"], "solo": "two"})"),
            "unknown variant `two`, expected `only` at line 1 column 29");
}

// nested_nodes(0) is just the leaf, and each level wraps the previous text as the node of a single
// child.
std::string nested_nodes(int depth) {
  // Each level adds three: the node object, its children array, the child object.
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"name":"n","children":[{"node":)";
  text += R"({"name":"leaf"})";
  for (int i = 0; i < depth; ++i) text += "}]}";
  return text;
}

TEST(RecordReader, RecursiveRecordsUpToTheNestingLimit) {
  auto n = json::from_text<sample::Node>(nested_nodes(2));
  ASSERT_TRUE(n) << n.error().to_string();
  ASSERT_EQ(n->children.size(), 1u);
  EXPECT_EQ(n->children[0].node->children[0].node->name, "leaf");

  // 42 levels of three plus the leaf make 127 objects and arrays.
  EXPECT_TRUE(json::from_text<sample::Node>(nested_nodes(42)));
  // 43 levels give 43 * 3 + 1 = 130 objects and arrays, over the limit. Only the message is
  // compared, not the column.
  auto deep = json::from_text<sample::Node>(nested_nodes(43));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");

  // Values kept whole count too: the record plus 126 arrays make 127 levels.
  std::string lists = R"({"title":"","extra":)" + std::string(126, '[') + std::string(126, ']') + "}";
  // 127 brackets plus the record make 128 levels. The 127th bracket sits at column 20 + 127 = 147.
  EXPECT_TRUE(json::from_text<Sample>(lists));
  lists = R"({"title":"","extra":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(error_of<Sample>(lists), "recursion limit exceeded at line 1 column 147");
  // Values of skipped keys do not count and may nest deeper.
  std::string skipped = R"({"title":"","skipped":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  // 5000 levels under an unknown key still read, because that value is skipped.
  EXPECT_TRUE(json::from_text<Sample>(skipped));
}

TEST(RecordReader, TablesAnswerKeyLookupsAndTexts) {
  const auto& schema = Sample::kSchema;
  // field_from_str maps the main name and both aliases to index 0, returns -1 for an unknown or
  // differently cased key, and gives parts index 16.
  EXPECT_EQ(schema.field_from_str("title"), 0);
  EXPECT_EQ(schema.field_from_str("heading"), 0);
  EXPECT_EQ(schema.field_from_str("name"), 0);
  EXPECT_EQ(schema.field_from_str("Title"), -1);
  EXPECT_EQ(schema.field_from_str("parts"), 16);
  EXPECT_EQ(schema.expecting(), "struct Sample");
  EXPECT_EQ(sample::Inner::kSchema.array_form_text(), "struct Inner with 2 elements");
  constexpr json::schema::FieldDesc one[] = {
      json::schema::field<&sample::Inner::name>("name", json::schema::Presence::Required)};
  // With one field the text uses the singular "element".
  EXPECT_EQ((json::schema::RecordDesc{"One", one}.array_form_text()), "struct One with 1 element");
  // Checks that each table shown has at most 64 fields.
  for (const auto* rd : {&Sample::kSchema, &sample::Inner::kSchema, &sample::Bag::kSchema, &sample::Node::kSchema})
    EXPECT_LE(rd->fields.size(), 64u) << rd->name;
}

TEST(RecordReader, OptionalEntryPointsTakeNullAsAbsent) {
  json::Reader r(" null ");
  // deserialize_optional reads null, with surrounding spaces, as an empty optional and anything
  // else as the record, here in array form.
  auto none = json::deserialize_optional<sample::Inner>(r);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  json::Reader r2(R"(["x", 1])");
  auto some = json::deserialize_optional<sample::Inner>(r2);
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, (sample::Inner{"x", 1}));
  json::Reader r3("nil");
  auto bad = json::deserialize_optional<sample::Inner>(r3);
  ASSERT_FALSE(bad);
  // "nil" fails at its second character, where it stops matching null.
  EXPECT_EQ(bad.error().to_string(), "expected ident at line 1 column 2");
}

}  // namespace
