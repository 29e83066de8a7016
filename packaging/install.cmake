# Install rules and the Debian package: the programs in bin/, the front end in
# share/ionrelay/public (the service's working directory is share/ionrelay, so ./public
# resolves), the systemd unit, the example settings and the board guide.
# Included at the end of the top-level CMakeLists.txt, after every target is defined.
include(GNUInstallDirs)

foreach(program ionrelay ion2json sensor-sim)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

if(EXISTS ${PROJECT_SOURCE_DIR}/public)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/public/ DESTINATION ${CMAKE_INSTALL_DATADIR}/ionrelay/public)
endif()

# The example settings, which postinst copies to /etc/default/ionrelay: kept beside the front end
# rather than under /usr/share/doc, which minimal systems leave out (dpkg path-exclude).
install(FILES ${CMAKE_CURRENT_LIST_DIR}/ionrelay.default DESTINATION ${CMAKE_INSTALL_DATADIR}/ionrelay)
foreach(doc running-on-a-board.md behind-a-proxy.md sensor-sim.md)
  if(EXISTS ${PROJECT_SOURCE_DIR}/docs/${doc})
    install(FILES ${PROJECT_SOURCE_DIR}/docs/${doc} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
endforeach()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/nginx-ionrelay.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Manual pages and the changelog, compressed as Debian installs them (gzip -9, no name or time
# stamp in the header, so the package's bytes do not change from one build to the next).
set(compressed)
foreach(page ionrelay.8 ion2json.1 sensor-sim.1)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
                     COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/docs/man/${page} > ${out}
                     DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/${page} VERBATIM)
  list(APPEND compressed ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
set(out ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${out}
                   COMMAND gzip -9nc ${CMAKE_CURRENT_LIST_DIR}/changelog > ${out}
                   DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog VERBATIM)
list(APPEND compressed ${out})
install(FILES ${out} DESTINATION ${CMAKE_INSTALL_DOCDIR})
add_custom_target(ionrelay_compressed_docs ALL DEPENDS ${compressed})

# The unit names /usr paths, right for the package; an install under another prefix gets a unit
# that names that prefix, decided at install time (cmake --install --prefix may change it).
install(CODE "set(IONRELAY_UNIT_SOURCE \"${CMAKE_CURRENT_LIST_DIR}/ionrelay.service\")
set(IONRELAY_UNIT_STAGE \"${CMAKE_CURRENT_BINARY_DIR}/unit\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install-unit.cmake)

set(CPACK_PACKAGE_NAME ionrelay)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ionrelay maintainers <ionrelay@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sensor gateway relaying Ion values to browsers over WebSocket")
# The extended description: CPack puts the summary above it as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "ionrelay reads a stream of Amazon Ion 1.0 values (binary or text) from a serial
or pseudo-terminal device, turns every top-level value into one JSON text and
pushes it over WebSocket to every connected browser. It also serves the
dashboard that plots the values over HTTP.
.
The package holds the gateway, a systemd unit that runs it as an unprivileged
user, ion2json (converts a captured stream as the gateway would) and
sensor-sim (a simulated sensor for trying it without hardware).
")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# CPack labels a package with the build machine's architecture; a cross build's package holds
# the target's programs, so it takes the target's Debian architecture name instead
# (ionrelay_VERSION_arm64.deb from the aarch64 preset).
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  else()
    message(WARNING "No Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}: "
                    "cpack would label the package with the build machine's")
  endif()
endif()
# Library dependencies (libssl, libgmp, libstdc++) are found by dpkg-shlibdeps. For aarch64
# programs it looks in the arm64 multiarch folders and reads the symbols files of the arm64
# packages (libc6:arm64 and the rest, installed by scripts/install-deps.sh cross), so Depends
# names the board's packages; a library that only the cross toolchain has (its own libc copy
# in /usr/aarch64-linux-gnu) makes it fail rather than name a wrong package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# The board gets the programs without their debug sections.
set(CPACK_STRIP_FILES ON)
include(CPack)
