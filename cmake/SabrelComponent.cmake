# One static library per component folder, plus one GoogleTest binary built from
# the folder's tests/ (sub-folders included) and registered with CTest.
#
#   sabrel_component(DEPS <targets...> [TEST_DEPS ...] [EXTRA_SOURCES ...]
#                    [SEPARATE_TEST_DIRS <dirs under tests/>...])
#
# The target is named after the folder: lib/base -> lib_base, sabrel-ort -> sabrel_ort.
# Sources are every *.cpp of the folder and its sub-folders outside tests/,
# except files named *_main.cpp. Test sub-folders named in SEPARATE_TEST_DIRS
# are left to the component's own CMakeLists (for binaries that need their
# own process environment).
function(sabrel_target_name dir out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  string(REPLACE "/" "_" name ${rel})
  string(REPLACE "-" "_" name ${name})
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(sabrel_component)
  # SUBDIRS is still accepted; sub-folders are picked up on their own now.
  cmake_parse_arguments(C "" "" "DEPS;TEST_DEPS;SUBDIRS;EXTRA_SOURCES;SEPARATE_TEST_DIRS" ${ARGN})
  sabrel_target_name(${CMAKE_CURRENT_SOURCE_DIR} name)
  set(here ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${here}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "^${here}/tests/")
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  add_library(${name} STATIC ${srcs} ${C_EXTRA_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${C_DEPS})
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
  target_compile_definitions(${target} PRIVATE
    SABREL_FIXTURE_DIR="${CMAKE_BINARY_DIR}/fixtures"
    SABREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    SABREL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(${target} fixtures)
  add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
  set_tests_properties(${target} PROPERTIES TIMEOUT 600)
endfunction()
