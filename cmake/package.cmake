# Test programs are compiled with -Og and line tables only (-g1): enough for a backtrace, a
# debugger or a sanitizer report, and far cheaper to compile and link than -O2 with full debug
# information. The code under test, in the package libraries, keeps the build type's options.
# The test programs' precompiled headers are made with the same options, since a header
# precompiled under other optimisation or debug options is not used.
set(KAVRIN_TEST_OPTIONS -Og -g1 CACHE STRING "compile options of the test programs' own sources")

# Every test program's main (src/base/testmain/main.cpp): GoogleTest's, and the stacks of a test that
# runs for long printed before CTest stops it.
add_library(kavrin_test_main STATIC ${CMAKE_SOURCE_DIR}/src/base/testmain/main.cpp)
target_link_libraries(kavrin_test_main PUBLIC GTest::gtest Threads::Threads)
target_compile_options(kavrin_test_main PRIVATE ${KAVRIN_TEST_OPTIONS})

# Precompiled headers for the test programs: the test framework and the heavy third-party headers
# most tests include are parsed once per build instead of once per test file. A precompiled header
# is only used by compiles with the options it was made with, and some libraries (re2's, through
# the SQLite dialect) ask for -pthread, which defines _REENTRANT: so there are two, one made
# without and one with -pthread, and each test program reuses the one its options match. The
# choice is made once every package is declared (kavrin_choose_test_pch), since a program's
# libraries may be declared after it.
if(KAVRIN_PCH)
  find_package(fmt REQUIRED)
  find_package(nlohmann_json REQUIRED)
  file(WRITE ${CMAKE_BINARY_DIR}/kavrin_test_pch.cpp "")
  foreach(pch kavrin_test_pch kavrin_test_pch_pthread)
    add_library(${pch} STATIC ${CMAKE_BINARY_DIR}/kavrin_test_pch.cpp)
    target_link_libraries(${pch} PUBLIC fmt::fmt nlohmann_json::nlohmann_json GTest::gtest
                          GTest::gmock Threads::Threads)
    target_compile_options(${pch} PRIVATE ${KAVRIN_TEST_OPTIONS})
    target_precompile_headers(${pch} PUBLIC <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
                              <fmt/format.h> <string> <vector> <map> <memory> <optional>
                              <functional> <chrono>)
  endforeach()
  target_compile_options(kavrin_test_pch_pthread PUBLIC -pthread)
  # The package libraries' own: the same third-party headers and the standard ones most of their
  # sources include, made with the libraries' options. (Only headers from outside the tree: the
  # warnings of the tree's own headers stay those of each compile.)
  foreach(pch kavrin_lib_pch kavrin_lib_pch_pthread)
    add_library(${pch} STATIC ${CMAKE_BINARY_DIR}/kavrin_test_pch.cpp)
    target_link_libraries(${pch} PUBLIC fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
    target_precompile_headers(${pch} PUBLIC <nlohmann/json.hpp> <fmt/format.h> <algorithm> <any>
                              <atomic> <chrono> <condition_variable> <expected> <filesystem>
                              <functional> <map> <memory> <mutex> <optional> <set> <string>
                              <string_view> <thread> <utility> <variant> <vector>)
  endforeach()
  target_compile_options(kavrin_lib_pch_pthread PUBLIC -pthread)
  # The benchmark programs' own: Google Benchmark and the same third-party headers, made with
  # the libraries' options, which the benchmarks are compiled with.
  find_package(benchmark QUIET)
  if(TARGET benchmark::benchmark)
    foreach(pch kavrin_bench_pch kavrin_bench_pch_pthread)
      add_library(${pch} STATIC ${CMAKE_BINARY_DIR}/kavrin_test_pch.cpp)
      target_link_libraries(${pch} PUBLIC fmt::fmt nlohmann_json::nlohmann_json
                            benchmark::benchmark Threads::Threads)
      target_precompile_headers(${pch} PUBLIC <benchmark/benchmark.h> <nlohmann/json.hpp>
                                <fmt/format.h> <string> <vector> <map> <memory> <optional>
                                <functional> <chrono>)
    endforeach()
    target_compile_options(kavrin_bench_pch_pthread PUBLIC -pthread)
  endif()
endif()

# Registers a package library for the libraries' precompiled header (see kavrin_choose_test_pch).
function(kavrin_lib_pch target)
  if(KAVRIN_PCH)
    set_property(GLOBAL APPEND PROPERTY KAVRIN_LIB_PCH_TARGETS ${target})
    kavrin_defer_pthread_mark(${target})
  endif()
endfunction()

function(kavrin_test_pch target)
  if(KAVRIN_PCH)
    set_property(GLOBAL APPEND PROPERTY KAVRIN_PCH_TARGETS ${target})
    kavrin_defer_pthread_mark(${target})
  endif()
endfunction()

# Libraries found with pkg-config are only visible in the folder that looked for them, so each
# folder marks its own targets (property KAVRIN_PTHREAD) at its end, and the final choice follows
# the marks through the package libraries.
function(kavrin_defer_pthread_mark target)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL kavrin_mark_pthread [[${target}]])")
endfunction()

