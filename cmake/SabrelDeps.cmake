# Finds the dependencies installed by scripts/setup-deps.
set(SABREL_DEPS_DIR ${CMAKE_SOURCE_DIR}/.deps)

set(_ort_lib ${SABREL_DEPS_DIR}/onnxruntime-lib/libonnxruntime.so.1)
set(_ort_inc ${SABREL_DEPS_DIR}/include)
if(NOT EXISTS ${_ort_lib} OR NOT EXISTS ${_ort_inc}/onnxruntime/onnxruntime_c_api.h)
  message(FATAL_ERROR "ONNX Runtime not found under ${SABREL_DEPS_DIR}; run scripts/setup-deps (or make setup)")
endif()
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION ${_ort_lib}
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES ${_ort_inc}/onnxruntime)
# The run path points at the cached library through .deps so executables find it.
set(SABREL_ORT_LIB_DIR ${SABREL_DEPS_DIR}/onnxruntime-lib)
set(SABREL_ONNX_PROTO ${SABREL_DEPS_DIR}/onnx/onnx.proto)

find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
find_package(Protobuf REQUIRED)
# The protobuf runtime as the components link it: the archive in executables,
# the shared library in the Python module. Only .textproto models, draft
# heads and pipelines use protobuf, yet as a shared library it was loaded
# and bound by every command at start: 5 to 10 ms and 2 MB (bench/startup).
# Debian's archive is not position-independent, so a shared object cannot
# take it.
find_library(SABREL_PROTOBUF_ARCHIVE NAMES libprotobuf.a)
find_package(ZLIB REQUIRED)
add_library(sabrel_protobuf INTERFACE)
target_include_directories(sabrel_protobuf SYSTEM INTERFACE ${Protobuf_INCLUDE_DIRS})
if(SABREL_PROTOBUF_ARCHIVE)
  target_link_libraries(sabrel_protobuf INTERFACE
    "$<IF:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>,${SABREL_PROTOBUF_ARCHIVE};ZLIB::ZLIB;Threads::Threads,protobuf::libprotobuf>")
else()
  target_link_libraries(sabrel_protobuf INTERFACE protobuf::libprotobuf)
endif()
set(SABREL_PYTHON /usr/bin/python3)
set(Python3_EXECUTABLE ${SABREL_PYTHON})  # Debian's python3 and python3-dev, not one found first on PATH
find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module)
