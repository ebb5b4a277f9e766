/*
 * Builds the WeightStore of a loaded model. resolve_external_data walks the top graph's named
 * initializers and decodes inline ones with decode_tensor_data. For external ones it reads the
 * location, offset and length entries, vets the location with resolve_external_path, maps the file
 * once through map_file, and checks that the window fits before recording it. initializer_bytes
 * later turns either kind into a byte span, checking external windows against the mapping again.
 * Mappings are keyed by the lexically normalised path, and each new mapping draws an identity from
 * a process-wide atomic counter.
 */
#include "onnx-runtime-loader/weights.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "lib/base/error.h"
#include "lib/base/utf8.h"
#include "onnx-runtime-loader/onnx.pb.h"

namespace onnx_loader {

namespace fs = std::filesystem;
using onnx_ir::DType;

namespace {

// Identities start at 1. UINT64_MAX itself is never handed out; it marks exhaustion.
std::atomic<uint64_t> g_next_identity{1};

// lexically_normal works on the text only. "dir/./w.bin" and "dir//w.bin" give the same key as
// "dir/w.bin", but symlinks and hard links to one file still give different keys.
std::string mapping_key(const std::string& path) { return fs::path(path).lexically_normal().string(); }

// An unsigned decimal with at most one leading '+'; none when it does not parse.
std::optional<uint64_t> parse_u64(std::string_view s) {
  // from_chars for unsigned types accepts no sign, so only one '+' is stripped here. "+32" gives
  // 32, while "++3", "-4", "4x" and values beyond 2^64-1 give none.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

template <class T>
void put_le(std::string& out, T v, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff));
}

std::vector<uint64_t> clamped_dims(const onnx::TensorProto& t) {
  std::vector<uint64_t> dims;
  dims.reserve(static_cast<size_t>(t.dims_size()));
  // Negative dims become 0, so later element counts are never negative. A tensor with a negative
  // dim then counts 0 elements.
  for (int64_t d : t.dims()) dims.push_back(d < 0 ? 0 : static_cast<uint64_t>(d));
  return dims;
}

}  // namespace

std::optional<uint64_t> take_mapping_identity() {
  uint64_t cur = g_next_identity.load();
  // On failure, including a spurious one, compare_exchange_weak reloads cur, so the loop retries
  // from the current value. Checking UINT64_MAX before incrementing stops the counter wrapping to
  // 0, so identities stay unique until exhaustion.
  for (;;) {
    if (cur == UINT64_MAX) return std::nullopt;
    if (g_next_identity.compare_exchange_weak(cur, cur + 1)) return cur;
  }
}

// A plain store that tests use to force exhaustion and then restore the counter.
void set_next_mapping_identity_for_testing(uint64_t value) { g_next_identity.store(value); }

std::expected<void, LoadError> WeightStore::map_file(const std::string& path) {
  std::string key = mapping_key(path);
  // A path already mapped under the same normalised key succeeds without reopening, so the first
  // mapping and its identity are kept.
  if (mappings.contains(key)) return {};
  // Opening and mapping fail differently: a file that cannot be opened is
  // "not found", one that opens but cannot be mapped is a mapping failure.
  // Non-blocking, so that a FIFO in a model directory cannot hold the load
  // waiting for a writer; only a regular file has bytes to map.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // Any open failure, permissions included, is reported as not found.
  if (fd < 0) return std::unexpected(LoadError::external_data_not_found(path));
  struct stat st{};
  // The descriptor only serves this type check. The mapping itself is made by MappedFile::open
  // from the path.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return std::unexpected(LoadError::mmap(fmt::format("{} is not a regular file", path)));
  auto map = base::MappedFile::open(path);
  if (!map) return std::unexpected(LoadError::mmap(base::os_error_text(map.error())));
  // The identity is taken only after mapping succeeds, so failed maps do not use up identities.
  auto identity = take_mapping_identity();
  if (!identity) return std::unexpected(LoadError::mmap("external mmap identity space exhausted"));
  mappings.emplace(std::move(key), MappedWeightFile{std::move(*map), *identity});
  return {};
}

const MappedWeightFile* WeightStore::mapping(const std::string& path) const {
  auto it = mappings.find(mapping_key(path));
  return it == mappings.end() ? nullptr : &it->second;
}