function(kavrin_mark_pthread target)
  kavrin_uses_pthread(${target} found)
  if(found)
    set_property(TARGET ${target} PROPERTY KAVRIN_PTHREAD TRUE)
  endif()
endfunction()

# True in `out` when `target`, or a library it links directly or through others, is compiled with
# -pthread or marked so by its folder.
function(kavrin_uses_pthread target out)
  set(stack ${target})
  set(seen)
  set(found FALSE)
  list(LENGTH stack left)
  while(left GREATER 0 AND NOT found)
    list(POP_BACK stack t)
    list(LENGTH stack left)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      list(APPEND stack ${aliased})
      continue()
    endif()
    set(opts)
    set(libs)
    get_target_property(type ${t} TYPE)
    get_target_property(imported ${t} IMPORTED)
    if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT imported)
      get_target_property(own ${t} COMPILE_OPTIONS)
      get_target_property(linked ${t} LINK_LIBRARIES)
      list(APPEND opts ${own})
      list(APPEND libs ${linked})
    endif()
    get_target_property(marked ${t} KAVRIN_PTHREAD)
    get_target_property(iface ${t} INTERFACE_COMPILE_OPTIONS)
    get_target_property(ilinked ${t} INTERFACE_LINK_LIBRARIES)
    list(APPEND opts ${iface})
    list(APPEND libs ${ilinked})
    if(marked OR "-pthread" IN_LIST opts)
      set(found TRUE)
    endif()
    foreach(lib ${libs})
      # Link items may be generator expressions ($<LINK_ONLY:x>); the name inside is what counts.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
      if(TARGET ${lib})
        list(APPEND stack ${lib})
        list(LENGTH stack left)
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Gives every test program registered by kavrin_test_pch the precompiled header made with its own
# threading option. Runs at the end of the top folder.
function(kavrin_choose_test_pch)
  get_property(targets GLOBAL PROPERTY KAVRIN_PCH_TARGETS)
  kavrin_reuse_pch(kavrin_test_pch ${targets})
  # The package libraries likewise; the sources generated from data (embedded files, tables)
  # include none of those headers and are compiled without it.
  get_property(libraries GLOBAL PROPERTY KAVRIN_LIB_PCH_TARGETS)
  kavrin_reuse_pch(kavrin_lib_pch ${libraries})
  foreach(target ${libraries})
    get_target_property(sources ${target} SOURCES)
    foreach(source ${sources})
      get_source_file_property(generated ${source} TARGET_DIRECTORY ${target} GENERATED)
      if(generated)
        set_source_files_properties(${source} TARGET_DIRECTORY ${target}
                                    PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endforeach()
endfunction()

# Gives each target the precompiled header `pch`, or `pch`_pthread when the target builds with
# the threading option.
function(kavrin_reuse_pch pch)
  foreach(target ${ARGN})
    kavrin_uses_pthread(${target} pthread)
    if(pthread)
      target_precompile_headers(${target} REUSE_FROM ${pch}_pthread)
    else()
      target_precompile_headers(${target} REUSE_FROM ${pch})
    endif()
  endforeach()
endfunction()

# The executables of `dir` and the folders below it, in `out`.
function(kavrin_executables dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    kavrin_executables(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The benchmark programs of `dir` and the folders below it, in `out`: the executables that link
# Google Benchmark (each folder declares its own with add_executable), with MARKED also those
# their folders mark with the property KAVRIN_BENCHMARK.
function(kavrin_benchmark_programs dir out)
  cmake_parse_arguments(PARSE_ARGV 2 arg "MARKED" "" "")
  kavrin_executables(${dir} programs)
  set(found)
  foreach(t ${programs})
    get_target_property(libs ${t} LINK_LIBRARIES)
    get_target_property(marked ${t} KAVRIN_BENCHMARK)
    if((arg_MARKED AND marked) OR "benchmark::benchmark" IN_LIST libs
       OR "benchmark::benchmark_main" IN_LIST libs)
      list(APPEND found ${t})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# A benchmark source of the program `group` (bench/<group> in the build): the benchmark sources of
# one area are compiled as one unit, so the heavy headers and the precompiled header's own cost at
# the end of a unit are paid once per area, not once per source. The program runs every benchmark
# of its sources (--benchmark_filter picks); its main is bench/group_main.cpp, and a source ends
# with KAVRIN_BENCHMARK_MAIN (bench/quick.h) or BENCHMARK_MAIN(), which adds no main there
# (bench/group.h). Each source keeps its file-local names in a namespace named after it. LIBS are linked, DEFINES are compile definitions of the program.
function(kavrin_benchmark group)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBS;DEFINES")
  set_property(GLOBAL APPEND PROPERTY KAVRIN_BENCH_GROUPS ${group})
  set_property(GLOBAL APPEND PROPERTY KAVRIN_BENCH_${group}_SOURCES ${arg_SOURCES})
  set_property(GLOBAL APPEND PROPERTY KAVRIN_BENCH_${group}_LIBS ${arg_LIBS})
  set_property(GLOBAL APPEND PROPERTY KAVRIN_BENCH_${group}_DEFINES ${arg_DEFINES})
endfunction()

# Makes the programs of kavrin_benchmark, in the top folder once every package is declared.
function(kavrin_make_benchmark_groups)
  find_package(benchmark QUIET)
  get_property(groups GLOBAL PROPERTY KAVRIN_BENCH_GROUPS)
  if(NOT TARGET benchmark::benchmark OR NOT groups)
    return()
  endif()
  list(REMOVE_DUPLICATES groups)
  foreach(group ${groups})
    get_property(sources GLOBAL PROPERTY KAVRIN_BENCH_${group}_SOURCES)
    get_property(libs GLOBAL PROPERTY KAVRIN_BENCH_${group}_LIBS)
    get_property(defines GLOBAL PROPERTY KAVRIN_BENCH_${group}_DEFINES)
    list(REMOVE_DUPLICATES libs)
    add_executable(${group} ${sources} ${CMAKE_SOURCE_DIR}/bench/group_main.cpp)
    target_link_libraries(${group} PRIVATE ${libs} benchmark::benchmark)
    target_compile_definitions(${group} PRIVATE KAVRIN_BENCHMARK_GROUP ${defines})
    # One unit whatever KAVRIN_UNITY says: the sources are written to share it.
    set_target_properties(${group} PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0
      UNITY_BUILD_CODE_BEFORE_INCLUDE "#include \"group.h\"")
  endforeach()
endfunction()

# Every benchmark program runs once as a test of the label bench: `<program> --quick`, a smoke run
# of each of its cases at the smallest size and for one round (bench/quick.h), which fails on a
# measurement that ended with an error (a case that lacks PostgreSQL or a program the machine has
# not is skipped). `make test` runs them in a stage of their own, once the benchmarks are built;
# run alone (ctest -L bench, or a plain ctest) they first build the benchmarks, in the idle
# scheduling class, as the test kavrin_benchmarks_build. The benchmark programs are the group
# programs (build/bench/*_benchmarks) and those of their own named *_bench.
#
# What each takes of the processors when it runs with --quick, as kavrin_test_share says it
# (program|kind|slots|seconds, measured on 15 busy cores): those that mostly wait (on PostgreSQL,
# on a live channel in real time) take a "waits" slot, those that keep several processors busy
# (ffmpeg's encodes, many clients at once) two "cpu" slots. The programs not named take one "cpu"
# slot for about 10 seconds.
set(KAVRIN_BENCHMARK_SHARES
    "kavrin_api_benchmarks|waits|1|60" "salverin_api_benchmarks|waits|1|90"
    "salverin_claim_bench|waits|1|30" "livetv_first_segment_bench|waits|1|30"
    "kavrin_data_benchmarks|waits|1|25" "kavrin_services_benchmarks|waits|1|30"
    "media_benchmarks|cpu|2|120" "hls_bench|cpu|2|20" "playback_e2e_bench|cpu|2|20"
    "salverin_worker_chain_bench|cpu|2|20" "salverin_worker_benchmarks|cpu|2|15"
    "kavrin_worker_benchmarks|cpu|1|25")
function(kavrin_benchmark_tests)
  kavrin_benchmark_test_programs(${CMAKE_SOURCE_DIR} programs)
  if(NOT programs)
    return()
  endif()
  # A shell that runs its arguments in the idle class where the system has it, else at the
  # lowest priority (the Makefile's IDLE).
  set(idle sh -c "chrt --idle 0 true 2>/dev/null && exec chrt --idle 0 \"$@\" || exec nice -n 19 \"$@\""
      idle)
  add_test(NAME kavrin_benchmarks_build
           COMMAND ${idle} ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target kavrin_benchmarks)
  set_tests_properties(kavrin_benchmarks_build PROPERTIES LABELS bench TIMEOUT 3600
                       FIXTURES_SETUP kavrin_benchmarks RESOURCE_GROUPS "waits:1" COST 1000)
  foreach(program ${programs})
    set(kind cpu)
    set(slots 1)
    set(seconds 10)
    foreach(share ${KAVRIN_BENCHMARK_SHARES})
      string(REPLACE "|" ";" parts "${share}")
      list(GET parts 0 name)
      if(name STREQUAL program)
        list(GET parts 1 kind)
        list(GET parts 2 slots)
        list(GET parts 3 seconds)
      endif()
    endforeach()
    add_test(NAME bench_${program} COMMAND $<TARGET_FILE:${program}> --quick)
    set_tests_properties(bench_${program} PROPERTIES LABELS bench TIMEOUT ${KAVRIN_TEST_TIMEOUT}
                         FIXTURES_REQUIRED "kavrin_benchmarks;kavrin_test_schemas"
                         RESOURCE_GROUPS "${kind}:${slots}" COST ${seconds})
  endforeach()
endfunction()

# The benchmark programs of `dir` and the folders below it that a test runs, in `out`: the group
# programs and those of their own named *_bench.
function(kavrin_benchmark_test_programs dir out)
  kavrin_benchmark_programs(${dir} programs MARKED)
  list(FILTER programs INCLUDE REGEX "(_benchmarks|_bench)$")
  set(${out} ${programs} PARENT_SCOPE)
endfunction()

# Gives every benchmark program the precompiled header made with its own threading option.
function(kavrin_choose_bench_pch)
  if(NOT TARGET kavrin_bench_pch)
    return()
  endif()
  kavrin_benchmark_programs(${CMAKE_SOURCE_DIR} targets)
  kavrin_reuse_pch(kavrin_bench_pch ${targets})
endfunction()
if(KAVRIN_PCH)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kavrin_choose_test_pch)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kavrin_choose_bench_pch)
endif()

# Unity builds: a package's sources are compiled a few at a time as one translation unit, so the
# standard library, nlohmann and the other heavy headers are parsed once per batch instead of once
# per file. File-local names must therefore be unique within a package; a source that cannot share
# a unit is left out with the SKIP_UNITY_BUILD_INCLUSION source property in its folder.
# -DKAVRIN_UNITY=OFF compiles every source on its own, which shows a source that does not include
# what it uses (a batch can hide that behind an earlier source of the same unit).
option(KAVRIN_UNITY "compile the sources of each package in batches (unity build)" ON)
set(KAVRIN_UNITY_BATCH 16 CACHE STRING "sources per translation unit of a unity build")
# A package may group its sources into units by module (UNITY_BUILD_MODE GROUP), so that a change
# recompiles its module's unit only. A build that is made once and thrown away (CI) turns that off
# and compiles them in plain batches: fewer units, each heavy header parsed fewer times.
option(KAVRIN_UNITY_GROUPS "compile packages that group their units by module in those groups" ON)

function(kavrin_unity target)
  if(KAVRIN_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${KAVRIN_UNITY_BATCH})
    # In a batch, a source's file-local types look to the compiler as if they came from a header,
    # so a class whose private Impl holds one is reported; compiled alone the same code is clean.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    # The sources a folder compiles on its own are marked after the target is declared (a deferred
    # call reads its variables when it runs, hence the target's name is written into it now).
    cmake_language(EVAL CODE "cmake_language(DEFER CALL kavrin_unity_balance [[${target}]])")
  endif()
endfunction()

# Spreads the batched sources of a target evenly over the fewest batches of at most
# KAVRIN_UNITY_BATCH sources: 27 sources make batches of 14 and 13 rather than 16 and 11, so the
# same number of units is compiled and the longest of them is shorter.
function(kavrin_unity_balance target)
  get_target_property(sources ${target} SOURCES)
  set(count 0)
  foreach(source ${sources})
    get_source_file_property(skip ${source} SKIP_UNITY_BUILD_INCLUSION)
    if(source MATCHES "\\.cpp$" AND NOT skip)
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  if(count GREATER 0)
    math(EXPR batches "(${count} + ${KAVRIN_UNITY_BATCH} - 1) / ${KAVRIN_UNITY_BATCH}")
    math(EXPR size "(${count} + ${batches} - 1) / ${batches}")
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${size})
  endif()
