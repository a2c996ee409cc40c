# Installation layout and the Debian package, included from the top-level
# CMakeLists.txt (which installs the `qel` executable itself to bin/).
#
#   cmake --install BUILD --prefix DIR   qel, its manual pages, bash completion,
#                                        the guides, the README and the examples
#   cpack -G DEB  (in BUILD)             qel_VERSION_ARCH.deb, which adds the
#                                        systemd unit and /etc/qel/policy.qel
#
# The unit and the default policy belong to the "service" component, left out
# of a plain install: their places (/lib/systemd/system, /etc/qel) are the
# system's, whatever the prefix.
include(GNUInstallDirs)

set(_qel_pkg ${CMAKE_CURRENT_LIST_DIR})
set(_qel_out ${CMAKE_CURRENT_BINARY_DIR}/packaging)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        FILES_MATCHING PATTERN "*.qel" PATTERN "*.txt")
install(FILES ${PROJECT_SOURCE_DIR}/docs/language.md ${PROJECT_SOURCE_DIR}/docs/operations.md
              ${PROJECT_SOURCE_DIR}/docs/editors.md ${PROJECT_SOURCE_DIR}/docs/development.md
              ${PROJECT_SOURCE_DIR}/docs/benchmarks.md ${PROJECT_SOURCE_DIR}/README.md
              ${_qel_pkg}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${_qel_pkg}/bash-completion/qel
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# Compressed as Debian wants them: gzip -9, without the name and time stamp
# (-n), so the same source gives the same bytes.
function(_qel_gzip source output)
  add_custom_command(OUTPUT ${output}
                     COMMAND gzip -9n -c ${source} > ${output}
                     DEPENDS ${source} VERBATIM)
endfunction()

# The changelog (Debian's format). The package is native: its packaging
# lives in the project itself, so there is no upstream changelog apart.
_qel_gzip(${_qel_pkg}/debian/changelog ${_qel_out}/changelog.gz)
set(_qel_generated ${_qel_out}/changelog.gz)
install(FILES ${_qel_out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The manual pages, from Markdown by go-md2man (scripts/setup package and
# test install it); without it they are not built, and the package test
# says so.
find_program(QEL_GO_MD2MAN go-md2man)
mark_as_advanced(QEL_GO_MD2MAN)
if(QEL_GO_MD2MAN)
  set(QEL_VERSION ${PROJECT_VERSION})
  foreach(page qel.1 qel-policy.5)
    string(REGEX MATCH "[0-9]$" section ${page})
    configure_file(${PROJECT_SOURCE_DIR}/docs/man/${page}.md ${_qel_out}/${page}.md @ONLY)
    add_custom_command(OUTPUT ${_qel_out}/${page}
                       COMMAND ${QEL_GO_MD2MAN} -in ${_qel_out}/${page}.md -out ${_qel_out}/${page}
                       DEPENDS ${_qel_out}/${page}.md VERBATIM)
    _qel_gzip(${_qel_out}/${page} ${_qel_out}/${page}.gz)
    list(APPEND _qel_generated ${_qel_out}/${page}.gz)
    install(FILES ${_qel_out}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
else()
  message(STATUS "go-md2man missing: the manual pages are not built")
endif()
add_custom_target(qel_docs ALL DEPENDS ${_qel_generated})

install(FILES ${_qel_pkg}/qel.service DESTINATION /lib/systemd/system
        COMPONENT service EXCLUDE_FROM_ALL)
# The template unit: qel@NAME.service serves /etc/qel/NAME.qel, for several
# policies on one machine (a gate per service). Made from qel.service when
# the build is configured, so that the two cannot drift apart.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_qel_pkg}/qel.service)
file(READ ${_qel_pkg}/qel.service _qel_unit)
string(REPLACE "/etc/qel/policy.qel" "/etc/qel/%i.qel" _qel_unit "${_qel_unit}")
string(REPLACE "Description=qel TCP connection policy server"
               "Description=qel TCP connection policy server for /etc/qel/%i.qel"
               _qel_unit "${_qel_unit}")
string(REPLACE "SyslogIdentifier=qel" "SyslogIdentifier=qel-%i" _qel_unit "${_qel_unit}")
file(WRITE ${_qel_out}/qel@.service "${_qel_unit}")
install(FILES ${_qel_out}/qel@.service DESTINATION /lib/systemd/system
        COMPONENT service EXCLUDE_FROM_ALL)
install(FILES ${_qel_pkg}/policy.qel DESTINATION /etc/qel
        COMPONENT service EXCLUDE_FROM_ALL)

# The version of the package, until project() names one.
if(PROJECT_VERSION)
  set(QEL_PACKAGE_VERSION ${PROJECT_VERSION})
else()
  set(QEL_PACKAGE_VERSION 0.1.0)
endif()
set(QEL_PACKAGE_MAINTAINER "qel maintainers <maintainers@qel.invalid>"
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
every peer on port 8080, example policies, the operator guide, manual pages\n\
and bash completion.")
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
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1, libre2-9, libsimdjson14, libstdc++6 (>= 12), liburing2")
endif()

# /etc/qel/policy.qel is a conffile: upgrades keep local changes (dpkg asks
# only when the packaged default changed as well).
file(WRITE ${_qel_out}/conffiles "/etc/qel/policy.qel\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_qel_pkg}/debian/postinst
    ${_qel_pkg}/debian/prerm
    ${_qel_pkg}/debian/postrm
    ${_qel_out}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# `package_source` takes the source tree, not build trees or installed modules.
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/node_modules/")

include(CPack)
