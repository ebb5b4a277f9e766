/*
 * Tests the memory accounting used when loading. `kv_page_bytes` turns per-layer KV geometry and a
 * page size into page bytes and tokens per page, and reports overflow as an error.
 * `scheduler_settings` derives bytes per token from that result unless a figure is configured.
 * `build_host_governor` resolves its limits against the fixed provider sizes and a page size, and
 * `resolve_fixed_state_budget` derives the host RAM budget for decoder fixed state from an
 * `EngineConfig`.
 */
#include "sabrel-engine/load/memory.h"

#include <gtest/gtest.h>

#include <vector>

#include "sabrel-engine/kv/bridge.h"
#include "sabrel-engine/tests/decode_fixtures.h"

namespace sabrel::engine {
namespace {

// Builds `layers` identical layers, each with `heads` KV heads of width `head_dim`.
std::vector<KvPageLayer> uniform(size_t layers, int64_t heads, uint64_t head_dim) {
  return std::vector<KvPageLayer>(layers, KvPageLayer{heads, head_dim});
}

// Worked example for f32: 32 layers × 8 heads × 128 × 16 tokens × 2 (K and V) × 4 bytes = 4194304,
// or 262144 per token. For int8, each layer holds 32768 one-byte values plus 1024 scale bytes,
// which is 33792. With no layout, a page costs one byte per token, and a zero page size or an
// empty layer list is raised to 1.
TEST(KvPageBytes, GeometryTable) {
  const auto seven_b = uniform(32, 8, 128);
  const std::vector<KvPageLayer> none;
  struct Case {
    const char* what;
    std::optional<std::span<const KvPageLayer>> layers;
    uint64_t page_size;
    bool quantized;
    uint64_t page_bytes, tokens_per_page, bytes_per_token;
  } cases[] = {
      {"32x8x128 f32", seven_b, 16, false, 4194304, 16, 262144},
      {"32x8x128 int8", seven_b, 16, true, 32 * 33792, 16, 67584},
      {"no present KV", std::nullopt, 16, false, 16, 16, 1},
      {"no present KV, page 0", std::nullopt, 0, false, 1, 1, 1},
      {"layout, page 0", seven_b, 0, false, 1, 1, 1},
      {"layout without layers", none, 16, false, 1, 16, 1},
  };
  for (const Case& c : cases) {
    auto g = kv_page_bytes(c.layers, c.page_size, c.quantized);
    ASSERT_TRUE(g) << c.what << ": " << g.error().to_string();
    EXPECT_EQ(g->page_bytes, c.page_bytes) << c.what;
    EXPECT_EQ(g->tokens_per_page, c.tokens_per_page) << c.what;
    // Bytes per token is page bytes divided by tokens per page, rounded up; 4194304 / 16 divides
    // exactly.
    EXPECT_EQ(*scheduler_settings(EngineConfig{}, *g).bytes_per_token, c.bytes_per_token) << c.what;
  }
  // A page of 16 tokens taking 100 bytes charges 7 bytes per token; a
  // configured figure is used unchanged.
  EXPECT_EQ(*scheduler_settings(EngineConfig{}, {100, 16}).bytes_per_token, 7u);
  // A configured `bytes_per_token` and `max_running` override the derived values.
  EngineConfig configured;
  configured.bytes_per_token = 100;
  configured.max_running = 3;
  auto s = scheduler_settings(configured, {4194304, 16});
  EXPECT_EQ(*s.bytes_per_token, 100u);
  EXPECT_EQ(s.max_running, 3u);
  EXPECT_EQ(s.limit_wide, 65536u);
  EXPECT_EQ(s.limit_narrow, 256u);
}

// Each case overflows a different sum, with 16 tokens and K and V. With 2^50 heads × 256, the
// value count of 2^63 fits but 4 bytes each does not. With 2^56 × 7, int8 values of 7×2^61 plus
// scale bytes of 2^63 exceed 2^64. With 3 layers of 2^63 bytes each, only the total overflows. A
// negative head count is reported as a value count overflow.
TEST(KvPageBytes, OverflowsAreErrors) {
  struct Case {
    std::vector<KvPageLayer> layers;
    bool quantized;
    const char* error;
  } cases[] = {
      {uniform(1, int64_t{1} << 62, 128), false, "KV page value count overflowed Resource Governor accounting"},
      {uniform(1, -1, 128), false, "KV page value count overflowed Resource Governor accounting"},
      {uniform(1, int64_t{1} << 50, 256), false, "KV page byte size overflowed Resource Governor accounting"},
      {uniform(1, int64_t{1} << 58, 1), true, "KV quantization scale size overflowed Resource Governor accounting"},
      {uniform(1, int64_t{1} << 56, 7), true, "KV page byte size overflowed Resource Governor accounting"},
      {uniform(3, int64_t{1} << 50, 64), false, "total KV page byte size overflowed Resource Governor accounting"},
  };
  for (const Case& c : cases) {
    auto g = kv_page_bytes(std::span<const KvPageLayer>(c.layers), 16, c.quantized);
    ASSERT_FALSE(g) << c.error;
    EXPECT_EQ(g.error().to_string(), c.error);
  }
}

// The VRAM and host RAM fractions resolve against the fixed provider sizes, and the page count is
// VRAM divided by the 1024-byte page. No disk limit means no disk tier, a fraction of 1.0 gives
// the whole fixed spill size, and a VRAM fraction of 1.5 fails.
TEST(HostGovernor, FixedProvidersAndDiskTier) {
  auto without = build_host_governor(scheduler::ResourceLimit::of_fraction(0.5f),
                                     scheduler::ResourceLimit::of_fraction(0.25f), std::nullopt, true, {1024, 16});
  ASSERT_TRUE(without) << without.error().to_string();
  EXPECT_TRUE(without->allow_runtime_override);
  auto snap = without->governor.snapshot();
  EXPECT_EQ(snap.resolved_limits.vram_bytes, kFixedVramBytes / 2);
  EXPECT_EQ(snap.resolved_limits.host_ram_bytes, kFixedHostRamBytes / 4);
  EXPECT_EQ(snap.resolved_limits.disk_spill_bytes, std::nullopt);
  EXPECT_EQ(snap.derived_kv_budget.total_pages, kFixedVramBytes / 2 / 1024);

  auto with = build_host_governor(scheduler::ResourceLimit::of_fraction(0.9f), scheduler::ResourceLimit::automatic(),
                                  scheduler::ResourceLimit::of_fraction(1.0f), false, {1024, 16});
  ASSERT_TRUE(with) << with.error().to_string();
  EXPECT_EQ(with->governor.snapshot().resolved_limits.disk_spill_bytes, kFixedDiskSpillBytes);

  auto invalid = build_host_governor(scheduler::ResourceLimit::of_fraction(1.5f),
                                     scheduler::ResourceLimit::of_fraction(0.25f), std::nullopt, false, {1024, 16});
  ASSERT_FALSE(invalid);
}

// With no host RAM limit configured, the budget is a quarter of the fixed host RAM. A byte limit
// is used as given.
TEST(FixedStateBudget, HostRamLimitOfTheConfiguration) {
  EngineConfig c;
  auto layers = uniform(2, 2, 8);
  auto budget = resolve_fixed_state_budget(c, std::span<const KvPageLayer>(layers));
  ASSERT_TRUE(budget) << budget.error().to_string();
  EXPECT_EQ(*budget, kFixedHostRamBytes / 4);

  c.host_ram_limit = scheduler::ResourceLimit::of_bytes(4096);
  EXPECT_EQ(*resolve_fixed_state_budget(c, std::nullopt), 4096u);

  // An invalid VRAM fraction fails the call even though only host RAM is returned, and the error
  // carries a second link under its own message.
  c.vram_limit = scheduler::ResourceLimit::of_fraction(-0.5f);
  auto bad = resolve_fixed_state_budget(c, std::nullopt);
  ASSERT_FALSE(bad);
  ASSERT_EQ(bad.error().chain().size(), 2u);
  EXPECT_EQ(bad.error().message(), "failed to resolve the engine memory budget for decoder fixed state");

  // From a decoder's layout: two layers of 2 KV heads of 8.
  auto layout = *testing::ok(PresentKvLayout::analyze(*testing::fixture("decoder_small.onnx"), 16, kv::KvCacheDtype::F32));
  // `page_layers` reads per-layer geometry from an analysed layout; a layout pointer and a null
  // pointer both give the default budget.
  const std::vector<KvPageLayer> layers_of_small = page_layers(layout);
  ASSERT_EQ(layers_of_small.size(), 2u);
  EXPECT_EQ(layers_of_small[1].num_kv_heads, 2);
  EXPECT_EQ(layers_of_small[1].head_dim, 8u);
  EXPECT_EQ(*resolve_fixed_state_budget(EngineConfig{}, &layout), kFixedHostRamBytes / 4);
  EXPECT_EQ(*resolve_fixed_state_budget(EngineConfig{}, nullptr), kFixedHostRamBytes / 4);

  // Overflow in the page geometry comes back unchanged, without the budget message wrapped around
  // it.
  auto overflow = uniform(1, -1, 1);
  auto page_error = resolve_fixed_state_budget(EngineConfig{}, std::span<const KvPageLayer>(overflow));
  ASSERT_FALSE(page_error);
  EXPECT_EQ(page_error.error().to_string(), "KV page value count overflowed Resource Governor accounting");
}

}  // namespace
}  // namespace sabrel::engine
