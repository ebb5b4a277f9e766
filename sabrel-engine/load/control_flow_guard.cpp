/*
 * Warns at load time when an NVIDIA GPU provider asks for graph capture and the decoder file holds
 * control-flow nodes or cannot be read and scanned. capture_requested gates everything,
 * model_is_clean picks how the bytes are obtained (read and converted for text form, mapped
 * otherwise), and scan_is_clean decides from them; every failure along the way counts as not
 * clean, so the guard warns instead of failing.
 */
#include "sabrel-engine/load/control_flow_guard.h"

#include <fmt/format.h>

#include "lib/base/log.h"
#include "lib/base/mmap_file.h"
#include "sabrel-engine/load/control_flow_scan.h"
#include "sabrel-engine/load/model_files.h"
#include "sabrel-ort/binding/env.h"

namespace sabrel::engine {

namespace {

bool capture_requested(const ort::SessionConfig& config) {
  for (const ort::ExecutionProviderSpec& e : config.execution_providers)
    if (e.device.device_class == ort::DeviceClass::Gpu && ort::vendor_is_nvidia(e.device) && e.graph_capture_enabled)
      return true;
  return false;
}

// True when the scan finished cleanly and found a graph without control flow.
bool scan_is_clean(std::span<const std::byte> bytes) {
  auto scanned = scan_control_flow_nodes(bytes);
  // A decode error and a model with no graph field at all (an empty optional) both count as not
  // clean.
  if (!scanned || !*scanned) return false;
  for (const ScanNode& node : **scanned)
    if (is_control_flow_node(node)) return false;
  return true;
}

bool model_is_clean(const std::filesystem::path& model_file) {
  if (has_textproto_extension(model_file)) {
    auto bytes = read_model_file(model_file);
    if (!bytes) return false;
    return scan_is_clean(std::as_bytes(std::span<const uint8_t>(*bytes)));
  }
  auto mapped = base::MappedFile::open(model_file.string());
  if (!mapped) return false;
  return scan_is_clean(mapped->bytes());
}

}  // namespace

bool warn_on_control_flow(const ort::SessionConfig& config, const std::filesystem::path& model_file) {
  // The return value says only whether the guard applied: it is true even when the file could not
  // be opened or scanned.
  if (!capture_requested(config)) return false;
  if (!model_is_clean(model_file))
    base::log::warn("sabrel_engine::engine",
                    fmt::format(fmt::runtime(kControlFlowCaptureWarning), ort::path_display(model_file)));
  return true;
}

}  // namespace sabrel::engine
