# Read by cpack: a package is built only from a tree laid out for Debian.
if(CPACK_GENERATOR STREQUAL "DEB" AND
        (NOT CPACK_BSK_DEB_PREFIX STREQUAL "/usr" OR NOT CPACK_BSK_SYSTEMD_UNIT_DIR))
    message(FATAL_ERROR "brellin-sink-socket: cpack: this tree is configured for "
        "${CPACK_BSK_DEB_PREFIX}, without the unit folder; build the package with scripts/package")
endif()
