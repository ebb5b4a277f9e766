// Initializer data of a loaded model: tensor decoding, external data files
// mapped into memory, and the rule that decides which locations may be read.
//
// A `WeightStore` is filled once by `resolve_external_data` and read-only
// afterwards; it is shared (reference-counted) by every holder of the loaded
// graph, and its mappings live as long as it does. Any number of threads may
// read a finished store. Each file is mapped once per store; every mapping
// takes a fresh process-wide identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/mmap_file.h"
#include "onnx-runtime-ir/graph.h"
#include "onnx-runtime-loader/error.h"

namespace onnx {
class ModelProto;
class TensorProto;
}  // namespace onnx

namespace onnx_loader {

// Top-level value names to their ids, as the graph builder returns them.
using NameTable = std::unordered_map<std::string, onnx_ir::ValueId>;

struct MappedWeightFile {
  base::MappedFile map;
  uint64_t identity = 0;
};

class WeightStore {
 public:
  // Resolved top-level initializers. After a load, the inline ones have
  // moved into the graph and only the external windows remain here.
  std::unordered_map<onnx_ir::ValueId, onnx_ir::Initializer, onnx_ir::IdHash> initializers;
  // Mapped files by path; "." components and repeated separators do not make
  // a different key.
  std::unordered_map<std::string, MappedWeightFile> mappings;

  // Maps the whole file unless its path is already mapped.
  std::expected<void, LoadError> map_file(const std::string& path);
  const MappedWeightFile* mapping(const std::string& path) const;

  // The initializer's bytes: inline raw data, or its window of the mapped
  // file without copying; none when the window is not available.
  std::optional<std::span<const std::byte>> initializer_bytes(const onnx_ir::Initializer& init) const;
};

// The store of the top graph's named initializers: inline data decoded,
// external data as checked windows into mapped files under `base_dir`.
std::expected<WeightStore, LoadError> resolve_external_data(const onnx::ModelProto& model, const std::string& base_dir,
                                                            const NameTable& names);

// `base_dir` joined with `location`, or the reason the location is refused
// (absolute, rooted, or climbing out with "..").
std::expected<std::string, std::string> resolve_external_path(const std::string& base_dir, std::string_view location);

// Decodes the data of a tensor (raw or typed fields, little-endian) of that
// type and dims. No check relates the data's size to the dims.
std::expected<onnx_ir::TensorData, LoadError> decode_tensor_data(const onnx::TensorProto& tensor, onnx_ir::DType dtype,
                                                                 std::vector<uint64_t> dims);

// The next mapping identity; fails once the counter reaches 2^64 - 1. Exposed
// so the exhaustion path can be tested.
std::optional<uint64_t> take_mapping_identity();
void set_next_mapping_identity_for_testing(uint64_t value);

}  // namespace onnx_loader
