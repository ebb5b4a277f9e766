# One static library per component folder, plus one GoogleTest binary built from
# the folder's tests/ (sub-folders included) and registered with CTest.
#
#   sabrel_component(DEPS <targets...> [TEST_DEPS ...] [EXTRA_SOURCES ...]
#                    [SEPARATE_TEST_DIRS <dirs under tests/>...]
#                    [STANDALONE <sources>...])
#
# The target is named after the folder: lib/base -> lib_base, sabrel-ort -> sabrel_ort.
# Sources are every *.cpp of the folder and its sub-folders outside tests/,
# except files named *_main.cpp. Test sub-folders named in SEPARATE_TEST_DIRS
# are left to the component's own CMakeLists (for binaries that need their
# own process environment).
#
# The library compiles its sources in batches (unity build, SABREL_UNITY):
# most of a unit's time goes to our own headers and the templates they
# instantiate, and a batch pays for them once. Sources of one batch share a
# translation unit, so file-local names (anonymous namespaces, statics) must
# differ between them; a source whose file-local names clash with a
# neighbour's is listed in STANDALONE (paths relative to the folder) and
# compiled on its own.
function(sabrel_target_name dir out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  string(REPLACE "/" "_" name ${rel})
  string(REPLACE "-" "_" name ${name})
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(sabrel_component)
  # SUBDIRS is still accepted; sub-folders are picked up on their own now.
  cmake_parse_arguments(C "" "" "DEPS;TEST_DEPS;SUBDIRS;EXTRA_SOURCES;SEPARATE_TEST_DIRS;STANDALONE" ${ARGN})
  sabrel_target_name(${CMAKE_CURRENT_SOURCE_DIR} name)
  set(here ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${here}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "^${here}/tests/")
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  add_library(${name} STATIC ${srcs} ${C_EXTRA_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${C_DEPS})
  if(SABREL_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    list(TRANSFORM C_STANDALONE PREPEND ${here}/)
    set_source_files_properties(${C_STANDALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  set(SABREL_LAST_COMPONENT ${name} PARENT_SCOPE)

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${here}/tests/*.cpp)
  foreach(sub IN LISTS C_SEPARATE_TEST_DIRS)
    list(FILTER tests EXCLUDE REGEX "^${here}/tests/${sub}/")
  endforeach()
  if(tests)
    sabrel_test_binary(${name}_tests SOURCES ${tests} DEPS ${name} ${C_TEST_DEPS})
  endif()
endfunction()

# A GoogleTest binary registered as one CTest test. Tests find generated
# fixtures through SABREL_FIXTURE_DIR and test helpers through SABREL_BINARY_DIR.
function(sabrel_test_binary target)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  # Line tables only for the test sources themselves: a third of their compile
  # time went to full debug information, while failures name file and line
  # without it and the libraries under test keep theirs.
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
  target_compile_definitions(${target} PRIVATE
    SABREL_FIXTURE_DIR="${CMAKE_BINARY_DIR}/fixtures"
    SABREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    SABREL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(${target} fixtures)
  add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
  set_tests_properties(${target} PROPERTIES TIMEOUT 600)
endfunction()
