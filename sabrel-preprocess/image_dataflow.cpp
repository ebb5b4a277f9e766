// Type check of a named image program: every value gets a kind and the set of
// structural steps on its path; outputs must select a value of a fitting kind
// that lies on the program's one structural path.
#include <fmt/format.h>

#include <cmath>
#include <unordered_map>

#include "sabrel-preprocess/image.h"

namespace sabrel::preprocess::detail {
namespace {

// What a named value holds. It decides which operations accept the value and which output contents
// may bind to it.
enum class Kind {
  Raster,
  Tiles,
  Patches,
  FlatPatches,
  PaddedPatches,
  Coordinates,
  PaddedCoordinates,
  Grid,
  OriginalSize,
  TransformedSize,
  ValidityMask,
};

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Raster: return "Raster";
    case Kind::Tiles: return "Tiles";
    case Kind::Patches: return "Patches";
    case Kind::FlatPatches: return "FlatPatches";
    case Kind::PaddedPatches: return "PaddedPatches";
    case Kind::Coordinates: return "Coordinates";
    case Kind::PaddedCoordinates: return "PaddedCoordinates";
    case Kind::Grid: return "Grid";
    case Kind::OriginalSize: return "OriginalSize";
    case Kind::TransformedSize: return "TransformedSize";
    case Kind::ValidityMask: return "ValidityMask";
  }
  return "";
}

// Structural steps on a path.
constexpr uint8_t kResize = 1, kTile = 2, kPatchify = 4, kFlatten = 8, kPad = 16;
// Mask of every structural step; a "pixels" output must match the program on all of them.
constexpr uint8_t kAllSteps = kResize | kTile | kPatchify | kFlatten | kPad;

// Non-structural ops such as decode, rescale, normalize and emit_* return 0, so they never change
// a path.
uint8_t structural_flag(std::string_view op) {
  if (op == "resize") return kResize;
  if (op == "tile") return kTile;
  if (op == "patchify") return kPatchify;
  if (op == "flatten") return kFlatten;
  if (op == "pad") return kPad;
  return 0;
}

// A value's kind plus the union of structural flags on its path from decode.
struct Value {
  Kind kind;
  uint8_t path;
};

bool is_decode(std::string_view op) { return op == "decode" || op == "decode_rgb"; }

// The kinds a single-input operation accepts, and what it makes of its input.
std::optional<Kind> single_input_rule(std::string_view op, Kind in, bool& known) {
  // known tells whether op is a single-input operation at all. For a known op, an empty result
  // means the input kind is rejected; for example tile on Tiles gives known=true and nullopt.
  known = true;
  if (op == "convert_rgb" || op == "resize") {
    return in == Kind::Raster ? std::optional(Kind::Raster) : std::nullopt;
  }
  if (op == "rescale" || op == "normalize") {
    // rescale and normalize keep the input kind, so tiles stay tiles.
    return in == Kind::Raster || in == Kind::Tiles ? std::optional(in) : std::nullopt;
  }
  if (op == "tile") return in == Kind::Raster ? std::optional(Kind::Tiles) : std::nullopt;
  if (op == "patchify") {
    return in == Kind::Raster || in == Kind::Tiles ? std::optional(Kind::Patches) : std::nullopt;
  }
  if (op == "flatten") return in == Kind::Patches ? std::optional(Kind::FlatPatches) : std::nullopt;
  if (op == "emit_original_size") return in == Kind::Raster ? std::optional(Kind::OriginalSize) : std::nullopt;
  if (op == "emit_transformed_size") {
    return in == Kind::Raster || in == Kind::Tiles ? std::optional(Kind::TransformedSize) : std::nullopt;
  }
  if (op == "emit_validity_mask") return in == Kind::Tiles ? std::optional(Kind::ValidityMask) : std::nullopt;
  if (op == "emit_patch_coordinates") {
    return in == Kind::Patches || in == Kind::FlatPatches ? std::optional(Kind::Coordinates) : std::nullopt;
  }
  if (op == "emit_grid_coordinates") {
    return in == Kind::Patches || in == Kind::FlatPatches ? std::optional(Kind::Grid) : std::nullopt;
  }
  known = false;
  return std::nullopt;
}

// Probes with Raster only to read known; the returned kind is ignored.
bool is_single_input_op(std::string_view op) {
  bool known = false;
  (void)single_input_rule(op, Kind::Raster, known);
  return known;
}

}  // namespace

// The scale is narrowed to float before the finiteness test, so a double beyond the float range,
// such as 1e300, becomes infinity and fails. The chain pass calls this with false, and create's
// transform loop calls it again with true.
base::Result<PixelOp> rescale_op(const metadata::ImageTransform& t, bool check_values) {
  if (!t.scale) return base::fail("image rescale transform requires scale metadata");
  const float s = static_cast<float>(*t.scale);
  if (check_values && !std::isfinite(s)) return base::fail("image rescale scale must be finite and representable as fp32");
  PixelOp op;
  op.kind = PixelOp::Kind::Rescale;
  op.factor = s;
  return op;
}

