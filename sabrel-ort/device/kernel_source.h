// The CUDA C programs of the device sampler, compiled at run time with NVRTC.
//
// They are assembled at build time from device/kernels/: the device prelude,
// the row selection shared with the host build (host_selection.h), and the
// kernels. The argmax program defines argmax_f32, argmax_f16 and argmax_bf16;
// the sample program sample_f32, sample_f16 and sample_bf16, all with C
// linkage so that they keep these names in the PTX.
#pragma once

#include <string_view>

namespace sabrel::ort {

std::string_view argmax_kernel_source();
std::string_view sample_kernel_source();

}  // namespace sabrel::ort