std::optional<std::span<const std::byte>> WeightStore::initializer_bytes(const onnx_ir::Initializer& init) const {
  // Inline data is viewed in place inside the TensorData's string, with no window check.
  if (const auto* t = std::get_if<onnx_ir::TensorData>(&init)) {
    return std::span<const std::byte>(reinterpret_cast<const std::byte*>(t->raw_data.data()), t->raw_data.size());
  }
  const auto& ext = std::get<onnx_ir::ExternalInitializer>(init);
  const MappedWeightFile* m = mapping(ext.path);
  uint64_t end = 0;
  // The end is computed overflow-safely. A path with no mapping in this store, or a window that
  // ends past the file, gives none instead of a span.
  if (!m || __builtin_add_overflow(ext.offset, ext.length, &end) || end > m->map.size()) return std::nullopt;
  return m->map.bytes().subspan(ext.offset, ext.length);
}

std::expected<std::string, std::string> resolve_external_path(const std::string& base_dir, std::string_view location) {
  // A leading '/' is refused first. Each component is then checked, so ".." anywhere is refused,
  // not only at the start. "." components pass and stay in the result.
  if (!location.empty() && location[0] == '/') return std::unexpected("absolute paths are not allowed");
  fs::path loc{std::string(location)};
  for (const fs::path& part : loc) {
    if (part == "..") return std::unexpected("parent-directory (`..`) traversal is not allowed");
    if (part.has_root_name() || part.has_root_directory()) return std::unexpected("absolute / rooted paths are not allowed");
  }
  // An empty location resolves to base_dir unchanged.
  if (location.empty()) return base_dir;
  return (fs::path(base_dir) / loc).string();
}

std::expected<onnx_ir::TensorData, LoadError> decode_tensor_data(const onnx::TensorProto& t, DType dtype,
                                                                 std::vector<uint64_t> dims) {
  onnx_ir::TensorData out;
  out.dims = std::move(dims);
  // Name, dims and dtype are filled before the type check. An empty proto name leaves name unset
  // rather than "".
  if (!t.name().empty()) out.name = t.name();
  out.dtype = dtype;
  if (dtype == DType::Undefined) {
    return std::unexpected(LoadError::unsupported_data_type(0, fmt::format("tensor {}", t.name())));
  }
  // String tensors take string_data only, decoded lossily, and ignore raw_data.
  if (dtype == DType::String) {
    out.string_data.reserve(static_cast<size_t>(t.string_data_size()));
    for (const std::string& s : t.string_data()) out.string_data.push_back(base::from_utf8_lossy(s));
    return out;
  }
  // Non-empty raw_data wins over every typed field and is copied as is. The typed fields are
  // packed only when raw_data is empty.
  if (!t.raw_data().empty()) {
    out.raw_data = t.raw_data();
    return out;
  }
  std::string& raw = out.raw_data;
  switch (dtype) {
    case DType::Float32:
    case DType::Complex64:
      // Each float, including each half of a complex64 value, becomes the 4 bytes of its bit
      // pattern. For example, 0.0 and 1.0 give 00 00 00 00 00 00 80 3F.
      raw.reserve(static_cast<size_t>(t.float_data_size()) * 4);
      for (float f : t.float_data()) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        put_le(raw, bits, 4);
      }
      break;
    case DType::Uint16:
    case DType::Int16:
    case DType::Float16:
    case DType::BFloat16:
      // The 16-bit kinds arrive one per int32_data entry, and only the low two bytes are kept. For
      // example, 15360 gives 00 3C.
      raw.reserve(static_cast<size_t>(t.int32_data_size()) * 2);
      for (int32_t v : t.int32_data()) put_le(raw, static_cast<uint32_t>(v), 2);
      break;
    case DType::Int32:
      raw.reserve(static_cast<size_t>(t.int32_data_size()) * 4);
      for (int32_t v : t.int32_data()) put_le(raw, static_cast<uint32_t>(v), 4);
      break;
    case DType::Int64:
      raw.reserve(static_cast<size_t>(t.int64_data_size()) * 8);
      for (int64_t v : t.int64_data()) put_le(raw, static_cast<uint64_t>(v), 8);
      break;
    case DType::Float64:
    case DType::Complex128:
      raw.reserve(static_cast<size_t>(t.double_data_size()) * 8);
      for (double d : t.double_data()) {
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        put_le(raw, bits, 8);
      }
      break;
    case DType::Uint32:
      raw.reserve(static_cast<size_t>(t.uint64_data_size()) * 4);
      // Uint32 values are held in uint64_data and truncated to their low four bytes. For example,
      // 2^32+1 gives 01 00 00 00.
      for (uint64_t v : t.uint64_data()) put_le(raw, v, 4);
      break;
    case DType::Uint64:
      raw.reserve(static_cast<size_t>(t.uint64_data_size()) * 8);
      for (uint64_t v : t.uint64_data()) put_le(raw, v, 8);
      break;
    default:  // the one-byte kinds: Uint8, Int8, Bool, the 8-, 4- and 2-bit float and integer kinds
      raw.reserve(static_cast<size_t>(t.int32_data_size()));
      // Each int32 entry contributes its low byte as given. 0x21 for int4 stays one byte 21, so no
      // nibble packing happens here.
      for (int32_t v : t.int32_data()) put_le(raw, static_cast<uint32_t>(v), 1);
      break;
  }
  return out;
}