endfunction()

# Library code builds without warnings; CI makes that a rule (-DKAVRIN_WERROR=ON). Test programs,
# benchmarks and fuzz drivers are left out: their warnings come mostly from the test framework's
# macros under -Og.
option(KAVRIN_WERROR "treat warnings in the packages' library code as errors" OFF)

function(kavrin_test_options target)
  target_compile_options(${target} PRIVATE ${KAVRIN_TEST_OPTIONS})
endfunction()

# The migrated PostgreSQL schemas the test programs keep between their tests are dropped after the
# last test of a run (every test program's tests require this fixture, so CTest also runs it after
# a part of them).
add_test(NAME kavrin_test_schemas_drop COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/drop-test-schemas.sh)
set_tests_properties(kavrin_test_schemas_drop PROPERTIES FIXTURES_CLEANUP kavrin_test_schemas
                     LABELS fast TIMEOUT 300 RESOURCE_GROUPS "cpu:1")

# How the tests share the processors. `make test` gives CTest two resources (see the Makefile):
# "cpu", one slot a processor, which a test that computes takes for as long as it runs, and
# "waits", a few slots a processor, which a test that spends most of its time waiting (on a clock,
# a server, a browser, the children it starts) takes instead, so that several of them wait side by
# side while the others keep the processors busy. A test that waits is also among the longest:
# its COST, the seconds it takes about, makes CTest start it early instead of leaving it to run
# alone at the end. Run by plain `ctest`, without the resources, the shares are ignored.

