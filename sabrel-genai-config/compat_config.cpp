#include "sabrel-genai-config/compat_config.h"

#include "lib/json/buffered.h"
#include "lib/json/record_reader.h"

namespace sabrel::genai {

namespace {

// Objects of a buffered value keep repeated keys; the last one wins here, in
// the place of the first, at every depth.
json::JsonValue last_key_wins(const json::JsonValue& v) {
  // Arrays are rebuilt element by element only so that objects nested inside them are collapsed
  // too.
  if (v.is_array()) {
    json::JsonValue::Array out;
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) out.push_back(last_key_wins(e));
    return out;
  }
  if (v.is_object()) {
    json::JsonObject out;
    out.reserve(v.as_object().size());
    // For {"a": 1, "b": 2, "a": 3} the second "a" overwrites the first in place, giving {"a": 3,
    // "b": 2}; the reserve is sized for the case with no repeats.
    for (const auto& [key, value] : v.as_object()) out.insert_or_assign(key, last_key_wins(value));
    return out;
  }
  // Strings, numbers, booleans and null come back unchanged.
  return v;
}

// Converter for the attrs field: `slot` points at the JsonObject being filled, and a returned
// message reports a failure. Any non-object, such as an array or a string, fails with the
// expectation "a map".
std::optional<std::string> attrs_from_value(const json::JsonValue& v, void* slot) {
  if (!v.is_object()) return json::invalid_type_message(v, "a map");
  *static_cast<json::JsonObject*>(slot) = std::move(last_key_wins(v).as_object());
  return std::nullopt;
}

// An object of free attributes; its expectation is that of any map.
constexpr json::schema::TypeDesc kAttrsType{json::schema::Kind::Untagged, "a map", nullptr, {}, nullptr, nullptr,
                                            nullptr, &attrs_from_value};

using json::schema::field;
using json::schema::field_as;
using json::schema::FieldDesc;
using json::schema::RecordDesc;
// Req fields must be present in the text; Def fields may be absent.
constexpr auto Req = json::schema::Presence::Required;
constexpr auto Def = json::schema::Presence::Defaulted;

constexpr FieldDesc kCompatibilityRopeParametersFields[] = {
    field<&CompatibilityRopeParameters::mrope_section>("mrope_section", Def),
};
constexpr FieldDesc kCompatibilityTextConfigFields[] = {
    field<&CompatibilityTextConfig::rope_parameters>("rope_parameters", Def),
};
constexpr FieldDesc kCompatibilityConfigFields[] = {
    field<&CompatibilityConfig::text_config>("text_config", Def),
};
constexpr FieldDesc kProcessorOperationFields[] = {
    field<&ProcessorOperation::type>("type", Req),
    field_as<&ProcessorOperation::attrs>("attrs", Def, kAttrsType),
};
constexpr FieldDesc kProcessorTransformFields[] = {
    field<&ProcessorTransform::operation>("operation", Req),
};
constexpr FieldDesc kProcessorFields[] = {
    field<&Processor::transforms>("transforms", Req),
};
constexpr FieldDesc kProcessorConfigFields[] = {
    field<&ProcessorConfig::processor>("processor", Req),
};

}  // namespace

const RecordDesc CompatibilityRopeParameters::kSchema{"CompatibilityRopeParameters",
                                                      kCompatibilityRopeParametersFields};
const RecordDesc CompatibilityTextConfig::kSchema{"CompatibilityTextConfig", kCompatibilityTextConfigFields};
const RecordDesc CompatibilityConfig::kSchema{"CompatibilityConfig", kCompatibilityConfigFields};
const RecordDesc ProcessorOperation::kSchema{"ProcessorOperation", kProcessorOperationFields};
const RecordDesc ProcessorTransform::kSchema{"ProcessorTransform", kProcessorTransformFields};
const RecordDesc Processor::kSchema{"Processor", kProcessorFields};
const RecordDesc ProcessorConfig::kSchema{"ProcessorConfig", kProcessorConfigFields};

json::Result<CompatibilityConfig> CompatibilityConfig::deserialize(std::string_view text) {
  return json::from_text<CompatibilityConfig>(text);
}

// Any absent level gives nullptr. The pointer refers into this object, so it is only valid while
// the config lives and is not changed.
const std::vector<uint64_t>* CompatibilityConfig::mrope_section() const {
  if (!text_config || !text_config->rope_parameters || !text_config->rope_parameters->mrope_section) return nullptr;
  return &*text_config->rope_parameters->mrope_section;
}

// Every transform must carry an operation with a type, and the file must have
// processor.transforms.
json::Result<ProcessorConfig> ProcessorConfig::deserialize(std::string_view text) {
  return json::from_text<ProcessorConfig>(text);
}

}  // namespace sabrel::genai
