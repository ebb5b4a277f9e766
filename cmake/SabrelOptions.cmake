# Compiler settings shared by every target.
option(SABREL_BUILD_BENCH "Build the benchmarks under bench/" OFF)
option(SABREL_SANITIZE "Build with AddressSanitizer and UBSan" OFF)
option(SABREL_FUZZ "Build fuzz targets (needs clang with libFuzzer)" OFF)
option(SABREL_UNITY "Compile each component library in batches of sources" ON)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# lld links the test binaries and the executable several times faster than
# the default linker; it is used when installed.
find_program(SABREL_LLD ld.lld)
if(SABREL_LLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_link_options(-fuse-ld=lld)
endif()

# Exact float reproduction needs plain IEEE arithmetic everywhere.
add_compile_options(-Wall -Wextra -ffp-contract=off -fno-fast-math)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports false positives on std::variant/optional moves at -O2,
  # and on std::string concatenation at -O3 (-Wrestrict, the Release build).
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized>)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()

if(SABREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # An interpreter that loads an instrumented module needs the runtime loaded
  # before anything else.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE SABREL_SANITIZER_PRELOAD OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
