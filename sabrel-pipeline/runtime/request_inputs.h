// Where a request meets the optional inputs its components declare.
//
// `Pipeline::resolve_request_inputs` (request_inputs.cpp) checks the
// request's presence keys and every optional input against the request and
// the component graphs, learns the sizes of the fallback shapes' symbols from
// static graph dimensions and supplied tensors, checks that every request
// tensor fits the graph input it feeds, and returns the routed tensor map of
// the run: the request's tensors unchanged plus one zero tensor for each
// absent optional input nothing supplies. It runs once per request, before
// any component; an error releases the request's tensors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/base/error.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/binding/value.h"
#include "sabrel-pipeline/runtime/routed_tensors.h"

namespace sabrel::pipeline {

// Symbol name -> size, for one resolution.
using FallbackSymbols = std::unordered_map<std::string, int64_t, EndpointHash, std::equal_to<>>;

// Learns `symbol` = `size` while resolving `destination`: a negative
// (dynamic) size and a size that differs from an earlier one are refused.
base::Result<void> bind_fallback_symbol(FallbackSymbols& symbols, std::string_view symbol, int64_t size,
                                        std::string_view destination);

// A request tensor supplied under `key` that feeds the graph input
// `destination` must have the input's rank and every static dimension.
base::Result<void> check_request_tensor_shape(std::string_view key, const ort::OrtTensor& tensor,
                                              std::string_view destination, const ort::IoTensorInfo& input);

}  // namespace sabrel::pipeline
