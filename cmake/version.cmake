# The version text is an input of the build: the revision and the build time are fixed
# when the build is configured, never computed at run time.
execute_process(
  COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE REDODOD_GIT_REVISION
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE git_result)
if(NOT git_result EQUAL 0 OR NOT REDODOD_GIT_REVISION MATCHES "^[0-9a-f]+$")
  # Outside a git checkout the revision is unknown: forty zeros keep the shape.
  set(REDODOD_GIT_REVISION "0000000000000000000000000000000000000000")
endif()
execute_process(
  COMMAND date "+%Y-%m-%d %H:%M:%S %:z"
  OUTPUT_VARIABLE REDODOD_BUILD_TIME
  OUTPUT_STRIP_TRAILING_WHITESPACE)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_info.hpp.in
               ${CMAKE_BINARY_DIR}/generated/build_info.hpp @ONLY)
