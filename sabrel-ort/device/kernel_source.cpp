/*
 * Returns the two program texts from the generated include, which are kept file-local in an
 * anonymous namespace.
 */
#include "sabrel-ort/device/kernel_source.h"

namespace sabrel::ort {
namespace {
#include "sabrel-ort/device/kernel_sources.inc"
}  // namespace

std::string_view argmax_kernel_source() { return kArgmaxProgram; }
std::string_view sample_kernel_source() { return kSampleProgram; }

}  // namespace sabrel::ort
