// Small builders of image programs for the preprocessing tests.
#pragma once

#include <string>
#include <vector>

#include "inference-metadata/preprocessing.h"

namespace sabrel::preprocess::testing {

// Only op is set. Every other field keeps its default-constructed value.
inline metadata::ImageTransform step(std::string op) {
  metadata::ImageTransform t;
  t.op = std::move(op);
  return t;
}

// An empty inputs list leaves t.inputs unassigned rather than set to an empty list, so a source
// step such as decode declares no inputs. outputs is assigned in every case, even when empty.
inline metadata::ImageTransform named(std::string op, std::vector<std::string> inputs, std::vector<std::string> outputs) {
  metadata::ImageTransform t = step(std::move(op));
  if (!inputs.empty()) t.inputs = std::move(inputs);
  t.outputs = std::move(outputs);
  return t;
}

// A single n builds a square size spec. The mode defaults to "stretch".
inline metadata::ImageTransform resize(uint32_t n, std::string mode = "stretch") {
  metadata::ImageTransform t = step("resize");
  t.size = metadata::ImageSizeSpec{n};
  t.mode = std::move(mode);
  return t;
}

inline metadata::ImageTransform rescale(double s) {
  metadata::ImageTransform t = step("rescale");
  t.scale = s;
  return t;
}

inline metadata::ImageTransform normalize(std::vector<float> mean, std::vector<float> std_dev) {
  metadata::ImageTransform t = step("normalize");
  t.mean = std::move(mean);
  t.std_ = std::move(std_dev);
  return t;
}

// The temporal and merge sizes default to 1.
inline metadata::ImageTransform patchify(uint64_t p, uint64_t temporal = 1, uint64_t merge = 1) {
  metadata::ImageTransform t = step("patchify");
  t.patch_size = p;
  t.temporal_patch_size = temporal;
  t.merge_size = merge;
  return t;
}

// Only the tile size and mode are set. Callers set max_tiles, thumbnail and mask fields on the
// returned value.
inline metadata::ImageTransform tile(uint64_t size, std::string mode = "dynamic_anyres") {
  metadata::ImageTransform t = step("tile");
  t.tile_size = size;
  t.mode = std::move(mode);
  return t;
}

// The dtype defaults to "fp32". The tests pass "int64" or "uint8" for integer contents.
inline metadata::ImageOutputBinding output(std::string name, std::string content, std::string dtype = "fp32") {
  metadata::ImageOutputBinding o;
  o.name = std::move(name);
  o.content = std::move(content);
  o.dtype = std::move(dtype);
  return o;
}

// The output reads a named intermediate through source and keeps the fp32 default.
inline metadata::ImageOutputBinding sourced(std::string name, std::string content, std::string source) {
  metadata::ImageOutputBinding o = output(std::move(name), std::move(content));
  o.source = std::move(source);
  return o;
}

// The program is brace-initialised with the transforms first and the output bindings second.
inline metadata::ImagePreprocessingProgram program(std::vector<metadata::ImageTransform> transforms,
                                                   std::vector<metadata::ImageOutputBinding> outputs) {
  return {std::move(transforms), std::move(outputs)};
}

}  // namespace sabrel::preprocess::testing
