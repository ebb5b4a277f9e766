// The engine's memory accounting at load: the byte size of one KV page, the
// resource governor built from the configured limits, and the request
// scheduler's settings.
//
// The governor's capacity providers are fixed figures on this system (no GPU
// memory query): 16 GiB of VRAM, 8 GiB of host RAM and, only when a disk
// limit is configured, 16 GiB of disk spill. The model's fixed reservations
// are zero. Everything here runs once per load; pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/engine_config.h"
#include "sabrel-scheduler/governor.h"
#include "sabrel-scheduler/request_scheduler.h"

namespace sabrel::engine {

struct PresentKvLayout;

inline constexpr uint64_t kFixedVramBytes = 17179869184ull;
inline constexpr uint64_t kFixedHostRamBytes = 8589934592ull;
inline constexpr uint64_t kFixedDiskSpillBytes = 17179869184ull;

// One decoder layer's KV geometry as the page accounting reads it.
struct KvPageLayer {
  int64_t num_kv_heads = 0;
  uint64_t head_dim = 0;
};

// The geometry of every layer of a decoder's present-KV layout.
std::vector<KvPageLayer> page_layers(const PresentKvLayout& layout);

// Page bytes (K and V of every layer) and tokens per page (the page size, or
// 1 for 0). No layers given (`layers` none) means a model without present KV:
// one byte per token. A quantised page stores one byte per value plus one f32
// scale per token, head and K/V. Every overflow is an error, never a wrap.
base::Result<scheduler::PageGeometry> kv_page_bytes(std::optional<std::span<const KvPageLayer>> layers,
                                                    uint64_t page_size, bool quantized);

struct EngineGovernor {
  scheduler::HostGovernor governor;
  bool allow_runtime_override = false;
};

// The governor over the fixed capacity providers; its error is the
// governor's (the load wraps it as "Failed to initialize Resource Governor: {}").
scheduler::GovernorResult<EngineGovernor> build_host_governor(scheduler::ResourceLimit vram_limit,
                                                              scheduler::ResourceLimit host_ram_limit,
                                                              std::optional<scheduler::ResourceLimit> disk_spill_limit,
                                                              bool allow_runtime_override,
                                                              scheduler::PageGeometry geometry);

// The scheduler's settings: `bytes_per_token` of the configuration, else the
// page bytes per token rounded up.
scheduler::SchedulerSettings scheduler_settings(const EngineConfig& config, scheduler::PageGeometry geometry);

// The host RAM limit in bytes that a decoder's fixed state may use under this
// configuration (a governor is built for the query and dropped).
base::Result<uint64_t> resolve_fixed_state_budget(const EngineConfig& config,
                                                  std::optional<std::span<const KvPageLayer>> layers);
// The same for a decoder's layout (none: a decoder without present KV).
base::Result<uint64_t> resolve_fixed_state_budget(const EngineConfig& config, const PresentKvLayout* layout);

}  // namespace sabrel::engine