base::Result<PixelOp> normalize_op(const metadata::ImageTransform& t, bool check_values) {
  // mean and std must each hold exactly 3 values. With check_values, each must be finite and std
  // must be positive; !(x > 0) also rejects NaN.
  if (!t.mean) return base::fail("image normalize transform requires mean");
  if (!t.std_) return base::fail("image normalize transform requires std");
  if (t.mean->size() != 3) {
    return base::fail(fmt::format("image normalize transform mean must contain 3 RGB values, got {}", t.mean->size()));
  }
  if (t.std_->size() != 3) {
    return base::fail(fmt::format("image normalize transform std must contain 3 RGB values, got {}", t.std_->size()));
  }
  PixelOp op;
  op.kind = PixelOp::Kind::Normalize;
  for (size_t c = 0; c < 3; ++c) {
    op.mean[c] = (*t.mean)[c];
    op.std_dev[c] = (*t.std_)[c];
    if (check_values && (!std::isfinite(op.mean[c]) || !std::isfinite(op.std_dev[c]) || !(op.std_dev[c] > 0.0f))) {
      return base::fail("image normalization mean/std values must be finite and std must be greater than zero");
    }
  }
  return op;
}

// Kind pass: gives every named value a kind and a path. Output pass: checks each binding. Chain
// pass: gives each value the rescale and normalize ops along its path. Returns those chains keyed
// by value name.
base::Result<std::map<std::string, std::vector<PixelOp>, std::less<>>> check_named_dataflow(
    std::span<const metadata::ImageTransform> transforms, std::span<const metadata::ImageOutputBinding> outputs) {
  std::unordered_map<std::string, Value> table;
  std::vector<std::string> previous;
  std::vector<std::vector<std::string>> resolved_inputs(transforms.size());
  // Union of the flags of every structural transform in the program, whatever branch it lies on.
  uint8_t program_path = 0;

  // Kind pass.
  for (size_t i = 0; i < transforms.size(); ++i) {
    const metadata::ImageTransform& t = transforms[i];
    const std::string_view op = t.op;
    std::vector<std::string>& inputs = resolved_inputs[i];
    // Without declared inputs, a transform takes the single output of the previous transform. Only
    // decode may go without inputs when the previous step produced zero or several values, so
    // after a pad with two outputs the next transform must declare its inputs.
    if (t.inputs) {
      inputs = *t.inputs;
    } else if (previous.size() == 1) {
      inputs = previous;
    } else if (!is_decode(op)) {
      return base::fail(fmt::format(
          "image transform {} ('{}') must declare inputs because the preceding transform produced {} values", i, op,
          previous.size()));
    }
    // A name must be defined by an earlier transform, which rules out forward references and
    // cycles.
    std::vector<const Value*> in_values;
    for (const std::string& name : inputs) {
      auto it = table.find(name);
      if (it == table.end()) {
        return base::fail(fmt::format(
            "image transform {} ('{}') consumes unknown value '{}'; declare a preceding transform output with that "
            "name",
            i, op, name));
      }
      in_values.push_back(&it->second);
    }

    std::vector<Value> produced;
    const uint8_t flag = structural_flag(op);
    if (is_decode(op)) {
      if (!inputs.empty()) return base::fail(fmt::format("image transform {} ('{}') must not declare inputs", i, op));
      // decode starts a path with no structural flags.
      produced.push_back({Kind::Raster, 0});
    } else if (op == "pad") {
      if (inputs.empty()) return base::fail(fmt::format("image transform {} ('pad') expects at least one input", i));
      for (const Value* v : in_values) {
        if (v->kind == Kind::Patches || v->kind == Kind::FlatPatches) {
          produced.push_back({Kind::PaddedPatches, static_cast<uint8_t>(v->path | kPad)});
        } else if (v->kind == Kind::Coordinates) {
          produced.push_back({Kind::PaddedCoordinates, static_cast<uint8_t>(v->path | kPad)});
        } else {
          return base::fail(fmt::format(
              "image transform {} ('pad') cannot pad input {}; expected patches or coordinates", i,
              kind_name(v->kind)));
        }
      }
    } else if (is_single_input_op(op)) {
      if (inputs.size() != 1) {
        return base::fail(fmt::format("image transform {} ('{}') expects one input, got {}", i, op, inputs.size()));
      }
      bool known = false;
      auto kind = single_input_rule(op, in_values[0]->kind, known);
      if (!kind) {
        return base::fail(fmt::format("image transform {} ('{}') received incompatible input {}", i, op,
                                      kind_name(in_values[0]->kind)));
      }
      // The new value's path is the input's path plus this op's flag, if any.
      produced.push_back({*kind, static_cast<uint8_t>(in_values[0]->path | flag)});
    } else {
      return base::fail(
          fmt::format("unsupported required image transform '{}' at preprocessing.image.transforms[{}]", op, i));
    }
    // Every accepted transform adds its flag here, so program_path spans all branches.
    program_path |= flag;

    if (!t.outputs) {
      return base::fail(
          fmt::format("image transform {} ('{}') must declare outputs in an explicitly named preprocessing program", i,
                      op));
    }
    // The declared output count must equal what the operation produces; a pad with two inputs
    // needs two names.
    if (t.outputs->size() != produced.size()) {
      return base::fail(fmt::format(
          "image transform {0} ('{1}') declares {2} outputs, but this operation produces {3}; fix "
          "preprocessing.image.transforms[{0}].outputs",
          i, op, t.outputs->size(), produced.size()));
    }
    for (size_t k = 0; k < produced.size(); ++k) {
      const std::string& name = (*t.outputs)[k];
      if (name.empty()) return base::fail(fmt::format("image transform {} declares an empty output name", i));
      // Names are unique across the whole program; emplace reports a duplicate instead of
      // overwriting.
      if (!table.emplace(name, produced[k]).second) {
        return base::fail(fmt::format(
            "image transform {} ('{}') redefines value '{}'; transform output names must be unique", i, op, name));
      }
    }
    // This transform's outputs become the implicit input for the next transform.
    previous = *t.outputs;
  }

  // Output pass.
  for (const metadata::ImageOutputBinding& out : outputs) {
    if (!out.source) {
      return base::fail(fmt::format(
          "image output '{}' must declare source in an explicitly named preprocessing program", out.name));
    }
    auto it = table.find(*out.source);
    if (it == table.end()) {
      return base::fail(fmt::format("image output '{}' selects unknown source '{}'; choose a declared transform output",
                                    out.name, *out.source));
    }
    const Value& v = it->second;
    bool fits = false;
    uint8_t flags = 0;
    const std::string_view content = out.content;
    // The pixels kind follows the program's last structural stage. With pad it must be
    // PaddedPatches, with patchify Patches or FlatPatches, otherwise Raster or Tiles.
    if (content == "pixels") {
      if ((program_path & kPad) != 0) {
        fits = v.kind == Kind::PaddedPatches;
      } else if ((program_path & kPatchify) != 0) {
        fits = v.kind == Kind::Patches || v.kind == Kind::FlatPatches;
      } else {
        fits = v.kind == Kind::Raster || v.kind == Kind::Tiles;
      }
      // The value's path must equal the program path on the masked steps. For example,
      // emit_transformed_size taken straight from the decoded raster has path 0; with a resize
      // elsewhere in the program, the kResize bit differs and the binding fails.
      flags = kAllSteps;
    } else if (content == "patch_coordinates") {
      fits = v.kind == ((program_path & kPad) != 0 ? Kind::PaddedCoordinates : Kind::Coordinates);
      flags = kResize | kTile | kPatchify;
    } else if (content == "grid_dimensions") {
      fits = v.kind == Kind::Grid;
      flags = kResize | kTile | kPatchify;
    } else if (content == "transformed_size") {
      fits = v.kind == Kind::TransformedSize;
      flags = kResize | kTile;
    } else if (content == "validity_mask") {
      fits = v.kind == Kind::ValidityMask;
      flags = kResize | kTile;
    } else if (content == "original_size") {
      // original_size keeps a zero mask, so it may come from any path. An unrecognised content
      // leaves fits false and fails below.
      fits = v.kind == Kind::OriginalSize;
    }
    if (!fits) {
      return base::fail(fmt::format(
          "image output '{}' declares content '{}' but source '{}' carries {}; bind the output to a compatible "
          "transform value",
          out.name, content, *out.source, kind_name(v.kind)));
    }
    if ((v.path & flags) != (program_path & flags)) {
      return base::fail(fmt::format(
          "image output '{}' selects source '{}' from a structural branch that the current packer cannot execute "
          "independently; resize, tile, patchify, flatten, and pad must follow the output's selected dataflow path",
          out.name, *out.source));
    }
  }

  // Chain pass.
  std::map<std::string, std::vector<PixelOp>, std::less<>> chains;
  // Decode starts an empty chain. pad copies each input's chain to its matching output. Every
  // other op copies its one input's chain and appends its own rescale or normalize. For example
  // decode, rescale, tile, normalize gives the final value [Rescale, Normalize]. Inputs always
  // precede, so their entries already exist.
  for (size_t i = 0; i < transforms.size(); ++i) {
    const metadata::ImageTransform& t = transforms[i];
    const std::vector<std::string>& inputs = resolved_inputs[i];
    const std::vector<std::string>& names = *t.outputs;
    if (is_decode(t.op)) {
      chains[names[0]] = {};
      continue;
    }
    if (t.op == "pad") {
      for (size_t k = 0; k < inputs.size(); ++k) chains[names[k]] = chains[inputs[k]];
      continue;
    }
    std::vector<PixelOp> chain = chains[inputs[0]];
    if (t.op == "rescale") {
      auto op = rescale_op(t, false);
      if (!op) return std::unexpected(op.error());
      chain.push_back(*op);
    } else if (t.op == "normalize") {
      auto op = normalize_op(t, false);
      if (!op) return std::unexpected(op.error());
      chain.push_back(*op);
    }
    chains[names[0]] = std::move(chain);
  }
  return chains;
}

}  // namespace sabrel::preprocess::detail
