/*
 * Gives the draft heads access to their weights in two forms. One holds raw f32 tables in memory
 * (EmbeddingTable, LmHeadWeights). The other reads the target model's own initializers in place,
 * decoding f32, f16 or bf16 elements on every read (InitializerMatrix, InitializerLmHead).
 * `load_target_initializers` parses the target model once, finds both initializers by name, and
 * passes them to `target_initializers_from`. That function checks their shapes and detects whether
 * the LM head is stored transposed. Every constructor checks element counts against the stated
 * shape, and every read checks its index and output length.
 */
#include "sabrel-engine/speculative/weights.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "lib/base/display.h"
#include "lib/base/half.h"
#include "lib/base/mmap_file.h"
#include "onnx-runtime-ir/dtype.h"
#include "onnx-runtime-loader/proto.h"
#include "sabrel-engine/engine_errors.h"
#include "sabrel-engine/load/model_files.h"

namespace sabrel::engine {

namespace {

// Element-type codes compared with TargetInitializer::element_type. InitializerMatrix::create
// accepts only these three.
constexpr int32_t kFloat32 = 1;
constexpr int32_t kFloat16 = 10;
constexpr int32_t kBFloat16 = 16;

// Returns 4 for f32 and 2 for any other code. Only the three accepted types reach this through a
// created matrix.
uint64_t element_bytes(int32_t type) { return type == kFloat32 ? 4 : 2; }

// Both loaders assemble bytes in little-endian order regardless of host byte order. load_f32
// reinterprets the assembled bits with memcpy.
uint16_t load_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

float load_f32(const uint8_t* p) {
  const uint32_t bits = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                        (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Shared by both project implementations: the input must be hidden long and the output vocab long.
base::Result<void> check_io(uint64_t in, uint64_t hidden, uint64_t out, uint64_t vocab) {
  if (in != hidden) return base::fail(fmt::format("lm-head input length {} != hidden {}", in, hidden));
  if (out != vocab) return base::fail(fmt::format("lm-head output length {} != vocab {}", out, vocab));
  return {};
}

}  // namespace

base::Result<EmbeddingTable> EmbeddingTable::create(std::vector<float> values, uint64_t vocab, uint64_t hidden) {
  // The product is formed in 128 bits so it cannot wrap before the comparison. Example: vocab
  // 32000 and hidden 4096 require 131,072,000 floats.
  unsigned __int128 want = static_cast<unsigned __int128>(vocab) * hidden;
  if (values.size() != want)
    return base::fail(fmt::format("embedder weight length {} != vocab {} * hidden {}", values.size(), vocab, hidden));
  EmbeddingTable t;
  t.values_ = std::move(values);
  t.vocab_ = vocab;
  t.hidden_ = hidden;
  return t;
}

// Copies row `token` of the row-major [vocab, hidden] table. The token must be below vocab.
base::Result<void> EmbeddingTable::embed_token(TokenId token, std::span<float> out) const {
  if (token >= vocab_) return base::fail(fmt::format("token {} out of range for vocab {}", token, vocab_));
  if (out.size() != hidden_) return base::fail(fmt::format("embed output length {} != hidden {}", out.size(), hidden_));
  std::memcpy(out.data(), values_.data() + static_cast<size_t>(token) * hidden_, hidden_ * sizeof(float));
  return {};
}

base::Result<LmHeadWeights> LmHeadWeights::create(std::vector<float> values, uint64_t hidden, uint64_t vocab) {
  unsigned __int128 want = static_cast<unsigned __int128>(hidden) * vocab;
  if (values.size() != want)
    return base::fail(fmt::format("lm-head weight length {} != hidden {} * vocab {}", values.size(), hidden, vocab));
  LmHeadWeights w;
  w.values_ = std::move(values);
  w.hidden_ = hidden;
  w.vocab_ = vocab;
  return w;
}

// Computes out[j] = sum over i of x[i] * W[i][j], with W stored row-major as [hidden, vocab].
// Example: hidden 2, x = (1, 2) gives out[j] = W[0][j] + 2 * W[1][j].
base::Result<void> LmHeadWeights::project(std::span<const float> x, std::span<float> out) const {
  if (auto r = check_io(x.size(), hidden_, out.size(), vocab_); !r) return r;
  // Cleared first because the loop below accumulates into `out`.
  std::fill(out.begin(), out.end(), 0.0f);
  // Row by row keeps the reads sequential; each out[j] still sums in increasing i.
  for (uint64_t i = 0; i < hidden_; ++i) {
    const float xi = x[i];
    const float* row = values_.data() + i * vocab_;
    for (uint64_t j = 0; j < vocab_; ++j) out[j] += xi * row[j];
  }
  return {};
}

std::string_view onnx_dtype_name(int32_t element_type) {
  return onnx_ir::dtype_name(static_cast<onnx_ir::DType>(element_type));
}

// Checks the dtype, then byte availability, then that rows * cols does not overflow, then the
// exact byte length. Example: [32000, 4096] in f16 needs 262,144,000 bytes. The initializer keeps
// its `owner`, which keeps the loaded graph that holds the bytes alive.
base::Result<InitializerMatrix> InitializerMatrix::create(TargetInitializer initializer, uint64_t rows,
                                                          uint64_t cols) {
  const int32_t type = initializer.element_type;
  if (type != kFloat32 && type != kFloat16 && type != kBFloat16)
    return base::fail(fmt::format(
        "MTP target initializer dtype {} is not supported; Phase 1 supports Float32, Float16, and BFloat16 shared "
        "weights",
        onnx_dtype_name(type)));
  if (!initializer.available) return base::fail("target initializer bytes are not available");
  uint64_t elements = 0;
  if (__builtin_mul_overflow(rows, cols, &elements)) return base::fail("target initializer element count overflow");
  const unsigned __int128 expected = static_cast<unsigned __int128>(elements) * element_bytes(type);
  if (initializer.byte_length != expected)
    return base::fail(fmt::format("target initializer byte length {} != expected {} for [{}, {}] {}",
                                  initializer.byte_length, static_cast<uint64_t>(expected), rows, cols,
                                  onnx_dtype_name(type)));
  InitializerMatrix m;
  m.init_ = std::move(initializer);
  m.rows_ = rows;
  m.cols_ = cols;
  return m;
}

// The flat index row * cols + col is overflow-checked and then scaled by the element size.
// Example: f16 at (2, 5) with 4096 columns reads byte offset 16394. The element is decoded on
// every call.
base::Result<float> InitializerMatrix::get(uint64_t row, uint64_t col) const {
  uint64_t index = 0;
  if (__builtin_mul_overflow(row, cols_, &index) || __builtin_add_overflow(index, col, &index))
    return base::fail("target initializer index overflow");
  if (!init_.available || !init_.bytes) return base::fail("target initializer bytes are not available");
  const uint8_t* p = init_.bytes + index * element_bytes(init_.element_type);
  switch (init_.element_type) {
    case kFloat32: return load_f32(p);
    case kFloat16: return base::f16_to_f32(load_u16(p));
    case kBFloat16: return base::bf16_to_f32(load_u16(p));
    default: return base::fail(fmt::format("unsupported target initializer dtype {}", onnx_dtype_name(init_.element_type)));
  }
}

// Decodes row `token` element by element through get, so the first failing read stops the copy.
base::Result<void> InitializerMatrix::embed_token(TokenId token, std::span<float> out) const {
  if (token >= rows_)
    return base::fail(fmt::format("token {} out of range for target initializer vocabulary {}", token, rows_));
  if (out.size() != cols_) return base::fail(fmt::format("embed output length {} != hidden {}", out.size(), cols_));
  for (uint64_t c = 0; c < cols_; ++c) {
    auto v = get(token, c);
    if (!v) return std::unexpected(std::move(v.error()));
    out[c] = *v;
  }
  return {};
}

// Computes one output at a time as a dot product, decoding all vocab * hidden weights on every
// call. When transposed, the storage is [vocab, hidden], so weight (i, j) is read at (j, i).
base::Result<void> InitializerLmHead::project(std::span<const float> x, std::span<float> out) const {
  if (auto r = check_io(x.size(), hidden_, out.size(), vocab_); !r) return r;
  for (uint64_t j = 0; j < vocab_; ++j) {
    float sum = 0.0f;
    for (uint64_t i = 0; i < hidden_; ++i) {
      auto w = transposed_ ? matrix_.get(j, i) : matrix_.get(i, j);
      if (!w) return std::unexpected(std::move(w.error()));
      sum += x[i] * *w;
    }
    out[j] = sum;
  }
  return {};
}

// The embedding must be [vocab, hidden], and vocab is taken from its first dimension. The LM head
// may be [hidden, vocab] (not transposed) or [vocab, hidden] (transposed). When hidden equals
// vocab, the first branch wins. Example: an embedding [32000, 4096] with an LM head [32000, 4096]
// is transposed.
base::Result<TargetInitializers> target_initializers_from(TargetInitializer embedding, TargetInitializer lm_head,
                                                          uint64_t hidden) {
  const auto h = static_cast<int64_t>(hidden);
  if (embedding.dims.size() != 2 || embedding.dims[1] != h)
    return base::fail(fmt::format("target embedding initializer '{}' shape {} must be [vocab, {}]", embedding.name,
                                  base::int_list(embedding.dims), hidden));
  const int64_t vocab = embedding.dims[0];
  bool transposed = false;
  if (lm_head.dims.size() == 2 && lm_head.dims[0] == h && lm_head.dims[1] == vocab) {
    transposed = false;
  } else if (lm_head.dims.size() == 2 && lm_head.dims[0] == vocab && lm_head.dims[1] == h) {
    transposed = true;
  } else {
    return base::fail(fmt::format("target LM-head initializer '{}' shape {} must be [{}, {}] or [{}, {}]",
                                  lm_head.name, base::int_list(lm_head.dims), hidden, vocab, vocab, hidden));
  }
  // The matrix is indexed as stored, and InitializerLmHead picks the index order from
  // `transposed`.
  const auto rows = static_cast<uint64_t>(lm_head.dims[0]);
  const auto cols = static_cast<uint64_t>(lm_head.dims[1]);
  auto embed = InitializerMatrix::create(std::move(embedding), static_cast<uint64_t>(vocab), hidden);
  if (!embed) return std::unexpected(std::move(embed.error()));
  auto head = InitializerMatrix::create(std::move(lm_head), rows, cols);
  if (!head) return std::unexpected(std::move(head.error()));
  return TargetInitializers{std::move(*embed), std::move(*head), transposed, static_cast<uint64_t>(vocab), hidden};
}

namespace {

// The initializer whose value carries exactly `name`, viewed in place.
base::Result<TargetInitializer> find_target_initializer(const std::shared_ptr<const onnx_loader::LoadedGraph>& loaded,
                                                        const std::string& name) {
  // Scans the initializers for the first value whose name matches. When the weights give no bytes,
  // `available` stays false, so a later InitializerMatrix::create fails rather than this lookup.
  // The shared `owner` keeps `bytes` pointing into live memory.
  for (const auto& [id, init] : loaded->graph.initializers) {
    const onnx_ir::Value& value = loaded->graph.value(id);
    if (!value.name || *value.name != name) continue;
    TargetInitializer out;
    out.name = name;
    const std::vector<uint64_t>& dims = std::visit([](const auto& i) -> const std::vector<uint64_t>& { return i.dims; }, init);
    for (uint64_t d : dims) out.dims.push_back(static_cast<int64_t>(d));
    out.element_type = onnx_ir::dtype_code(std::visit([](const auto& i) { return i.dtype; }, init));
    if (auto bytes = loaded->weights->initializer_bytes(init)) {
      out.bytes = reinterpret_cast<const uint8_t*>(bytes->data());
      out.byte_length = bytes->size();
      out.available = true;
    }
    out.owner = loaded;
    return out;
  }
  return base::fail(fmt::format("target model initializer '{}' was not found", name));
}

}  // namespace

// The model is read and parsed once, with its directory passed to the loader. Both initializers
// are then looked up in that single parsed graph, whose lifetime they share.
base::Result<TargetInitializers> load_target_initializers(const std::filesystem::path& model,
                                                          const std::string& embedding_name,
                                                          const std::string& lm_head_name, uint64_t hidden) {
  const std::string wrapper = fmt::format("Failed to load target initializers from '{}'", model.string());
  auto bytes = read_model_file(model);
  if (!bytes) return std::unexpected(base::Error(bytes.error()).context(wrapper));
  auto graph = onnx_loader::load_from_bytes(*bytes, model.parent_path().string());
  if (!graph) return std::unexpected(base::Error(graph.error()).context(wrapper));
  const auto loaded = std::make_shared<const onnx_loader::LoadedGraph>(std::move(*graph));
  auto embedding = find_target_initializer(loaded, embedding_name);
  if (!embedding) return std::unexpected(std::move(embedding.error()));
  auto lm_head = find_target_initializer(loaded, lm_head_name);
  if (!lm_head) return std::unexpected(std::move(lm_head.error()));
  return target_initializers_from(std::move(*embedding), std::move(*lm_head), hidden);
}

// The file is a plain sequence of little-endian f32 values, so its length must be a multiple of 4.
// Example: 16 bytes give 4 floats, and 10 bytes fail. The count is not checked against any shape
// here.
base::Result<std::vector<float>> read_f32_weights(const std::filesystem::path& path) {
  auto bytes = base::read_file(path.string());
  if (!bytes)
    return std::unexpected(base::Error(base::os_error_text(bytes.error()))
                               .context(fmt::format("Failed to read f32 weights from '{}'", path.string())));
  if (bytes->size() % 4 != 0)
    return base::fail(fmt::format("f32 weight file '{}' has byte length {}, which is not divisible by 4",
                                  path.string(), bytes->size()));
  std::vector<float> values(bytes->size() / 4);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes->data());
  for (size_t i = 0; i < values.size(); ++i) values[i] = load_f32(p + 4 * i);
  return values;
}

}  // namespace sabrel::engine
