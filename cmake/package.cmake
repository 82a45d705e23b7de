# One library per directory: every .cpp beside the CMakeLists.txt except tests, fuzzers and
# benchmarks. Tests (<name>_test.cpp) become one GoogleTest binary per package, fuzzers
# (<name>_fuzz.cpp) one libFuzzer binary each when LW_FUZZ is on.
#
#   lw_package(DEPS base trelkit TEST_DEPS trelkit_testing [CONCURRENCY])
#
# The target is named after the directory: brackenfold/router -> brackenfold_router.
# A test binary runs as one ctest test per label, all of that label's tests in one process, so a
# sanitizer's start-up and a test server's (influxd) are paid once per binary, not once per test:
#   concurrency  named *Concurrency* in a package marked CONCURRENCY (the ThreadSanitizer run);
#   broker       the tests that start a broker, as they declare beside themselves with
#                LW_BROKER_TESTS (trelkit/testing/broker.h);
#   day          the replays of a household's day, declared with LW_DAY_TESTS
#                (base/testing/labels.h);
#   unit         every other test.
# The binary's own main (base/testing/main) turns `--lw_label=<label>` into the gtest filter from
# those declarations, and fails when they and the groups made here disagree; a broker started in
# the unit group, or by a test no declaration covers, fails its test.
#
# Every library and test reuses one precompiled header of the standard library, fmt,
# nlohmann/json and the widest base headers (tests: with GoogleTest and GoogleMock too); they
# cut the parse that dominated each translation unit. The fuzzers' clang build has none.
add_custom_target(concurrency_tests)
add_custom_target(day_tests)
add_custom_target(fuzzers)
# Every package's library: the fuzzers' clang build compiles them all, so that clang's
# thread-safety analysis reads every lock rule (base/thread_annotations.h).
add_custom_target(libraries)

set(LW_PCH_LIB_HEADERS
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <expected>
    <filesystem> <functional> <map> <memory> <mutex> <optional> <shared_mutex> <string>
    <string_view> <thread> <utility> <vector> <fmt/format.h> <nlohmann/json.hpp>
    ${PROJECT_SOURCE_DIR}/base/error.h ${PROJECT_SOURCE_DIR}/base/log.h
    ${PROJECT_SOURCE_DIR}/base/time.h ${PROJECT_SOURCE_DIR}/base/clock.h
    ${PROJECT_SOURCE_DIR}/base/json.h)
