// How decoder run failures read to a user.
//
// When positions run past a model's embedding tables, ONNX Runtime fails a
// Gather with an index error whose text says nothing about context length.
// These mappings recognise that text and replace it with a message that says
// what to configure; every other failure keeps its own text. The same index
// error comes from a token id past the token embedding table: when the step's
// own tokens show that is what happened, it reads as an invalid token id.
#pragma once

#include <cstdint>
#include <span>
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
// The same for a step that fed `tokens`: an index error naming one of them
// past the table's last row is "invalid token id {}: the model's token ids end
// at {}".
base::Error map_session_run_error(const ort::OrtError& error, std::span<const uint32_t> tokens);

}  // namespace sabrel::engine
