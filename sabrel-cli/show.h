// The text `sabrel show` prints about a model directory: its resolved files,
// then what its inference metadata says about capabilities, sequence length,
// attention and quantisation.
//
// Labels are padded to 17 characters so the values line up. Records are
// shown in their debug rendering: the type name, then in braces each field
// (in declaration order, under its in-memory name) with its value; absent
// optional values as None, present ones as Some(...), texts quoted,
// enumerations by variant name. Pure functions.
#pragma once

#include <string>

#include "inference-metadata/inference_metadata.h"

namespace sabrel::cli {

std::string attention_debug(const metadata::AttentionConfig& attention);
std::string quantization_debug(const metadata::QuantizationIntent& quantization);

// The metadata lines of `show`, each ending in a line feed; empty when the
// metadata says none of these things.
std::string metadata_lines(const metadata::InferenceMetadata& m);

}  // namespace sabrel::cli
