// The host-side weights of speculative draft heads: token embedding tables
// and lm-heads, either from raw little-endian f32 files or as views of the
// target model's own initializers, and the two products the proposers need
// (one token's embedding row, one hidden vector's logits). All arithmetic is
// f32 on the host; sums start at 0.0 and add terms in increasing index.
//
// Tables own their values. Initializer views never copy the target's bytes:
// they read them in place (inline or memory-mapped) and keep their owner
// alive through a shared reference. Everything is read-only after
// construction and may be read from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/generation/request.h"

namespace sabrel::engine {

class TokenEmbedder {
 public:
  virtual ~TokenEmbedder() = default;
  virtual uint64_t hidden_size() const = 0;
  // Writes token's row into `out` (hidden_size() values).
  virtual base::Result<void> embed_token(TokenId token, std::span<float> out) const = 0;
};

// What turns a hidden vector into vocabulary logits on the host.
class LmHeadProjection {
 public:
  virtual ~LmHeadProjection() = default;
  virtual uint64_t hidden() const = 0;
  virtual uint64_t vocab() const = 0;
  virtual base::Result<void> project(std::span<const float> x, std::span<float> out) const = 0;
};

// [vocab x hidden] row-major: row t is token t's embedding.
class EmbeddingTable final : public TokenEmbedder {
 public:
  static base::Result<EmbeddingTable> create(std::vector<float> values, uint64_t vocab, uint64_t hidden);
  uint64_t hidden_size() const override { return hidden_; }
  uint64_t vocab() const { return vocab_; }
  base::Result<void> embed_token(TokenId token, std::span<float> out) const override;

 private:
  std::vector<float> values_;
  uint64_t vocab_ = 0;
  uint64_t hidden_ = 0;
};

// [hidden x vocab] row-major.
class LmHeadWeights final : public LmHeadProjection {
 public:
  static base::Result<LmHeadWeights> create(std::vector<float> values, uint64_t hidden, uint64_t vocab);
  uint64_t hidden() const override { return hidden_; }
  uint64_t vocab() const override { return vocab_; }
  // out[j] = sum_i x[i] * W[i * vocab + j].
  base::Result<void> project(std::span<const float> x, std::span<float> out) const override;

 private:
  std::vector<float> values_;
  uint64_t hidden_ = 0;
  uint64_t vocab_ = 0;
};

// One initializer of the target model as the weight store gives it: its
// dims, ONNX element type number and bytes (none when the store cannot
// provide them); `owner` keeps the bytes alive.
struct TargetInitializer {
  std::string name;
  std::vector<int64_t> dims;
  int32_t element_type = 0;
  const uint8_t* bytes = nullptr;
  uint64_t byte_length = 0;
  bool available = false;
  std::shared_ptr<const void> owner;
};

// The name an ONNX element type number displays as (Float32, Float64, ...).
std::string_view onnx_dtype_name(int32_t element_type);

// A two-dimensional view of a Float32, Float16 or BFloat16 initializer;
// as an embedder its rows are tokens.
class InitializerMatrix final : public TokenEmbedder {
 public:
  static base::Result<InitializerMatrix> create(TargetInitializer initializer, uint64_t rows, uint64_t cols);
  uint64_t rows() const { return rows_; }
  uint64_t cols() const { return cols_; }
  uint64_t hidden_size() const override { return cols_; }
  base::Result<float> get(uint64_t row, uint64_t col) const;
  base::Result<void> embed_token(TokenId token, std::span<float> out) const override;

 private:
  TargetInitializer init_;
  uint64_t rows_ = 0;
  uint64_t cols_ = 0;
};

// An initializer used as an lm-head: [hidden x vocab], or [vocab x hidden] when transposed.
class InitializerLmHead final : public LmHeadProjection {
 public:
  InitializerLmHead(InitializerMatrix matrix, uint64_t hidden, uint64_t vocab, bool transposed)
      : matrix_(std::move(matrix)), hidden_(hidden), vocab_(vocab), transposed_(transposed) {}
  uint64_t hidden() const override { return hidden_; }
  uint64_t vocab() const override { return vocab_; }
  bool transposed() const { return transposed_; }
  base::Result<void> project(std::span<const float> x, std::span<float> out) const override;

 private:
  InitializerMatrix matrix_;
  uint64_t hidden_ = 0;
  uint64_t vocab_ = 0;
  bool transposed_ = false;
};

struct TargetInitializers {
  InitializerMatrix embedding;  // [vocab x hidden]
  InitializerMatrix lm_head;
  bool lm_head_transposed = false;
  uint64_t vocab_size = 0;
  uint64_t hidden_size = 0;
};

// Shape checks of the two initializers and their views (steps after reading
// the model and finding them by name).
base::Result<TargetInitializers> target_initializers_from(TargetInitializer embedding, TargetInitializer lm_head,
                                                          uint64_t hidden);

// Reads the target model with the ONNX model loader ("Failed to load target
// initializers from '{}'" with the loader's error as the cause), finds the two
// initializers by value name ("target model initializer '{}' was not found")
// and views them; the views keep the loaded graph and its weights alive.
base::Result<TargetInitializers> load_target_initializers(const std::filesystem::path& model,
                                                          const std::string& embedding_name,
                                                          const std::string& lm_head_name, uint64_t hidden);

// A raw little-endian f32 weight file.
base::Result<std::vector<float>> read_f32_weights(const std::filesystem::path& path);

}  // namespace sabrel::engine
