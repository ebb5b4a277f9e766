// The media payload of a pipeline generation turned into named input tensors:
// the expansion summaries are checked to be in prompt order, and every
// preprocessing output becomes one tensor under its endpoint name after its
// declared element type and shape are checked against its data.
//
// The pipeline driver runs this for each `GenerateWithMedia` before it starts
// the generation; a failure ends that request alone, with the message's text.
// Messages follow the "What: ... Why: ... How: ..." pattern; the tensor
// builder's own error, when there is one, is kept behind as the cause.
#pragma once

#include <map>
#include <string>

#include "lib/base/error.h"
#include "sabrel-ort/binding/value.h"
#include "sabrel-server/drivers/driver.h"

namespace sabrel::server {

base::Result<std::map<std::string, ort::OrtTensor>> inject_pipeline_inputs(PipelineInputs inputs);

}  // namespace sabrel::server
