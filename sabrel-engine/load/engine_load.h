// The steps of the engine load that decide something from the model package
// alone, apart from the load sequence itself (engine_load.cpp) so that each
// rule can be checked on its own. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "inference-metadata/inference_metadata.h"
#include "lib/base/error.h"
#include "sabrel-engine/decode/state.h"
#include "sabrel-ort/binding/session.h"

namespace sabrel::engine {

// The cap of SABREL_KV_MAX_LEN from its raw value (none = unset): an unsigned
// decimal with an optional leading "+", white space around it allowed, above
// 0 and within 64 bits. Anything else means no cap, silently.
std::optional<uint64_t> parse_kv_max_len(const std::optional<std::string>& raw);

// What `choose_decode_plan` is told: the declared maximum length and the
// shared-buffer capacity, each lowered to `cap`, the attention window and its
// sink tokens. A declared window of 0 is an error.
base::Result<DecodePlanFacts> kv_capacity_facts(const metadata::InferenceMetadata& metadata,
                                                std::optional<uint64_t> cap);

// The KV element type the compatibility synthesis is told: that of the first
// past-like input ("float32", "float16", "bfloat16"), or none.
std::optional<std::string> kv_element_type_hint(std::span<const ort::IoTensorInfo> inputs);

// "Unsupported capabilities: [...]" when the metadata requires any capability
// outside the supported list.
base::Result<void> check_capabilities(const metadata::InferenceMetadata& metadata);

}  // namespace sabrel::engine
