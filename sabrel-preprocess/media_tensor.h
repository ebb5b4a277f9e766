// `MediaTensor`: one named model input produced from a request's images or
// audio, handed to the model's driver with the generation request.
//
// Plain data, movable between threads; the driver builds the runtime tensor
// from it and drops it after the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sabrel-ort/binding/value.h"
#include "sabrel-preprocess/image_packed.h"

namespace sabrel::preprocess {

struct MediaTensor {
  std::string name;                      // "component.input"
  ImageTensorData data;                  // elements in the element type
  std::vector<int64_t> shape;            // produced
  std::vector<int64_t> declared_shape;   // the model's
  ort::ElementType element_type = ort::ElementType::Float32;
};

// An input failure of the media path, with the HTTP status the chat route
// answers with (400 for bad input, 500 for a server-side ordering fault).
struct MediaInputError {
  uint16_t status = 400;
  std::string message;
};

}  // namespace sabrel::preprocess
