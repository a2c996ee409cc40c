# Installation layout and the Debian package, included from the top-level
# CMakeLists.txt (which installs the `qel` executable itself to bin/).
#
#   cmake --install BUILD --prefix DIR   qel, the examples and the guide
#   cpack -G DEB  (in BUILD)             qel_VERSION-1_ARCH.deb, which adds the
#                                        systemd unit and /etc/qel/policy.qel
#
# The unit and the default policy belong to the "service" component, left out
# of a plain install: their places (/lib/systemd/system, /etc/qel) are the
# system's, whatever the prefix.
include(GNUInstallDirs)

set(_qel_pkg ${CMAKE_CURRENT_LIST_DIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/qel/examples
        FILES_MATCHING PATTERN "*.qel" PATTERN "*.txt")
install(FILES ${PROJECT_SOURCE_DIR}/docs/language.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(FILES ${_qel_pkg}/qel.service DESTINATION /lib/systemd/system
        COMPONENT service EXCLUDE_FROM_ALL)
install(FILES ${_qel_pkg}/policy.qel DESTINATION /etc/qel
        COMPONENT service EXCLUDE_FROM_ALL)

# The version of the package, until project() names one.
if(PROJECT_VERSION)
  set(QEL_PACKAGE_VERSION ${PROJECT_VERSION})
else()
  set(QEL_PACKAGE_VERSION 0.1.0)
endif()
set(QEL_PACKAGE_MAINTAINER "qel maintainers <qel@localhost>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qel)
set(CPACK_PACKAGE_VERSION ${QEL_PACKAGE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TCP connection policy server")
set(CPACK_PACKAGE_DESCRIPTION
    "qel serves a TCP port and accepts or drops each connection as a policy\n\
written in a small scripting language decides. The package installs the\n\
qel command, a systemd unit (qel.service, neither enabled nor started on\n\
installation) that serves /etc/qel/policy.qel, a default policy that accepts\n\
every peer on port 8080, example policies and the operator guide.")
set(CPACK_PACKAGE_CONTACT "${QEL_PACKAGE_MAINTAINER}")
set(CPACK_STRIP_FILES ON)

# The package holds what a plain install lays down (ALL), under /usr, plus the
# service component at its absolute places, which a staging DESTDIR keeps
# inside the package.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};qel;ALL;/"
    "${CMAKE_BINARY_DIR};qel;service;/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from the libraries the executable links, as dpkg-shlibdeps
# reads them; without it, the libraries of Debian 12 by hand.
find_program(QEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(QEL_DPKG_SHLIBDEPS)
if(QEL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1, libre2-9, libsimdjson14, libstdc++6 (>= 12)")
endif()

# /etc/qel/policy.qel is a conffile: upgrades keep local changes (dpkg asks
# only when the packaged default changed as well).
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles "/etc/qel/policy.qel\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_qel_pkg}/debian/postinst
    ${_qel_pkg}/debian/prerm
    ${_qel_pkg}/debian/postrm
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# `package_source` takes the source tree, not build trees or installed modules.
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/node_modules/")

include(CPack)
