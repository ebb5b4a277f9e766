# Writes the device sampler's two CUDA C programs, assembled from the files of
# this folder, as C++ string constants into OUT (run at build time with -P).
#   argmax program: device_prelude.inc + row_select.inc + argmax_kernels.inc
#   sample program: device_prelude.inc + row_select.inc + sample_kernels.inc
set(_delim "sabrel_src")
foreach(_part device_prelude row_select argmax_kernels sample_kernels)
  file(READ ${DIR}/${_part}.inc _${_part})
  string(FIND "${_${_part}}" ")${_delim}\"" _at)
  if(NOT _at EQUAL -1)
    message(FATAL_ERROR "${_part}.inc contains the raw string delimiter )${_delim}\"")
  endif()
endforeach()
set(_common "${_device_prelude}\n${_row_select}\n")
file(WRITE ${OUT}.tmp
  "// Generated at build time from sabrel-ort/device/kernels/*.inc by embed.cmake; edit those files.\n"
  "inline constexpr char kArgmaxProgram[] = R\"${_delim}(${_common}${_argmax_kernels})${_delim}\";\n"
  "inline constexpr char kSampleProgram[] = R\"${_delim}(${_common}${_sample_kernels})${_delim}\";\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
