# Precompiled headers for the test programs: the test framework and the heavy third-party headers
# most tests include are parsed once per build instead of once per test file. Every test program
# reuses the one header compiled for kavrin_test_pch, so their compile options must match it
# (KAVRIN_PCH, in the top CMakeLists.txt).
if(KAVRIN_PCH)
  find_package(fmt REQUIRED)
  find_package(nlohmann_json REQUIRED)
  file(WRITE ${CMAKE_BINARY_DIR}/kavrin_test_pch.cpp "")
  add_library(kavrin_test_pch STATIC ${CMAKE_BINARY_DIR}/kavrin_test_pch.cpp)
  target_link_libraries(kavrin_test_pch PUBLIC fmt::fmt nlohmann_json::nlohmann_json GTest::gtest
                        GTest::gmock Threads::Threads)
  target_precompile_headers(kavrin_test_pch PUBLIC <gtest/gtest.h> <gmock/gmock.h>
                            <nlohmann/json.hpp> <fmt/format.h> <string> <vector> <map>
                            <memory> <optional> <functional> <chrono>)
endif()

function(kavrin_test_pch target)
  if(KAVRIN_PCH)
    target_precompile_headers(${target} REUSE_FROM kavrin_test_pch)
  endif()
endfunction()

# kavrin_package(<library> [DEPS lib...] [TEST_DEPS lib...] [LABELS label...])
#
# Declares the static library of the package in the current folder from every .cpp file that is
# not a test, and one test binary from every *_test.cpp file, registered with CTest under the
# given labels (fast by default). A package without sources gets an interface library. Every
# *_fuzz.cpp file becomes a fuzz target (see kavrin_fuzz_target).
function(kavrin_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(fuzzers)
    list(REMOVE_ITEM srcs ${fuzzers})
  endif()
  # A program's main.cpp belongs to its executable, declared beside the package.
  list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${P_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()
  if(tests)
    if(NOT P_LABELS)
      set(P_LABELS fast)
    endif()
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_DEPS} GTest::gtest GTest::gmock
                          GTest::gtest_main)
    kavrin_test_pch(${name}_test)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${P_LABELS}" TIMEOUT 300)
  endif()
  foreach(fuzzer ${fuzzers})
    kavrin_fuzz_target(${name} ${fuzzer})
  endforeach()
endfunction()

# Fuzz targets. Each *_fuzz.cpp file defines the libFuzzer-style entry point
# LLVMFuzzerTestOneInput and becomes the program <library>_<stem>, linked against its package's
# library, with its saved corpus in fuzz/corpus/<program>/ and the inputs of faults found and
# mended in fuzz/regress/<program>/.
#
# KAVRIN_FUZZ_ENGINE chooses what drives the entry point:
#   replay  a plain main that runs the entry point over files and folders (any compiler); the
#           saved corpus is replayed as the CTest test <program>_replay, labelled fuzz;
#   afl     for a build whose compiler is one of AFL++'s (see `make fuzz`): AFL++'s in-process
#           driver with afl-g++-fast; with the classic afl-g++, whose instrumentation cannot host
#           that driver, the plain main, run once per input file.
# The build target kavrin_fuzz builds every fuzz program, and fuzz-targets.txt in the build folder
# lists them, one "<program> <path> <input>" a line, input being "persistent" or "file".
set(KAVRIN_FUZZ_ENGINE "replay" CACHE STRING "what drives the fuzz entry points: replay or afl")
set_property(CACHE KAVRIN_FUZZ_ENGINE PROPERTY STRINGS replay afl)
set(KAVRIN_FUZZ_CORPUS ${CMAKE_SOURCE_DIR}/fuzz/corpus)
set(KAVRIN_FUZZ_REGRESS ${CMAKE_SOURCE_DIR}/fuzz/regress)
set(KAVRIN_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz-targets.txt)
file(WRITE ${KAVRIN_FUZZ_LIST} "")
add_custom_target(kavrin_fuzz)
get_filename_component(compiler_name ${CMAKE_CXX_COMPILER} NAME)
if(KAVRIN_FUZZ_ENGINE STREQUAL "afl" AND NOT compiler_name MATCHES "^afl-(g|c|clang)")
  message(FATAL_ERROR "KAVRIN_FUZZ_ENGINE=afl needs one of AFL++'s compilers, not ${compiler_name}")
endif()
if(KAVRIN_FUZZ_ENGINE STREQUAL "afl" AND NOT compiler_name STREQUAL "afl-g++")
  find_library(KAVRIN_AFL_DRIVER AFLDriver PATHS /usr/lib/afl /usr/local/lib/afl NO_DEFAULT_PATH)
  if(NOT KAVRIN_AFL_DRIVER)
    message(FATAL_ERROR "AFL++'s libAFLDriver.a not found: install afl++ (scripts/install-deps)")
  endif()
  add_library(kavrin_fuzz_driver INTERFACE)
  target_link_libraries(kavrin_fuzz_driver INTERFACE ${KAVRIN_AFL_DRIVER})
  set(KAVRIN_FUZZ_INPUT persistent)
elseif(KAVRIN_FUZZ_ENGINE STREQUAL "afl" OR KAVRIN_FUZZ_ENGINE STREQUAL "replay")
  add_library(kavrin_fuzz_driver STATIC ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  set(KAVRIN_FUZZ_INPUT file)
else()
  message(FATAL_ERROR "KAVRIN_FUZZ_ENGINE must be replay or afl, not ${KAVRIN_FUZZ_ENGINE}")
endif()

function(kavrin_fuzz_target library source)
  get_filename_component(stem ${source} NAME_WE)
  set(target ${library}_${stem})
  add_executable(${target} ${source})
  target_link_libraries(${target} PRIVATE ${library} kavrin_fuzz_driver)
  add_dependencies(kavrin_fuzz ${target})
  file(APPEND ${KAVRIN_FUZZ_LIST} "${target} ${CMAKE_CURRENT_BINARY_DIR}/${target} ${KAVRIN_FUZZ_INPUT}\n")
  set(inputs)
  foreach(dir ${KAVRIN_FUZZ_CORPUS}/${target} ${KAVRIN_FUZZ_REGRESS}/${target})
    if(IS_DIRECTORY ${dir})
      list(APPEND inputs ${dir})
    endif()
  endforeach()
  if(KAVRIN_FUZZ_ENGINE STREQUAL "replay" AND inputs)
    add_test(NAME ${target}_replay COMMAND ${target} ${inputs})
    set_tests_properties(${target}_replay PROPERTIES LABELS fuzz TIMEOUT 120 ENVIRONMENT
                         "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
  endif()
endfunction()
