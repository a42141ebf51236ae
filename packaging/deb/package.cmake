# The Debian package, built by CPack from the install rules above, so that
# `cmake --install` and the package install the same files by one list.
# CPack rather than a debian/ folder: the package is built from a configured
# tree (scripts/package) without debhelper, and a test can build and inspect
# it from the tree it tests. What debhelper would add is written here: the
# maintainer scripts (user, unit), the conffile, the changelog and copyright.
#
# Built from a tree configured with the prefix /usr and the unit folder
# (scripts/package does both); cpack refuses any other tree, whose paths
# would not be Debian's.

set(BSK_DEB_USER brellin-sink-socket)

install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${BSK_DOC_DIR})
# A native package's changelog, made from the project's version.
string(TIMESTAMP bsk_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(bsk_deb_maintainer "brellin-sink-socket developers <dev@brellin.invalid>")
file(WRITE ${CMAKE_BINARY_DIR}/deb/changelog
    "brellin-sink-socket (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
    "  * Release ${PROJECT_VERSION}.\n\n"
    " -- ${bsk_deb_maintainer}  ${bsk_deb_date}\n")
add_custom_command(OUTPUT deb/changelog.gz
    COMMAND gzip -9nc deb/changelog > deb/changelog.gz
    DEPENDS ${CMAKE_BINARY_DIR}/deb/changelog VERBATIM)
add_custom_target(bsk-deb-changelog ALL DEPENDS deb/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/deb/changelog.gz DESTINATION ${BSK_DOC_DIR})

foreach(script postinst prerm postrm)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/${script}.in deb/${script} @ONLY
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
        WORLD_READ WORLD_EXECUTE)
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/deb/conffiles "${BSK_FULL_CONFIG_DIR}/sink-socket.json\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brellin-sink-socket)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${bsk_deb_maintainer}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "socket sink plugin for the brellind traffic-analysis daemon")
set(CPACK_PACKAGE_DESCRIPTION
    "A plugin for brellind that publishes the daemon's payloads, unchanged, to the\n"
    "clients of unix, tcp, WebSocket (ws, wss) and NATS channels.\n"
    "\n"
    "The package also holds bsk-run, a driver that loads the plugin as the\n"
    "daemon does and feeds it payloads from its input or a NATS subject, with\n"
    "a stand-in for the daemon's library that only bsk-run uses, and a systemd\n"
    "unit that runs bsk-run as a relay.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries' packages come from dpkg-shlibdeps; adduser runs in postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# The plugin's libbrellind.so.4 is the daemon's (none of its packages is
# known here) or, under bsk-run, the stand-in in this package: either way no
# dependency. Folders are taken from the staged package's root.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ".${CMAKE_INSTALL_PREFIX}/${BSK_PRIVATE_LIB_DIR}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/deb/conffiles
    ${CMAKE_BINARY_DIR}/deb/postinst
    ${CMAKE_BINARY_DIR}/deb/prerm
    ${CMAKE_BINARY_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-check.cmake)
set(CPACK_BSK_DEB_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_BSK_SYSTEMD_UNIT_DIR "${BSK_SYSTEMD_UNIT_DIR}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
