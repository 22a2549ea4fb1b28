# Installation layout and the Debian package (`cmake --build build --target package`).

include(GNUInstallDirs)
set(TVCR_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the systemd units go")

install(TARGETS tal-vessa-console-runner RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/tal-vessa-console-runner.service packaging/tal-vessa-console-runner.socket
        DESTINATION ${TVCR_SYSTEMD_UNIT_DIR})
# The default DIR of the service: present, empty until the console is put there.
install(DIRECTORY DESTINATION ${CMAKE_INSTALL_DATADIR}/tal-vessa-console/html)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tal-vessa-console-runner)
set(CPACK_PACKAGE_VERSION ${TVCR_VERSION_TEXT})
set(CPACK_PACKAGE_CONTACT "Tal Vessa Console Runner maintainers <maintainers@talvessa.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Web console server: the console's single-page application and its API relay")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "Serves the Tal Vessa web console from a private working copy of a static tree, "
       "optionally rebranded, and relays /api/v1/ to an upstream API. Runs under systemd with "
       "readiness, watchdog and socket activation.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_VERSION ${TVCR_VERSION_TEXT})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
