include(GoogleTest)

# add_redodod_test(name SOURCES a.cpp b.cpp LIBS lib1 lib2 [TIMEOUT seconds] [RUNS_PROGRAM])
# One executable per module; every test case is registered with CTest and bounded in time.
# RUNS_PROGRAM: the tests start the built executable, so building them builds it too.
function(add_redodod_test name)
  cmake_parse_arguments(T "RUNS_PROGRAM" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    REDODOD_BINARY_DIR="${CMAKE_BINARY_DIR}"
    REDODOD_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(T_RUNS_PROGRAM)
    add_dependencies(${name} redodod)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
