# brindle_test(NAME sources... LIBS libs... [LABELS labels...])
# One test executable per call, run by CTest. Tests live beside the code they test.
# Tests labelled "concurrency" are also built by the target concurrency_tests
# (what `make tsan` runs under ThreadSanitizer).
function(brindle_test name)
  if(NOT BRINDLE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  # A test that hangs fails after five minutes instead of stalling the whole run.
  set_tests_properties(${name} PROPERTIES TIMEOUT 300
    ENVIRONMENT "BRINDLE_SOURCE_DIR=${CMAKE_SOURCE_DIR};BRINDLE_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if("concurrency" IN_LIST T_LABELS)
    if(NOT TARGET concurrency_tests)
      add_custom_target(concurrency_tests)
    endif()
    add_dependencies(concurrency_tests ${name})
  endif()
endfunction()

# Adds a package directory when it has been written; lets packages land one at a time.
macro(brindle_package dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endmacro()
