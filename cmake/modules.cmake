# add_redodod_module(target DIRECTORY dir LIBS ...): a static library of every .cpp in dir
# (not recursive), with src/ as include root.
function(add_redodod_module target)
  cmake_parse_arguments(M "" "DIRECTORY" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${M_DIRECTORY}/*.cpp)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${target} PUBLIC ${M_LIBS})
endfunction()
