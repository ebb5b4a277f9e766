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
#include "sabrel-engine/load/model_files.h"

namespace sabrel::cli {

std::string attention_debug(const metadata::AttentionConfig& attention);
std::string quantization_debug(const metadata::QuantizationIntent& quantization);

// The file lines of `show`, each ending in a line feed: the directory, the
// decoder graph, the tokenizer, the metadata file or "(none)", the directory's
// genai_config.json when it is a regular file, and whether a speculator
// description was found. Looks at the file system for genai_config.json only.
std::string file_lines(const engine::ModelFiles& files);

// The metadata lines of `show`, each ending in a line feed; empty when the
// metadata says none of these things.
std::string metadata_lines(const metadata::InferenceMetadata& m);

}  // namespace sabrel::cli
