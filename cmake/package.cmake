# kavrin_package(<library> [DEPS lib...] [TEST_DEPS lib...] [LABELS label...])
#
# Declares the static library of the package in the current folder from every .cpp file that is
# not a test, and one test binary from every *_test.cpp file, registered with CTest under the
# given labels (fast by default). A package without sources gets an interface library.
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
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${P_LABELS}" TIMEOUT 300)
  endif()
endfunction()
