# `make install` and `make package` (a Debian package through CPack): the executables, their
# manual pages made from their own --help at build time, the examples and the README.

include(GNUInstallDirs)
# `make build` builds everything first; installing (and packaging, which installs into a
# staging folder) takes what is built and never starts a build of its own, so the package
# test can run beside the others.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(REDODOD_PROGRAMS redodod)
set(redodod_MAN_NAME "simulate Sparkplug B edge nodes and devices")
set(redodod-observe_MAN_NAME "watch a Sparkplug B group and check what it publishes")
if(TARGET redodod-observe)
  list(APPEND REDODOD_PROGRAMS redodod-observe)
endif()

find_program(REDODOD_HELP2MAN help2man)
find_program(REDODOD_GZIP gzip)
foreach(program ${REDODOD_PROGRAMS})
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Without help2man the program still builds and installs, without its page.
  if(REDODOD_HELP2MAN AND REDODOD_GZIP)
    set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
    set(include ${CMAKE_SOURCE_DIR}/packaging/${program}.h2m)
    set(include_option "")
    if(EXISTS ${include})
      set(include_option --include=${include})
    endif()
    # gzip -n: the page's bytes do not depend on when it was built.
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${REDODOD_HELP2MAN} --no-info --version-string=${PROJECT_VERSION}
              "--name=${${program}_MAN_NAME}" ${include_option} --output=${page} $<TARGET_FILE:${program}>
      COMMAND ${REDODOD_GZIP} -9nf ${page}
      DEPENDS ${program} ${include}
      COMMENT "Manual page of ${program}"
      VERBATIM)
    add_custom_target(${program}_man ALL DEPENDS ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME redodod)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "redodod developers <redodod@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Sparkplug B edge node and device simulator")
# CPack indents the lines itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Simulates Sparkplug B edge nodes and devices for load tests of MQTT brokers
and host applications: a TOML schema describes the group, each node connects,
announces its births and publishes its metrics on a schedule.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The dependencies are the shared libraries the executables link, as dpkg-shlibdeps finds
# them: never the -dev packages of the build.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
