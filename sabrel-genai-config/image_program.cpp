/*
 * Converts a processor's ordered transform list into the runtime's image program, the object
 * {"image": {"transforms": [...], "outputs": [...]}}. synthesize_image_program walks the
 * transforms in order, folding each decode step into a single decode_rgb. Every other operation
 * goes to convert, which checks its attributes, emits the matching op and marks it in a shared
 * `recorded` array. After the walk, all five ops must be marked and the vision inputs must declare
 * pixel and grid names. Each failure is returned as text naming what is missing or invalid.
 */
#include "sabrel-genai-config/image_program.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "lib/base/display.h"
#include "sabrel-genai-config/synthesis.h"

namespace sabrel::genai {

namespace {

using json::JsonObject;
using json::JsonValue;

// Returns an unexpected string, which converts into any expected whose error type is std::string.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string attr_text(std::string_view op, std::string_view key) {
  // For example, ("Resize", "width") gives "processor Resize.attrs.width", the detail that names
  // the bad attribute.
  return fmt::format("processor {}.attrs.{}", op, key);
}

// The attribute when it is a non-negative JSON integer (never a float,
// negative number, text or boolean).
std::optional<uint64_t> unsigned_attr(const JsonObject& attrs, std::string_view key) {
  const JsonValue* v = attrs.find(key);
  // An absent key gives none, and so does any value the reader does not hold as unsigned, such as
  // -1 or a text.
  if (!v || !v->is_number() || !v->as_number().is_u64()) return std::nullopt;
  return v->as_number().u64();
}

// Resize `width` and `height`: 1 to 4294967295.
std::expected<uint64_t, std::string> resize_side(const JsonObject& attrs, std::string_view key) {
  const std::optional<uint64_t> v = unsigned_attr(attrs, key);
  // Absent and 0 fail alike. A value of 4294967296 passes this test but fails the next with the
  // "fits in u32" suffix.
  if (!v || *v == 0) return fail(attr_text("Resize", key));
  if (*v > std::numeric_limits<uint32_t>::max()) return fail(attr_text("Resize", key) + " fits in u32");
  return *v;
}

// The stretch resize has no "smart" variant: only the numeric flag 0 passes.
std::expected<void, std::string> check_smart_resize(const JsonObject& attrs) {
  const std::optional<uint64_t> v = unsigned_attr(attrs, "smart_resize");
  // Flag 1 is refused with a fixed explanation.
  if (v == 1u) {
    return fail(
        "processor Resize.attrs.smart_resize=false; smart resize is not representable by the runtime's "
        "stretch/crop/pad resize modes");
  }
  // An absent key is none, which compares unequal to 0 and so fails here too, as do 2 and higher.
  if (v != 0u) return fail(attr_text("Resize", "smart_resize") + " must be the numeric flag 0 or 1");
  return {};
}

// Normalize `mean` or `std`: an array of numbers (possibly empty), each
// narrowed to a 32-bit float and written as that float's exact value.
std::expected<JsonValue::Array, std::string> channel_values(const JsonObject& attrs, std::string_view key) {
  const JsonValue* v = attrs.find(key);
  if (!v || !v->is_array()) return fail(attr_text("Normalize", key));
  JsonValue::Array out;
  out.reserve(v->as_array().size());
  for (const JsonValue& e : v->as_array()) {
    // A single non-number element fails the whole array.
    if (!e.is_number()) return fail(attr_text("Normalize", key));
    out.push_back(float_json_value(static_cast<float>(e.as_number().as_f64())));
  }
  return out;
}

// PatchImage `patch_size`, `temporal_patch_size`, `merge_size`: non-zero.
std::expected<uint64_t, std::string> patch_attr(const JsonObject& attrs, std::string_view key) {
  const std::optional<uint64_t> v = unsigned_attr(attrs, key);
  if (!v || *v == 0) return fail(attr_text("PatchImage", key));
  return *v;
}

std::string option_text(std::optional<uint64_t> v) {
  // The optional value is rendered in the base library's debug form, for the mismatch messages
  // below.
  return base::option_debug(v, [](uint64_t n) { return std::to_string(n); });
}

JsonObject op_value(std::string_view op) {
  // "op" is pushed first, so it leads every op object and later keys follow it.
  JsonObject t;
  t.push_back_new("op", op);
  return t;
}

// The program ops every converted processor must produce, in this order.
enum Op : uint8_t { DecodeRgb, Resize, Rescale, Normalize, Patchify, kOpCount };
// Indexed by Op; these texts are the op names written into the program and into the missing-op
// messages.
constexpr std::array<std::string_view, kOpCount> kOpNames = {"decode_rgb", "resize", "rescale", "normalize",
                                                             "patchify"};

std::expected<JsonObject, std::string> convert(const ProcessorOperation& operation, const GenAiVision& vision,
                                               std::array<bool, kOpCount>& recorded) {
  const JsonObject& attrs = operation.attrs;
  const std::string& type = operation.type;
  // Each branch checks all of its attributes before marking its op as recorded, so a failed
  // operation never counts as present.
  if (type == "Resize") {
    auto width = resize_side(attrs, "width");
    if (!width) return fail(std::move(width.error()));
    auto height = resize_side(attrs, "height");
    if (!height) return fail(std::move(height.error()));
    if (auto ok = check_smart_resize(attrs); !ok) return fail(std::move(ok.error()));
    JsonObject size;
    size.push_back_new("width", *width);
    size.push_back_new("height", *height);
    JsonObject t = op_value("resize");
    t.push_back_new("size", std::move(size));
    t.push_back_new("mode", "stretch");
    recorded[Resize] = true;
    return t;
  }
  if (type == "Rescale") {
    const JsonValue* factor = attrs.find("rescale_factor");
    // Any JSON number is accepted here, including 0 and negative values, and it is written as a
    // 64-bit float.
    if (!factor || !factor->is_number()) return fail("processor Rescale.attrs.rescale_factor");
    JsonObject t = op_value("rescale");
    t.push_back_new("scale", factor->as_number().as_f64());
    recorded[Rescale] = true;
    return t;
  }
  if (type == "Normalize") {
    auto mean = channel_values(attrs, "mean");
    if (!mean) return fail(std::move(mean.error()));
    auto std_dev = channel_values(attrs, "std");
    if (!std_dev) return fail(std::move(std_dev.error()));
    JsonObject t = op_value("normalize");
    t.push_back_new("mean", std::move(*mean));
    t.push_back_new("std", std::move(*std_dev));
    recorded[Normalize] = true;
    return t;
  }
  if (type == "PatchImage") {
    auto patch = patch_attr(attrs, "patch_size");
    if (!patch) return fail(std::move(patch.error()));
    auto temporal = patch_attr(attrs, "temporal_patch_size");
    if (!temporal) return fail(std::move(temporal.error()));
    auto merge = patch_attr(attrs, "merge_size");
    if (!merge) return fail(std::move(merge.error()));
    // The comparison is between an optional and a value, so an absent model.vision.patch_size
    // never matches and fails with its debug text shown.
    if (vision.patch_size != *patch) {
      return fail(fmt::format("processor PatchImage patch_size ({}) must match model.vision.patch_size ({})", *patch,
                              option_text(vision.patch_size)));
    }
    if (vision.spatial_merge_size != *merge) {
      return fail(fmt::format("processor PatchImage merge_size ({}) must match model.vision.spatial_merge_size ({})",
                              *merge, option_text(vision.spatial_merge_size)));
    }
    JsonObject t = op_value("patchify");
    t.push_back_new("patch_size", *patch);
    t.push_back_new("temporal_patch_size", *temporal);
    t.push_back_new("merge_size", *merge);
    // Channel order and flattening are fixed values, not taken from the processor attributes.
    t.push_back_new("channel_order", "channels_first");
    t.push_back_new("flatten", true);
    recorded[Patchify] = true;
    return t;
  }
  // An unknown operation type fails the whole program rather than being skipped.
  return fail(fmt::format("processor operation '{}' has no typed compatibility mapping", type));
}

JsonObject output_value(const std::string& name, std::string_view content, const std::string& dtype) {
  JsonObject o;
  o.reserve(3);
  o.push_back_new("name", name);
  o.push_back_new("content", content);
  o.push_back_new("dtype", dtype);
  return o;
}

}  // namespace

