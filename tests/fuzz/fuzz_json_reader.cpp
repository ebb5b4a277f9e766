// Fuzz harness of the JSON reader: any input must be read without crashing
// or leaking. A text that parses must write back to a text that parses to
// the same value; skipping must accept exactly what parsing accepts (up to
// the nesting limit, which skipping does not have); typed reading through a
// small record schema must end in a value or an error.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/box.h"
#include "lib/json/reader.h"
#include "lib/json/record_reader.h"
#include "lib/json/writer.h"

namespace fuzz {

enum class Mode { Fast, Slow };
inline constexpr std::string_view kModeNames[] = {"fast", "slow"};

struct Tree;
struct Leaf {
  base::Box<Tree> tree;
  std::optional<Mode> mode;
  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};
struct Tree {
  std::string name;
  std::optional<uint64_t> count;
  std::optional<int32_t> small;
  std::optional<float> ratio;
  std::vector<Leaf> leaves;
  std::map<std::string, std::vector<int64_t>> table;
  std::optional<json::JsonValue> any;
  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const Tree&, const Tree&) = default;
};

}  // namespace fuzz

template <>
struct json::schema::Describe<fuzz::Mode> : PlainEnum<fuzz::Mode, fuzz::kModeNames> {};

namespace fuzz {
using json::schema::field;
using json::schema::Presence;
constexpr std::string_view kCountAliases[] = {"n"};
constexpr json::schema::FieldDesc kLeafFields[] = {
    field<&Leaf::tree>("tree", Presence::Required),
    field<&Leaf::mode>("mode", Presence::Defaulted),
};
const json::schema::RecordDesc Leaf::kSchema{"Leaf", kLeafFields};
constexpr json::schema::FieldDesc kTreeFields[] = {
    field<&Tree::name>("name", Presence::Required),
    field<&Tree::count>("count", Presence::Optional, kCountAliases),
    field<&Tree::small>("small", Presence::Optional),
    field<&Tree::ratio>("ratio", Presence::Optional),
    field<&Tree::leaves>("leaves", Presence::Defaulted),
    field<&Tree::table>("table", Presence::Defaulted),
    field<&Tree::any>("any", Presence::Defaulted),
};
const json::schema::RecordDesc Tree::kSchema{"Tree", kTreeFields};
}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = json::parse(text);
  if (value) {
    const std::string written = json::write(*value);
    auto again = json::parse(written);
    if (!again || !(*again == *value)) std::abort();
    if (json::write(*again) != written) std::abort();
  }

  json::Reader skipper(text);
  auto skipped = skipper.skip_value();
  const bool skip_ok = skipped && skipper.finish();
  if (value && !skip_ok) std::abort();

  auto tree = json::from_text<fuzz::Tree>(text);
  if (tree && !value) std::abort();  // a typed read accepts only well-formed text
  if (!tree && tree.error().message.empty()) std::abort();
  return 0;
}
