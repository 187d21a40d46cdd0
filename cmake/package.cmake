# The Debian package, made by CPack from this build directory:
#   cmake --build build && (cd build && cpack)  ->  build/vesperproxy_<version>-<release>_<arch>.deb
# It reuses the binary the build (and CI's tests) already made instead of
# compiling a second one under dpkg-buildpackage; dpkg-shlibdeps (dpkg-dev)
# computes its dependencies from that binary.

set(VP_DEB_RELEASE 1)
set(VP_DEB_MAINTAINER "The vesperproxy developers <dev@vesperproxy.invalid>")

find_program(VP_GZIP gzip)
if(NOT VP_GZIP)
  message(STATUS "gzip not found: no Debian package files")
  return()
endif()

# The Debian changelog's newest entry must name the version being packaged.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog VP_DEB_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT VP_DEB_CHANGELOG_TOP MATCHES "^vesperproxy \\(${PROJECT_VERSION}-${VP_DEB_RELEASE}\\) ")
  message(WARNING "packaging/debian/changelog does not start with version "
                  "${PROJECT_VERSION}-${VP_DEB_RELEASE}: ${VP_DEB_CHANGELOG_TOP}")
endif()

file(STRINGS ${CMAKE_SOURCE_DIR}/man/vesperproxy.1 VP_MAN_TH REGEX "^\\.TH " LIMIT_COUNT 1)
if(NOT VP_MAN_TH MATCHES "\"vesperproxy ${PROJECT_VERSION}\"")
  message(WARNING "man/vesperproxy.1 does not name version ${PROJECT_VERSION}: ${VP_MAN_TH}")
endif()

# Compressed as Debian compresses them (gzip -9n: no name or time stamp, so
# the same input gives the same bytes).
set(VP_DEB_DIR ${CMAKE_BINARY_DIR}/debian-files)
set(VP_DEB_GZ)
function(vp_deb_gzip src name)
  set(out ${VP_DEB_DIR}/${name})
  add_custom_command(OUTPUT ${out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${VP_DEB_DIR}
                     COMMAND sh -c "'${VP_GZIP}' -9n -c '${src}' > '${out}'"
                     DEPENDS ${src} VERBATIM)
  set(VP_DEB_GZ ${VP_DEB_GZ} ${out} PARENT_SCOPE)
endfunction()
vp_deb_gzip(${CMAKE_SOURCE_DIR}/man/vesperproxy.1 vesperproxy.1.gz)
vp_deb_gzip(${CMAKE_SOURCE_DIR}/man/vesper-tunnel.1 vesper-tunnel.1.gz)
vp_deb_gzip(${CMAKE_SOURCE_DIR}/CHANGELOG.md changelog.gz)
vp_deb_gzip(${CMAKE_SOURCE_DIR}/packaging/debian/changelog changelog.Debian.gz)
foreach(doc ${VP_INSTALLED_DOCS})
  vp_deb_gzip(${CMAKE_SOURCE_DIR}/docs/${doc} ${doc}.gz)
  list(APPEND VP_DEB_DOCS ${VP_DEB_DIR}/${doc}.gz)
endforeach()
add_custom_target(vp_debian_files ALL DEPENDS ${VP_DEB_GZ})

# Only the package takes these (a plain `cmake --install` leaves them out).
install(FILES ${VP_DEB_DIR}/vesperproxy.1.gz ${VP_DEB_DIR}/vesper-tunnel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright ${VP_DEB_DIR}/changelog.gz
              ${VP_DEB_DIR}/changelog.Debian.gz ${VP_DEB_DOCS}
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
# Debian keeps units in /lib (bookworm) and configuration in /etc, whatever
# the prefix; the files under /etc are conffiles, which an upgrade does not
# overwrite once the operator has changed them.
install(FILES ${VP_TUNNEL_UNITS} DESTINATION /lib/systemd/system COMPONENT debian
        EXCLUDE_FROM_ALL)
install(FILES ${VP_TUNNEL_CONFIGS} DESTINATION /etc/vesper-tunnel COMPONENT debian
        EXCLUDE_FROM_ALL)
install(FILES ${VP_TUNNEL_LOGROTATE} DESTINATION /etc/logrotate.d COMPONENT debian
        EXCLUDE_FROM_ALL)
set(VP_DEB_CONFFILES ${VP_DEB_DIR}/conffiles)
file(WRITE ${VP_DEB_CONFFILES}
     "/etc/vesper-tunnel/server.json.example\n/etc/vesper-tunnel/client.json.example\n"
     "/etc/logrotate.d/vesper-tunnel\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${VP_DEB_CONFFILES})

# CPack's strip leaves the compiler's .comment section; drop it as
# dh_strip does. Runs after the runtime component is in place.
if(CMAKE_STRIP)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vesperproxy\"
                      COMMAND_ERROR_IS_FATAL ANY)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vesper-tunnel\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT debian EXCLUDE_FROM_ALL)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vesperproxy)
set(CPACK_PACKAGE_VENDOR "The vesperproxy developers")
set(CPACK_PACKAGE_CONTACT "${VP_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# One package of the runtime, doc and debian components (not "plain").
set(CPACK_COMPONENTS_ALL runtime doc debian)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME vesperproxy)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VP_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VP_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross build names the target's Debian architecture in its toolchain file
# (cmake/toolchains/); a native one is the build machine's, as dpkg says.
if(VP_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VP_DEB_ARCHITECTURE})
endif()
set(CPACK_DEBIAN_PACKAGE_ENHANCES tor)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tor, logrotate")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "managed pluggable transport for Tor, and a tunnel without Tor
vesperproxy: Tor starts it as a child process to disguise the traffic
between a Tor client and a Tor bridge. On the client it offers a SOCKS5 port
per transport; on the bridge it accepts transport connections and hands the
unwrapped stream to Tor's ORPort or Extended ORPort.
.
vesper-tunnel: the same transports for any TCP service, without Tor. A
server in front of the service (ssh, say) and a client in front of the
programs that use it; the package installs the systemd templates
vesper-tunnel-server@.service and vesper-tunnel-client@.service, enabled by
nobody, which read /etc/vesper-tunnel/NAME.json.
.
Transports: vesper (client and bridge), brume (client and bridge), nimbus
(client and bridge), motley (client) and courier_lite (client, over HTTP
or HTTPS).")

include(CPack)
