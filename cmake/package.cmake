# One library per directory: every .cpp beside the CMakeLists.txt except tests, fuzzers and
# benchmarks. Tests (<name>_test.cpp) become one GoogleTest binary per package, fuzzers
# (<name>_fuzz.cpp) one libFuzzer binary each when LW_FUZZ is on.
#
#   lw_package(DEPS base trelkit TEST_DEPS trelkit_testing [CONCURRENCY])
#
# The target is named after the directory: brackenfold/router -> brackenfold_router.
# CONCURRENCY puts the package's tests named *Concurrency* into the ThreadSanitizer run.
add_custom_target(concurrency_tests)
add_custom_target(fuzzers)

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
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests AND BUILD_TESTING AND NOT LW_FUZZ)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    set(labels unit)
    if(P_CONCURRENCY)
      set(labels concurrency)
      add_dependencies(concurrency_tests ${name}_test)
    endif()
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                         PROPERTIES LABELS "${labels}" TIMEOUT 600)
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
