# The version stamp (release number, revision, build time) lives in build_info.hpp. It is
# made at configure time, so that the first build finds it, and checked again before every
# build, so that a new commit gets its revision without a configure.
set(REDODOD_BUILD_INFO ${CMAKE_BINARY_DIR}/generated/build_info.hpp)
set(version_stamp_command
  ${CMAKE_COMMAND}
  -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
  -DOUTPUT=${REDODOD_BUILD_INFO}
  -DTEMPLATE=${CMAKE_SOURCE_DIR}/cmake/build_info.hpp.in
  -DPROJECT_VERSION=${PROJECT_VERSION}
  -P ${CMAKE_SOURCE_DIR}/cmake/version_stamp.cmake)
execute_process(COMMAND ${version_stamp_command} COMMAND_ERROR_IS_FATAL ANY)
add_custom_target(version_stamp COMMAND ${version_stamp_command} BYPRODUCTS ${REDODOD_BUILD_INFO} VERBATIM)