if(NOT LW_FUZZ)
  # Written only when its content changes: a file newer at every configure would rebuild the
  # precompiled headers' objects and relink everything, the service too, at each configure that
  # scripts/run and scripts/test make.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/lw_pch.cpp CONTENT "")
  add_library(lw_pch_lib STATIC ${CMAKE_BINARY_DIR}/lw_pch.cpp)
  target_include_directories(lw_pch_lib PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(lw_pch_lib PUBLIC fmt::fmt nlohmann_json::nlohmann_json date::date
                                          date::date-tz PkgConfig::UUID Threads::Threads)
  target_precompile_headers(lw_pch_lib PRIVATE ${LW_PCH_LIB_HEADERS})
  if(BUILD_TESTING)
    add_library(lw_pch_test STATIC ${CMAKE_BINARY_DIR}/lw_pch.cpp)
    target_link_libraries(lw_pch_test PUBLIC lw_pch_lib GTest::gmock GTest::gtest)
    target_precompile_headers(lw_pch_test PRIVATE ${LW_PCH_LIB_HEADERS} <gtest/gtest.h>
                              <gmock/gmock.h>)
  endif()
endif()

# Gives `target` the shared precompiled header of its kind (LIB or TEST), and with it the
# header's libraries: a precompiled header serves only a compile with the definitions it was made
# with (fmt's and date's among them), also in a package that uses none of them.
function(lw_precompile target kind)
  if(NOT LW_FUZZ)
    string(TOLOWER ${kind} k)
    target_precompile_headers(${target} REUSE_FROM lw_pch_${k})
    target_link_libraries(${target} PRIVATE lw_pch_${k})
  endif()
endfunction()

# Registers the tests of `target` with their labels (see above).
#   lw_add_tests(target [CONCURRENCY] [SHARDS n] [CONCURRENCY_TARGET t])
# The binary has a broker group when one of the test files beside it (*_test.cpp, *_test.h)
# declares LW_BROKER_TESTS. The broker group runs as `n` processes when SHARDS is given (gtest's
# sharding), for a binary whose tests mostly wait on other processes. The concurrency tests run
# from CONCURRENCY_TARGET when it is given (the ThreadSanitizer build's smaller binary).
function(lw_add_tests target)
  cmake_parse_arguments(D "CONCURRENCY" "SHARDS;CONCURRENCY_TARGET" "" ${ARGN})
  set(exe ${target})
  if(D_CONCURRENCY_TARGET)
    set(exe ${D_CONCURRENCY_TARGET})
  endif()
  set(broker FALSE)
  set(day FALSE)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/*_test.h)
  foreach(f ${sources})
    file(STRINGS ${f} hit REGEX "^LW_BROKER_TESTS\\(" LIMIT_COUNT 1)
    if(hit)
      set(broker TRUE)
    endif()
    file(STRINGS ${f} hit REGEX "^LW_DAY_TESTS\\(" LIMIT_COUNT 1)
    if(hit)
      set(day TRUE)
    endif()
  endforeach()
  set(labels unit)
  if(broker)
    set(labels unit,broker)
  endif()
  if(day)
    string(APPEND labels ",day")
  endif()
  # The concurrency group takes its tests first; the label groups leave them out.
  macro(lw_group label shards)
    foreach(i RANGE 1 ${shards})
      set(test ${target}.${label})
      if(${shards} GREATER 1)
        string(APPEND test ".${i}")
      endif()
      math(EXPR index "${i} - 1")
      if("${label}" STREQUAL "concurrency")
        set(args --gtest_filter=*Concurrency*)
      else()
        set(args --lw_label=${label} --lw_labels=${labels})
        if(D_CONCURRENCY)
          list(APPEND args --gtest_filter=-*Concurrency*)
        endif()
      endif()
      add_test(NAME ${test} COMMAND ${exe} ${args} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(${test} PROPERTIES LABELS ${label} TIMEOUT 1800 ENVIRONMENT
                           "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
      # The longest tests (the day, minutes of CPU in the address build, and the shards of a
      # binary that waits on other processes, more than a minute each) come first in a parallel
      # ctest that knows no times yet, so that the short ones run beside them instead of them
      # running alone at the end.
      if("${label}" STREQUAL "day")
        set_tests_properties(${test} PROPERTIES COST 1000)
      elseif(${shards} GREATER 1)
        set_tests_properties(${test} PROPERTIES COST 500)
      endif()
    endforeach()
    set(exe ${target})
  endmacro()
  if(D_CONCURRENCY)
    lw_group(concurrency 1)
  endif()
  if(broker)
    set(n 1)
    if(D_SHARDS)
      set(n ${D_SHARDS})
    endif()
    lw_group(broker ${n})
  endif()
  if(day)
    lw_group(day 1)
    add_dependencies(day_tests ${target})
  endif()
  lw_group(unit 1)
endfunction()

function(lw_package)
  cmake_parse_arguments(P "CONCURRENCY" "" "DEPS;TEST_DEPS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${P_DEPS})
    lw_precompile(${name} LIB)
    add_dependencies(libraries ${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests AND BUILD_TESTING AND NOT LW_FUZZ)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_DEPS} GTest::gmock GTest::gtest base_testing_main)
    lw_precompile(${name}_test TEST)
    set(add ${name}_test)
    if(P_CONCURRENCY)
      list(APPEND add CONCURRENCY)
      if(LW_SANITIZE MATCHES "thread")
        # The ThreadSanitizer run needs only the concurrency tests: build them from the test
        # files that define one, not the package's whole test binary.
        set(ctests "")
        foreach(t ${tests})
          file(STRINGS ${t} hit REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\([^)]*Concurrency"
               LIMIT_COUNT 1)
          if(hit)
            list(APPEND ctests ${t})
          endif()
        endforeach()
        add_executable(${name}_concurrency_test ${ctests})
        target_link_libraries(${name}_concurrency_test PRIVATE ${name} ${P_TEST_DEPS} GTest::gmock
                                                                GTest::gtest base_testing_main)
        lw_precompile(${name}_concurrency_test TEST)
        add_dependencies(concurrency_tests ${name}_concurrency_test)
        list(APPEND add CONCURRENCY_TARGET ${name}_concurrency_test)
      else()
        add_dependencies(concurrency_tests ${name}_test)
      endif()
    endif()
    lw_add_tests(${add})
  endif()

  if(LW_FUZZ)
    file(GLOB fuzzes CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
    foreach(f ${fuzzes})
      get_filename_component(fname ${f} NAME_WE)
      add_executable(${fname} ${f})
      target_link_libraries(${fname} PRIVATE ${name})
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer)
      add_dependencies(fuzzers ${fname})
    endforeach()
  endif()
endfunction()
