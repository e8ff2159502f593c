include(GoogleTest)

# add_redodod_test(name SOURCES a.cpp b.cpp LIBS lib1 lib2 [TIMEOUT seconds])
# One executable per module; every test case is registered with CTest and bounded in time.
function(add_redodod_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    REDODOD_BINARY_DIR="${CMAKE_BINARY_DIR}"
    REDODOD_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# add_redodod_module(target DIRECTORY dir LIBS ...): a static library of every .cpp in dir
# (not recursive), with src/ as include root. A module without sources yet is an interface
# library, so the tree configures while modules are being filled in.
function(add_redodod_module target)
  cmake_parse_arguments(M "" "DIRECTORY" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${M_DIRECTORY}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC ${M_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE ${M_LIBS})
  endif()
endfunction()
