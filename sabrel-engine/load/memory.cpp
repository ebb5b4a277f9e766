/*
 * Sizes one KV cache page for the resource governor, builds the governor over fixed capacity
 * figures, and derives the scheduler's per-token byte cost from the page geometry. kv_page_bytes
 * feeds both build_host_governor and scheduler_settings. resolve_fixed_state_budget chains the
 * first two to read back the governor's resolved host RAM limit. Every size product goes through
 * overflow-checked helpers, so an oversized geometry becomes an error instead of a wrapped figure.
 */
#include "sabrel-engine/load/memory.h"

#include <memory>

#include "sabrel-engine/kv/bridge.h"

namespace sabrel::engine {

namespace {

// The arguments are copies, so a caller may pass the same variable as an input and as `out`, as
// kv_page_bytes does when it builds a product in place.
bool mul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool add(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace

std::vector<KvPageLayer> page_layers(const PresentKvLayout& layout) {
  std::vector<KvPageLayer> layers;
  layers.reserve(layout.geometry.size());
  for (const KvGeometry& g : layout.geometry)
    layers.push_back({static_cast<int64_t>(g.num_kv_heads), static_cast<uint64_t>(g.head_dim)});
  return layers;
}

base::Result<scheduler::PageGeometry> kv_page_bytes(std::optional<std::span<const KvPageLayer>> layers,
                                                    uint64_t page_size, bool quantized) {
  // A page size of 0 still counts one token per page, which keeps the division in
  // scheduler_settings defined. With page size 0 every layer's value count is 0, so the page bytes
  // fall to the floor of 1 below.
  const uint64_t tokens_per_page = page_size == 0 ? 1 : page_size;
  if (!layers) return scheduler::PageGeometry{tokens_per_page, tokens_per_page};
  uint64_t total = 0;
  for (const KvPageLayer& layer : *layers) {
    uint64_t values = 0;
    // Values per layer are K and V for each token, head and dimension: page size 16, 8 heads and
    // head dim 128 give 2 × 16 × 8 × 128 = 32768.
    if (layer.num_kv_heads < 0 || !mul(2, page_size, values) ||
        !mul(values, static_cast<uint64_t>(layer.num_kv_heads), values) || !mul(values, layer.head_dim, values))
      return base::fail("KV page value count overflowed Resource Governor accounting");
    uint64_t layer_bytes = 0;
    if (!quantized) {
      // Unquantised values take 4 bytes each, so that layer costs 131072 bytes.
      if (!mul(4, values, layer_bytes)) return base::fail("KV page byte size overflowed Resource Governor accounting");
    } else {
      // Quantised pages take one byte per value plus a 4-byte scale per token, head and K/V: for
      // that layer 2 × 16 × 8 × 4 = 1024 scale bytes, 33792 bytes in all.
      uint64_t scales = 0;
      if (!mul(2, page_size, scales) || !mul(scales, static_cast<uint64_t>(layer.num_kv_heads), scales) ||
          !mul(4, scales, scales))
        return base::fail("KV quantization scale size overflowed Resource Governor accounting");
      if (!add(values, scales, layer_bytes))
        return base::fail("KV page byte size overflowed Resource Governor accounting");
    }
    if (!add(total, layer_bytes, total))
      return base::fail("total KV page byte size overflowed Resource Governor accounting");
  }
  // A total of 0 (no layers, or zero heads or dimensions) is raised to 1 byte per page.
  return scheduler::PageGeometry{total == 0 ? 1 : total, tokens_per_page};
}

scheduler::GovernorResult<EngineGovernor> build_host_governor(scheduler::ResourceLimit vram_limit,
                                                              scheduler::ResourceLimit host_ram_limit,
                                                              std::optional<scheduler::ResourceLimit> disk_spill_limit,
                                                              bool allow_runtime_override,
                                                              scheduler::PageGeometry geometry) {
  auto vram = std::make_shared<scheduler::FixedCapacity>(kFixedVramBytes, kFixedVramBytes);
  auto host = std::make_shared<scheduler::FixedCapacity>(kFixedHostRamBytes, kFixedHostRamBytes);
  std::shared_ptr<const scheduler::CapacityProvider> disk;
  // Without a disk limit the disk provider stays null, matching the absent limit handed to the
  // governor.
  if (disk_spill_limit) disk = std::make_shared<scheduler::FixedCapacity>(kFixedDiskSpillBytes, kFixedDiskSpillBytes);
  auto governor = scheduler::HostGovernor::create({vram_limit, host_ram_limit, disk_spill_limit}, std::move(vram),
                                                  std::move(host), std::move(disk), scheduler::FixedReservations{},
                                                  geometry);
  if (!governor) return std::unexpected(std::move(governor.error()));
  return EngineGovernor{std::move(*governor), allow_runtime_override};
}

// Copies the concurrency and limit settings from the configuration. An explicit bytes_per_token
// wins; otherwise page bytes per token are rounded up, so 100 bytes over 16 tokens (6 remainder 4)
// costs 7 per token.
scheduler::SchedulerSettings scheduler_settings(const EngineConfig& config, scheduler::PageGeometry geometry) {
  scheduler::SchedulerSettings settings;
  settings.max_running = config.max_running;
  // tokens_per_page is never 0 (kv_page_bytes raises it to 1).
  settings.bytes_per_token = config.bytes_per_token
                                 ? *config.bytes_per_token
                                 : geometry.page_bytes / geometry.tokens_per_page +
                                       (geometry.page_bytes % geometry.tokens_per_page != 0 ? 1 : 0);
  settings.limit_wide = config.scheduler_limit_wide;
  settings.limit_narrow = config.scheduler_limit_narrow;
  return settings;
}

base::Result<uint64_t> resolve_fixed_state_budget(const EngineConfig& config,
                                                  std::optional<std::span<const KvPageLayer>> layers) {
  // Page sizing errors are returned as they are; only governor failures get the fixed-state
  // context below.
  auto geometry = kv_page_bytes(layers, config.kv_page_size, kv::is_quantized(config.kv_cache_dtype));
  if (!geometry) return std::unexpected(std::move(geometry.error()));
  auto governor = build_host_governor(config.vram_limit, config.host_ram_limit, config.disk_spill_limit,
                                      config.allow_runtime_override, *geometry);
  if (!governor)
    return std::unexpected(
        base::Error(governor.error()).context("failed to resolve the engine memory budget for decoder fixed state"));
  // The governor exists only to read its resolved host RAM limit and is destroyed on return.
  return governor->governor.snapshot().resolved_limits.host_ram_bytes;
}

base::Result<uint64_t> resolve_fixed_state_budget(const EngineConfig& config, const PresentKvLayout* layout) {
  // A null layout means a decoder without present KV, which kv_page_bytes prices at one byte per
  // token.
  if (!layout) return resolve_fixed_state_budget(config, std::nullopt);
  const std::vector<KvPageLayer> layers = page_layers(*layout);
  return resolve_fixed_state_budget(config, std::span<const KvPageLayer>(layers));
}

}  // namespace sabrel::engine