std::expected<WeightStore, LoadError> resolve_external_data(const onnx::ModelProto& model, const std::string& base_dir,
                                                            const NameTable& names) {
  WeightStore store;
  // A model without a graph yields an empty store, not an error.
  if (!model.has_graph()) return store;
  for (const onnx::TensorProto& t : model.graph().initializer()) {
    auto id = names.find(t.name());
    // Unnamed initializers and names missing from the table are skipped, so they are neither
    // decoded nor mapped.
    if (t.name().empty() || id == names.end()) continue;
    auto dtype = onnx_ir::dtype_from_onnx(t.data_type());
    if (!dtype) return std::unexpected(LoadError::unsupported_data_type(t.data_type(), fmt::format("initializer {}", t.name())));
    std::vector<uint64_t> dims = clamped_dims(t);
    if (t.data_location() != onnx::TensorProto::EXTERNAL) {
      auto data = decode_tensor_data(t, *dtype, std::move(dims));
      if (!data) return std::unexpected(std::move(data.error()));
      // insert_or_assign means a later initializer with the same id replaces an earlier one.
      store.initializers.insert_or_assign(id->second, std::move(*data));
      continue;
    }
    std::optional<std::string> location;
    uint64_t offset = 0;
    std::optional<uint64_t> length;
    // Entries are read in order, so a later key overrides an earlier one. Keys such as checksum
    // are ignored. An unparsable offset becomes 0, and an unparsable length stays unset and is
    // computed below.
    for (const onnx::StringStringEntryProto& e : t.external_data()) {
      if (e.key() == "location") {
        location = e.value();
      } else if (e.key() == "offset") {
        offset = parse_u64(e.value()).value_or(0);
      } else if (e.key() == "length") {
        length = parse_u64(e.value());
      }
    }
    if (!location) return std::unexpected(LoadError::graph_build(fmt::format("external initializer {} missing 'location'", t.name())));
    auto joined = resolve_external_path(base_dir, *location);
    if (!joined) return std::unexpected(LoadError::external_data_path(*location, joined.error()));
    // The file is mapped before the length is computed and the window is checked. A missing or
    // irregular file is therefore reported even when the dims would overflow.
    if (auto mapped = store.map_file(*joined); !mapped) return std::unexpected(std::move(mapped.error()));
    // With no length, the element count is the product of the clamped dims, e.g. {2,3} gives 6,
    // and storage_bytes turns it into bytes: 24 for float. Empty dims give 1 element, and any zero
    // dim gives 0.
    if (!length) {
      uint64_t count = 1;
      for (uint64_t d : dims) {
        if (__builtin_mul_overflow(count, d, &count)) {
          return std::unexpected(LoadError::graph_build(
              fmt::format("external initializer {}: element count overflows 64 bits", t.name())));
        }
      }
      length = onnx_ir::storage_bytes(*dtype, count);
      if (!length) {
        return std::unexpected(
            LoadError::graph_build(fmt::format("external initializer {}: storage_bytes overflow", t.name())));
      }
    }
    // m is non-null here: map_file just succeeded for this path or found it already mapped under
    // the same key.
    const MappedWeightFile* m = store.mapping(*joined);
    uint64_t end = 0;
    bool overflow = __builtin_add_overflow(offset, *length, &end);
    // An end equal to the file size is accepted. The message prints the end as Some(n), or None
    // when offset plus length overflowed, e.g. offset 1 with length 32 gives "[1, Some(33))".
    if (overflow || end > m->map.size()) {
      return std::unexpected(LoadError::mmap(fmt::format("external initializer {}: window [{}, {}) exceeds file {} ({} bytes)",
                                                         t.name(), offset, overflow ? "None" : fmt::format("Some({})", end),
                                                         *joined, m->map.size())));
    }
    store.initializers.insert_or_assign(
        id->second, onnx_ir::ExternalInitializer{*joined, std::move(dims), offset, *length, *dtype});
  }
  return store;
}

}  // namespace onnx_loader
