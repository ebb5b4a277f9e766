// The load's guard for CUDA graph capture: a warning when the decoder about to
// be opened with capture explicitly on holds control-flow operators.
//
// Runs on the loading thread; reads the decoder file (mapped, or converted
// from text form) only when the guard applies.
#pragma once

#include <filesystem>
#include <string_view>

#include "sabrel-ort/binding/provider.h"

namespace sabrel::engine {

inline constexpr std::string_view kControlFlowCaptureWarning =
    "ORT CUDA graph capture was explicitly enabled for model '{}', but it contains control-flow nodes "
    "(If/Loop/Scan); capture may fail or run substantially slower";

// The load's guard: only when the configuration has an NVIDIA GPU entry and
// graph capture on, scans the decoder file (text-form models converted first)
// and warns (target sabrel_engine::engine) when it holds control flow or
// cannot be scanned. Never fails and changes nothing. Returns whether the
// file was scanned at all.
bool warn_on_control_flow(const ort::SessionConfig& config, const std::filesystem::path& model_file);

}  // namespace sabrel::engine
