# The Debian package, built with CPack's DEB generator from the same install
# rules as `cmake --install`, so the package's layout and version are those of
# the project (see scripts/package, which also sets Debian's build flags).
include(GNUInstallDirs)

set(ZV_PACKAGE_NAME zerkon-vistel)
set(ZV_PACKAGE_MAINTAINER
  "Zerkon Vistel maintainers <maintainers@users.noreply.c-seed-6a8880cf.example>")
set(_zv_doc ${CMAKE_INSTALL_DATADIR}/doc/${ZV_PACKAGE_NAME})

# Debian's documentation of the package: the licences and the release history.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(zv_package_doc ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${_zv_doc})
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${_zv_doc})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ZV_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR Korvan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ZV_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tray client for the subscribers of a network billing server")
# The install rules write absolute paths (the desktop entry's Exec), so the
# package is staged with DESTDIR under the real prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ZV_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Libraries come from the binaries (dpkg-shlibdeps). The rest are loaded at
# run time and no binary names them: the Qt SVG plugins draw the tray icons
# (an XEmbed or StatusNotifierItem host shows nothing without them).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6svg6 (>= 6.4)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-shell-extension-appindicator")
# CPack puts the summary above as the synopsis and indents these lines; "."
# is Debian's empty line between paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Zerkon Vistel shows a subscriber's billing account as an icon in the
desktop's notification area: whether it is connected and whether the
account's internet access is on, the balance, the account's entries, and
the operator's messages, announced by a notification. From its menu the
subscriber switches internet access on and off and opens the operator's
web cabinet.
.
The package also holds vistelctl, the same client on the command line,
the updater, and zerkon_testserver, a test billing server for demos.")
include(CPack)
