// How decoder run failures read to a user.
//
// When positions run past a model's embedding tables, ONNX Runtime fails a
// Gather with an index error whose text says nothing about context length.
// These mappings recognise that text and replace it with a message that says
// what to configure; every other failure keeps its own text.
#pragma once

#include <string_view>

#include "lib/base/error.h"
#include "sabrel-ort/binding/error.h"

namespace sabrel::engine {

// Lower-cased, the text contains "gather" and either "indices element out of
// data bounds" or both "idx=" and "out of".
bool is_context_overflow(std::string_view text);

// A runner failure: the context-length message on an overflow, else unchanged.
base::Error map_runner_error(base::Error error);
// A run of the general step: the context-length message on an overflow, else
// "ORT session run failed: {}".
base::Error map_session_run_error(const ort::OrtError& error);

}  // namespace sabrel::engine
