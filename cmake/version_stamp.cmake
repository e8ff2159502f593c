# Script mode (cmake -P), run at configure time and before every build:
#   -DSOURCE_DIR=<checkout> -DOUTPUT=<build_info.hpp> -DTEMPLATE=<build_info.hpp.in> -DPROJECT_VERSION=<x.y.z>
# The version text is an input of the build: the revision and the build time are fixed here,
# never computed at run time. The header is rewritten only when the release number or the
# revision differs from the one it holds, so an unchanged checkout recompiles and relinks
# nothing (a new build time alone would touch every target that links the command line).
execute_process(
  COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE REDODOD_GIT_REVISION
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE git_result)
if(NOT git_result EQUAL 0 OR NOT REDODOD_GIT_REVISION MATCHES "^[0-9a-f]+$")
  # Outside a git checkout the revision is unknown: forty zeros keep the shape.
  set(REDODOD_GIT_REVISION "0000000000000000000000000000000000000000")
endif()
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} current)
  string(FIND "${current}" "version = \"${PROJECT_VERSION}\";" has_version)
  string(FIND "${current}" "git_revision = \"${REDODOD_GIT_REVISION}\";" has_revision)
  if(has_version GREATER -1 AND has_revision GREATER -1)
    return()
  endif()
endif()
execute_process(
  COMMAND date "+%Y-%m-%d %H:%M:%S %:z"
  OUTPUT_VARIABLE REDODOD_BUILD_TIME
  OUTPUT_STRIP_TRAILING_WHITESPACE)
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
