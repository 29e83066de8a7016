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

install(FILES ${CMAKE_CURRENT_LIST_DIR}/ionrelay.default DESTINATION ${CMAKE_INSTALL_DOCDIR})
foreach(doc running-on-a-board.md sensor-sim.md)
  if(EXISTS ${PROJECT_SOURCE_DIR}/docs/${doc})
    install(FILES ${PROJECT_SOURCE_DIR}/docs/${doc} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
endforeach()

# The unit names /usr paths, right for the package; an install under another prefix gets a unit
# that names that prefix, decided at install time (cmake --install --prefix may change it).
install(CODE "set(IONRELAY_UNIT_SOURCE \"${CMAKE_CURRENT_LIST_DIR}/ionrelay.service\")
set(IONRELAY_UNIT_STAGE \"${CMAKE_CURRENT_BINARY_DIR}/unit\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install-unit.cmake)

set(CPACK_PACKAGE_NAME ionrelay)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ionrelay maintainers <ionrelay@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Sensor gateway: Ion values from a serial device to browsers as JSON over WebSocket")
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
