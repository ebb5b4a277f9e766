// The image preprocessing program of a multimodal compatibility package,
// converted from its processor configuration.
//
// The processor configuration lists its image transforms in another
// runtime's vocabulary ("ConvertRGB", "Resize", "Rescale", "Normalize",
// "PatchImage", ...) with free attributes. This turns exactly one shape of
// processor into the system's typed program: a decode to RGB, a stretch
// resize to a fixed size, a rescale, a normalization and a flattened,
// channels-first patchify whose sizes agree with genai_config.json's vision
// section, with two outputs bound to the vision graph's pixel and grid
// inputs. The processor's order is kept; nothing is moved or guessed. The
// first value that is missing, malformed or not expressible by those ops ends
// the conversion with a short text naming the required fact, which the
// multimodal synthesis reports as missing semantics.
//
// The result is the `preprocessing` member of the synthesized metadata as a
// JSON object (keys in a fixed order), not yet a record: the synthesis reads
// the whole metadata tree back in one step. Whether the program compiles
// against the pixel input is checked by the synthesis afterwards.
//
// A pure function; any thread.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "lib/json/value.h"
#include "sabrel-genai-config/compat_config.h"
#include "sabrel-genai-config/genai_config.h"
#include "sabrel-genai-config/graph_ports.h"

namespace sabrel::genai {

// {"image": {"transforms": [...], "outputs": [pixels, grid_dimensions]}}, or
// the text of the first refusal. Only the element type names of the two
// ports are read.
std::expected<json::JsonObject, std::string> synthesize_image_program(std::span<const ProcessorTransform> transforms,
                                                                      const GenAiVision& vision,
                                                                      const GraphPort& pixel_port,
                                                                      const GraphPort& grid_port);

}  // namespace sabrel::genai
