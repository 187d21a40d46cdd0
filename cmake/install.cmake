# What `cmake --install` puts where: the program, its manual page, the docs
# and example configuration files. The Debian package (package.cmake) takes
# the same files, compressed where Debian wants them compressed.
include(GNUInstallDirs)

install(TARGETS vesperproxy vesper-tunnel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT runtime)

# Shipped as they are by every kind of install.
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/packaging/examples/
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT doc)

# vesper-tunnel's unit templates and its example configs and log rotation:
# installed, enabled by nobody. The package puts them where Debian keeps
# them (package.cmake); a plain install under its prefix.
set(VP_TUNNEL_UNITS ${CMAKE_SOURCE_DIR}/packaging/systemd/vesper-tunnel-server@.service
                    ${CMAKE_SOURCE_DIR}/packaging/systemd/vesper-tunnel-client@.service)
set(VP_TUNNEL_CONFIGS ${CMAKE_SOURCE_DIR}/packaging/etc/vesper-tunnel/server.json.example
                      ${CMAKE_SOURCE_DIR}/packaging/etc/vesper-tunnel/client.json.example)
set(VP_TUNNEL_LOGROTATE ${CMAKE_SOURCE_DIR}/packaging/etc/logrotate.d/vesper-tunnel)
# A plain install's units name its own prefix's program and configuration.
set(VP_PLAIN_UNITS)
foreach(unit ${VP_TUNNEL_UNITS})
  get_filename_component(name ${unit} NAME)
  file(READ ${unit} text)
  string(REPLACE "/usr/bin/vesper-tunnel" "${CMAKE_INSTALL_FULL_BINDIR}/vesper-tunnel" text
                 "${text}")
  string(REPLACE "/etc/vesper-tunnel/" "${CMAKE_INSTALL_FULL_SYSCONFDIR}/vesper-tunnel/" text
                 "${text}")
  file(WRITE ${CMAKE_BINARY_DIR}/plain-units/${name} "${text}")
  list(APPEND VP_PLAIN_UNITS ${CMAKE_BINARY_DIR}/plain-units/${name})
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VP_TUNNEL_UNITS})
install(FILES ${VP_PLAIN_UNITS} DESTINATION lib/systemd/system COMPONENT plain)
install(FILES ${VP_TUNNEL_CONFIGS} DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/vesper-tunnel
        COMPONENT plain)
install(FILES ${VP_TUNNEL_LOGROTATE} DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/logrotate.d
        COMPONENT plain)

# Uncompressed, for a plain install; the package ships the compressed forms
# and the licence as its copyright file instead.
install(FILES ${CMAKE_SOURCE_DIR}/man/vesperproxy.1 ${CMAKE_SOURCE_DIR}/man/vesper-tunnel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT plain)
# The guide and the documents it and the manual pages point to.
set(VP_INSTALLED_DOCS operator-guide.md metrics-and-messages.md cluster.md)
foreach(doc ${VP_INSTALLED_DOCS})
  list(APPEND VP_INSTALLED_DOC_FILES ${CMAKE_SOURCE_DIR}/docs/${doc})
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/CHANGELOG.md ${VP_INSTALLED_DOC_FILES}
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT plain)

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
