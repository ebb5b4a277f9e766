// The options an `Engine` is built with, and the choice of decoder backend.
//
// `EngineConfig` is plain data, copied or moved into `Engine::load`, which
// consumes it: the scheduler limits, the KV page geometry and storage type,
// the memory limits of the resource governor, the default speculation, the
// external KV store settings and the decoder backend. After the load nothing
// reads the record again; the components keep the values they were given.
//
// `resolve_decode_backend` settles an `Auto` backend from SABREL_BACKEND,
// read at every call (not from the start-up snapshot). This build runs only
// ONNX Runtime: the load refuses `Native` with `kNativeBackendLoadMessage`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "sabrel-engine/speculative/mode.h"
#include "sabrel-kv/local_tiered.h"
#include "sabrel-kv/page_storage.h"
#include "sabrel-scheduler/resource_limit.h"

namespace sabrel::engine {

enum class EngineDecodeBackend : uint8_t { Auto = 0, Ort = 1, Native = 2 };

// "Auto", "Ort", "Native".
std::string_view decode_backend_name(EngineDecodeBackend backend);

// Settings of the local tiered KV store behind the connector bridge.
using kv::KvCompression;
using kv::LocalTieredConfig;

struct EngineConfig {
  // KV bytes the scheduler charges per token; none = page bytes / tokens per page.
  std::optional<uint64_t> bytes_per_token;
  uint64_t max_running = 32;
  // Kept with the scheduler's settings; admission does not use them.
  uint64_t scheduler_limit_wide = 65536;
  uint16_t scheduler_limit_narrow = 256;
  std::optional<std::filesystem::path> draft_model_dir;
  std::optional<std::string> connector_namespace;
  // None: the connector bridge is disabled.
  std::optional<LocalTieredConfig> connector;
  uint64_t connector_chunk_tokens = 256;  // 0 means 256
  double connector_cost_per_token = 0.05;
  uint8_t connector_chunk_class = 1;
  // The default for requests that name none.
  SpeculationMode speculation = speculation::Disabled{};
  scheduler::ResourceLimit vram_limit = scheduler::ResourceLimit::of_fraction(0.9f);
  scheduler::ResourceLimit host_ram_limit = scheduler::ResourceLimit::of_fraction(0.25f);
  // None: no disk tier.
  std::optional<scheduler::ResourceLimit> disk_spill_limit;
  uint64_t kv_page_count = 1024;
  uint64_t kv_page_size = 16;
  // Draft tokens per speculative round when the request gives none; 0 counts as 1.
  uint64_t draft_speculative_tokens = 4;
  bool allow_runtime_override = false;
  EngineDecodeBackend decode_backend = EngineDecodeBackend::Auto;
  kv::KvCacheDtype kv_cache_dtype = kv::KvCacheDtype::F32;
};

inline constexpr std::string_view kNativeBackendLoadMessage =
    "native decoder backend requires building sabrel-engine with the 'native-backend' feature; set "
    "decode_backend = EngineDecodeBackend::Ort (or SABREL_BACKEND=ort) to run this model on ONNX Runtime";
inline constexpr std::string_view kNativeBackendGenerateMessage =
    "native decoder backend requires building sabrel-engine with the 'native-backend' feature";

// `Ort` and `Native` as configured; `Auto` from SABREL_BACKEND (unset: Auto).
base::Result<EngineDecodeBackend> resolve_decode_backend(EngineDecodeBackend configured);

// The same with the variable's raw bytes given (none = unset).
base::Result<EngineDecodeBackend> resolve_decode_backend(EngineDecodeBackend configured,
                                                         const std::optional<std::string>& raw_env);

}  // namespace sabrel::engine