# kavrin_test_share(<test> cpu|waits <seconds>): what a test registered with add_test takes, and
# how long it takes about. (CTest starts the tests that others wait for first, so such a test also
# comes before the cleanup of the test schemas, as the test programs' tests do: else it starts
# after all of them.)
function(kavrin_test_share test kind seconds)
  set_tests_properties(${test} PROPERTIES RESOURCE_GROUPS "${kind}:1" COST ${seconds}
                       FIXTURES_REQUIRED kavrin_test_schemas)
endfunction()

# kavrin_discovered_test_share(<program> <test> cpu|waits <seconds> [<timeout>]): the same for one
# test of a test program whose tests are discovered when CTest runs, in place of the program's own
# (kavrin_package's WAITS and SECONDS), and the seconds after which CTest stops it when not the
# program's own (kavrin_package's TIMEOUT; 0 keeps it). Called in the program's folder.
function(kavrin_discovered_test_share program test kind seconds)
  set(timeout 0)
  if(ARGC GREATER 4)
    set(timeout ${ARGV4})
  endif()
  set_property(TARGET ${program} APPEND PROPERTY KAVRIN_TEST_SHARES
               "${test}|${kind}|${seconds}|${timeout}")
endfunction()

# kavrin_test_cost(<test> <seconds>): how long one of a package's discovered tests takes about,
# for a test that computes all the while and so stays in its area's bundle (see below) or its
# program: CTest starts it early instead of leaving it to run alone at the end. Called anywhere
# before the bundles are made.
function(kavrin_test_cost test seconds)
  set_property(GLOBAL APPEND PROPERTY KAVRIN_TEST_COSTS "${test}|cpu|${seconds}|0")
