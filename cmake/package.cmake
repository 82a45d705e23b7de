# One library per directory: every .cpp beside the CMakeLists.txt except tests, fuzzers and
# benchmarks. Tests (<name>_test.cpp) become one GoogleTest binary per package, fuzzers
# (<name>_fuzz.cpp) one libFuzzer binary each when LW_FUZZ is on.
#
#   lw_package(DEPS base trelkit TEST_DEPS trelkit_testing [CONCURRENCY] [BROKER "Suite.*:Other*"])
#
# The target is named after the directory: brackenfold/router -> brackenfold_router.
# Every test gets one label for `ctest -L`:
#   concurrency  named *Concurrency* in a package marked CONCURRENCY (the ThreadSanitizer run);
#   broker       matched by the package's BROKER filter (gtest filter syntax): the tests that
#                start a broker;
#   unit         every other test.
add_custom_target(concurrency_tests)
add_custom_target(fuzzers)

# Registers the tests of `target` with their labels (see above).
#   lw_discover_tests(target [CONCURRENCY] [BROKER filter])
function(lw_discover_tests target)
  cmake_parse_arguments(D "CONCURRENCY" "BROKER" "" ${ARGN})
  set(common DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set(others "")
  if(D_CONCURRENCY)
    gtest_discover_tests(${target} ${common} TEST_FILTER "*Concurrency*"
                         PROPERTIES LABELS concurrency TIMEOUT 600)
    add_dependencies(concurrency_tests ${target})
    set(others "*Concurrency*")
  endif()
  if(D_BROKER)
    set(filter "${D_BROKER}")
    if(others)
      string(APPEND filter "-${others}")
    endif()
    gtest_discover_tests(${target} ${common} TEST_FILTER "${filter}"
                         PROPERTIES LABELS broker TIMEOUT 600)
    if(others)
      string(APPEND others ":")
    endif()
    string(APPEND others "${D_BROKER}")
  endif()
  set(filter "*")
  if(others)
    set(filter "-${others}")
  endif()
  gtest_discover_tests(${target} ${common} TEST_FILTER "${filter}"
                       PROPERTIES LABELS unit TIMEOUT 600)
endfunction()

function(lw_package)
  cmake_parse_arguments(P "CONCURRENCY" "BROKER" "DEPS;TEST_DEPS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${P_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests AND BUILD_TESTING AND NOT LW_FUZZ)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    set(discover ${name}_test)
    if(P_CONCURRENCY)
      list(APPEND discover CONCURRENCY)
    endif()
    if(P_BROKER)
      list(APPEND discover BROKER "${P_BROKER}")
    endif()
    lw_discover_tests(${discover})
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
