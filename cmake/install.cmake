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
install(FILES ${CMAKE_SOURCE_DIR}/examples/vesper-tunnel-server.service
              ${CMAKE_SOURCE_DIR}/examples/vesper-tunnel-client.service
              ${CMAKE_SOURCE_DIR}/examples/vesper-tunnel-server.json
              ${CMAKE_SOURCE_DIR}/examples/vesper-tunnel-client.json
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT doc)

# Uncompressed, for a plain install; the package ships the compressed forms
# and the licence as its copyright file instead.
install(FILES ${CMAKE_SOURCE_DIR}/man/vesperproxy.1 ${CMAKE_SOURCE_DIR}/man/vesper-tunnel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT plain)
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/CHANGELOG.md
              ${CMAKE_SOURCE_DIR}/docs/operator-guide.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT plain)

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
