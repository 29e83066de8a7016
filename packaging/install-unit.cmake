# Run by `cmake --install` (see install.cmake): writes the systemd unit with the install
# prefix's paths into PREFIX/lib/systemd/system. DESTDIR (used by cpack) is honoured by
# file(INSTALL).
file(READ "${IONRELAY_UNIT_SOURCE}" unit)
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  string(REPLACE "/usr/bin/" "${CMAKE_INSTALL_PREFIX}/bin/" unit "${unit}")
  string(REPLACE "/usr/share/" "${CMAKE_INSTALL_PREFIX}/share/" unit "${unit}")
endif()
file(WRITE "${IONRELAY_UNIT_STAGE}/ionrelay.service" "${unit}")
file(INSTALL "${IONRELAY_UNIT_STAGE}/ionrelay.service"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