std::expected<JsonObject, std::string> synthesize_image_program(std::span<const ProcessorTransform> transforms,
                                                                const GenAiVision& vision, const GraphPort& pixel_port,
                                                                const GraphPort& grid_port) {
  // An empty list fails with the same message as a missing decode_rgb, since decode is the first
  // op checked.
  if (transforms.empty()) return fail(fmt::format("processor transform program operation '{}'", kOpNames[DecodeRgb]));
  std::array<bool, kOpCount> recorded{};
  JsonValue::Array program;
  program.reserve(transforms.size());
  for (const ProcessorTransform& transform : transforms) {
    const std::string& type = transform.operation.type;
    if (type == "ConvertRGB" || type == "DecodeImage") {
      // Both name the one decode; the program decodes once, where the first stands.
      if (!recorded[DecodeRgb]) {
        recorded[DecodeRgb] = true;
        program.emplace_back(op_value(kOpNames[DecodeRgb]));
      }
      continue;
    }
    auto t = convert(transform.operation, vision, recorded);
    if (!t) return fail(std::move(t.error()));
    program.emplace_back(std::move(*t));
  }
  // Only presence is checked here, not order. A repeated operation such as a second Resize passes
  // and is emitted twice.
  for (size_t op = 0; op < kOpCount; ++op) {
    if (!recorded[op]) return fail(fmt::format("processor transform program operation '{}'", kOpNames[op]));
  }
  // These names are checked after the transforms, so errors in the transforms are reported first.
  if (!is_declared(vision.inputs.pixel_values)) return fail("model.vision.inputs.pixel_values");
  if (!is_declared(vision.inputs.image_grid_thw)) return fail("model.vision.inputs.image_grid_thw");

  JsonValue::Array outputs;
  outputs.reserve(2);
  // Output names come from the vision inputs, while the dtypes come from the graph ports passed
  // in.
  outputs.emplace_back(output_value(*vision.inputs.pixel_values, "pixels", pixel_port.dtype));
  outputs.emplace_back(output_value(*vision.inputs.image_grid_thw, "grid_dimensions", grid_port.dtype));
  JsonObject image;
  image.push_back_new("transforms", std::move(program));
  image.push_back_new("outputs", std::move(outputs));
  JsonObject top;
  top.push_back_new("image", std::move(image));
  return top;
}

}  // namespace sabrel::genai