endfunction()

# Writes, at the end of the program's folder, the list CTest reads after discovering the program's
# tests: what each test takes and its cost, the program's own unless kavrin_discovered_test_share
# named it. (CTest adds up the groups set on a test, so each test gets one.)
function(kavrin_write_test_shares program kind seconds)
  get_property(shares TARGET ${program} PROPERTY KAVRIN_TEST_SHARES)
  if(kind STREQUAL "cpu")
    get_property(costs GLOBAL PROPERTY KAVRIN_TEST_COSTS)
    list(PREPEND shares ${costs})
  endif()
  set(text "# Written by kavrin_write_test_shares (cmake/package.cmake).\n")
  foreach(share ${shares})
    string(REPLACE "|" ";" parts "${share}")
    list(GET parts 0 test)
    list(GET parts 1 k)
    list(GET parts 2 sec)
    list(GET parts 3 limit)
    string(APPEND text "set([==[share_${test}]==] \"${k}:1\" ${sec} ${limit})\n")
  endforeach()
  # A parameterised test is named with its parameter after its name (\"  # GetParam() = ...\").
  string(APPEND text "foreach(test IN LISTS ${program}_TESTS)
  string(REGEX REPLACE \"  # GetParam.*\" \"\" named \"\${test}\")
  if(DEFINED \"share_\${named}\")
    list(GET \"share_\${named}\" 0 groups)
    list(GET \"share_\${named}\" 1 cost)
    list(GET \"share_\${named}\" 2 limit)
    if(limit GREATER 0)
      math(EXPR stacks \"\${limit} - 60\")
      set_tests_properties(\"\${test}\" PROPERTIES TIMEOUT \${limit}
                           ENVIRONMENT KAVRIN_TEST_STACKS_AFTER=\${stacks})
    endif()
  else()
    set(groups ${kind}:1)
    set(cost ${seconds})
  endif()
  set_tests_properties(\"\${test}\" PROPERTIES RESOURCE_GROUPS \${groups} COST \${cost})
endforeach()
")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${program}_shares.cmake)
  file(WRITE ${file} "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# Test bundles. Every package's tests are their own program (build/src/<package>/<library>_test),
# which a change to them relinks alone. What CTest runs, by default, is built differently: the
# tests of every package whose program needs nothing of its own (no definitions, dependencies,
# per-test shares, waits, cost or time limit) are compiled into one program for each area and set
# of labels (build/kavrin_tests_<area>_<labels>), in unity batches like any target. Their test
# suites must therefore have names of their own within an area (the program's test discovery
# reports two fixtures of one name), as must the classes their tests define outside an anonymous
# namespace. The test framework's headers and the templates they instantiate are then compiled
# once per batch instead of once per package, and a few programs are linked instead of a hundred:
# a cold build takes several minutes less processor time. Each test keeps its name, labels and
# time limit; a bundled package's own program is still a target (left out of `all`) for running
# its tests alone. -DKAVRIN_TEST_BUNDLES=OFF runs every package's tests in its own program instead.
option(KAVRIN_TEST_BUNDLES
       "run the plain test programs' tests from one program per area and set of labels" ON)
# The seconds after which CTest stops a test unless its package says otherwise.
set(KAVRIN_TEST_TIMEOUT 300)

# Registers the tests of `program` with CTest as they are discovered, with their labels, time
# limit (their stacks are printed a minute before it) and share (see kavrin_write_test_shares).
function(kavrin_discover_tests program labels timeout kind seconds)
  math(EXPR stacks_after "${timeout} - 60")
  gtest_discover_tests(${program} DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${labels}" TIMEOUT ${timeout}
                                  FIXTURES_REQUIRED kavrin_test_schemas
                                  ENVIRONMENT KAVRIN_TEST_STACKS_AFTER=${stacks_after})
  kavrin_write_test_shares(${program} ${kind} ${seconds})
endfunction()

# Called at the end of a package's folder: registers the package's tests with CTest, in its own
# program or through its label set's bundle.
function(kavrin_register_tests name labels kind seconds timeout own)
  string(REPLACE "|" ";" labels "${labels}")
  set(program ${name}_test)
  get_target_property(defs ${program} COMPILE_DEFINITIONS)
  get_target_property(deps ${program} MANUALLY_ADDED_DEPENDENCIES)
  get_property(shares TARGET ${program} PROPERTY KAVRIN_TEST_SHARES)
  set(plain ${KAVRIN_TEST_BUNDLES})
  if(own OR defs OR deps OR shares OR NOT kind STREQUAL "cpu" OR NOT seconds EQUAL 0
     OR NOT timeout EQUAL KAVRIN_TEST_TIMEOUT)
    set(plain OFF)
  endif()
  if(plain)
    # One bundle for each area (src/base, src/database, src/media, and the second level under
    # src/kavrin and src/salverin) and set of labels.
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" ";" parts "${rel}")
    list(GET parts 0 area)
    list(LENGTH parts depth)
    if(area MATCHES "^(kavrin|salverin)$" AND depth GREATER 1)
      list(GET parts 1 second)
      set(area ${area}_${second})
    endif()
    list(JOIN labels "_" key)
    set(key ${area}_${key})
    set_target_properties(${program} PROPERTIES EXCLUDE_FROM_ALL ON)
    get_property(keys GLOBAL PROPERTY KAVRIN_TEST_BUNDLES)
    if(NOT key IN_LIST keys)
      set_property(GLOBAL APPEND PROPERTY KAVRIN_TEST_BUNDLES ${key})
      set_property(GLOBAL PROPERTY KAVRIN_TEST_BUNDLE_${key}_LABELS ${labels})
    endif()
    get_target_property(sources ${program} SOURCES)
    set_property(GLOBAL APPEND PROPERTY KAVRIN_TEST_BUNDLE_${key}_SOURCES ${sources})
    set_property(GLOBAL APPEND PROPERTY KAVRIN_TEST_BUNDLE_${key}_LINKS ${name}_test_links)
    return()
  endif()
  kavrin_discover_tests(${program} "${labels}" ${timeout} ${kind} ${seconds})
endfunction()

# Makes the bundles' programs, in the top folder once every package is declared.
function(kavrin_make_test_bundles)
  get_property(keys GLOBAL PROPERTY KAVRIN_TEST_BUNDLES)
  foreach(key ${keys})
    get_property(labels GLOBAL PROPERTY KAVRIN_TEST_BUNDLE_${key}_LABELS)
    get_property(sources GLOBAL PROPERTY KAVRIN_TEST_BUNDLE_${key}_SOURCES)
    get_property(links GLOBAL PROPERTY KAVRIN_TEST_BUNDLE_${key}_LINKS)
    set(program kavrin_tests_${key})
    add_executable(${program} ${sources})
    target_link_libraries(${program} PRIVATE ${links} GTest::gtest GTest::gmock kavrin_test_main)
    kavrin_unity(${program})
    kavrin_test_options(${program})
    kavrin_test_pch(${program})
    kavrin_discover_tests(${program} "${labels}" ${KAVRIN_TEST_TIMEOUT} cpu 0)
  endforeach()
endfunction()

# kavrin_package(<library> [DEPS lib...] [TEST_DEPS lib...] [LABELS label...] [WAITS]
#                [SECONDS seconds] [TIMEOUT seconds] [OWN_PROGRAM])
#
# Declares the static library of the package in the current folder from every .cpp file that is
# not a test, and one test binary from every *_test.cpp file, registered with CTest under the
# given labels (fast by default). A package without sources gets an interface library. Every
# *_fuzz.cpp file becomes a fuzz target (see kavrin_fuzz_target). WAITS marks tests that mostly
# wait, SECONDS is about how long each takes (see kavrin_test_share), TIMEOUT is when CTest stops
# one of them (300 s by default); a test that runs a minute short of it prints its stacks.
# OWN_PROGRAM keeps the tests out of the bundles (below): for tests that define their own stand-in
# of another package's class, which must not meet the real one in a program.
function(kavrin_package name)
  cmake_parse_arguments(P "WAITS;OWN_PROGRAM" "SECONDS;TIMEOUT" "DEPS;TEST_DEPS;LABELS" ${ARGN})
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT ${KAVRIN_TEST_TIMEOUT})
  endif()
  set(P_KIND cpu)
  if(P_WAITS)
    set(P_KIND waits)
  endif()
  if(NOT P_SECONDS)
    set(P_SECONDS 0)
  endif()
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
    kavrin_unity(${name})
    kavrin_lib_pch(${name})
    if(KAVRIN_WERROR)
      target_compile_options(${name} PRIVATE -Werror)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()
  if(KAVRIN_PCH)
    kavrin_defer_pthread_mark(${name})
  endif()
  if(tests)
    if(NOT P_LABELS)
      set(P_LABELS fast)
    endif()
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_DEPS} GTest::gtest GTest::gmock
                          kavrin_test_main)
    kavrin_unity(${name}_test)
    kavrin_test_options(${name}_test)
    kavrin_test_pch(${name}_test)
    # What a bundle that takes these tests links: the package and its test dependencies, named
    # here, where the folder's own imported targets are visible.
    add_library(${name}_test_links INTERFACE)
    target_link_libraries(${name}_test_links INTERFACE ${name} ${P_TEST_DEPS})
    # After the folder's own calls (kavrin_discovered_test_share, the program's own definitions).
    string(REPLACE ";" "|" labels "${P_LABELS}")
    cmake_language(EVAL CODE
      "cmake_language(DEFER CALL kavrin_register_tests [[${name}]] [[${labels}]] ${P_KIND} ${P_SECONDS} ${P_TIMEOUT} ${P_OWN_PROGRAM})")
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
# -DKAVRIN_FUZZ_PROGRAMS=OFF leaves the fuzz programs and their replays out of a tree whose corpus
# is replayed elsewhere (CI replays it once, in the sanitizer tree).
option(KAVRIN_FUZZ_PROGRAMS "build the fuzz programs and replay their saved corpus as tests" ON)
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
  # Built for the fuzz programs that link it only (none in a tree without them).
  add_library(kavrin_fuzz_driver STATIC EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  set(KAVRIN_FUZZ_INPUT file)
else()
  message(FATAL_ERROR "KAVRIN_FUZZ_ENGINE must be replay or afl, not ${KAVRIN_FUZZ_ENGINE}")
endif()

function(kavrin_fuzz_target library source)
  if(NOT KAVRIN_FUZZ_PROGRAMS)
    return()
  endif()
  get_filename_component(stem ${source} NAME_WE)
  set(target ${library}_${stem})
  add_executable(${target} ${source})
  target_link_libraries(${target} PRIVATE ${library} kavrin_fuzz_driver)
  # Compiled with the libraries' options, so with their precompiled header too.
  kavrin_lib_pch(${target})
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
                         "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
                         RESOURCE_GROUPS "cpu:1")
  endif()
endfunction()

# kavrin_fuzz_sources(<program> SOURCES src... DEPS lib...)
#
# A fuzz program whose entry point needs a few sources of its package (and of packages above it)
# but not the whole package library with everything it links: the program compiles those sources
# itself and links only the given libraries, so that building kavrin_fuzz does not build the
# packages the entry point never reaches.
function(kavrin_fuzz_sources target)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT KAVRIN_FUZZ_PROGRAMS)
    return()
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "kavrin_fuzz_sources: no fuzz program ${target}")
  endif()
  target_sources(${target} PRIVATE ${F_SOURCES})
  set_property(TARGET ${target} PROPERTY LINK_LIBRARIES ${F_DEPS} kavrin_fuzz_driver)
  # The entry point and those sources are compiled as one unit: every unit pays again, at its end,
  # for what the precompiled header's inline code instantiates.
  if(KAVRIN_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
