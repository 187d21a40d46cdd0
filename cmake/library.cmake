# libvesperproxy as a shared library (exporting only vp_*, see
# packaging/lib/vesperproxy.map), a static archive of every module it needs,
# the header and a pkg-config file; `cmake --install --component dev`
# installs them.
include(GNUInstallDirs)

add_library(vesperproxy_shared SHARED ${CMAKE_SOURCE_DIR}/src/lib/api.cc)
target_compile_options(vesperproxy_shared PRIVATE ${VP_WARNINGS})
target_compile_definitions(vesperproxy_shared PRIVATE VP_SHARED_BUILD)
target_link_libraries(vesperproxy_shared PRIVATE lib)
set(VP_LIB_MAP ${CMAKE_SOURCE_DIR}/packaging/lib/vesperproxy.map)
target_link_options(vesperproxy_shared PRIVATE -Wl,--version-script=${VP_LIB_MAP}
                    -Wl,--exclude-libs,ALL -Wl,-z,defs)
set_target_properties(vesperproxy_shared PROPERTIES
  OUTPUT_NAME vesperproxy VERSION ${PROJECT_VERSION} SOVERSION 0
  LINK_DEPENDS ${VP_LIB_MAP} CXX_VISIBILITY_PRESET hidden)

# The static archive: the modules' archives merged into one, so that a host
# links -lvesperproxy and the libraries the .pc file lists.
set(VP_LIB_STATIC ${CMAKE_BINARY_DIR}/libvesperproxy.a)
set(VP_LIB_ARCHIVES)
set(VP_LIB_MRI "create ${VP_LIB_STATIC}\n")
foreach(module ${VP_ALL_MODULES})
  get_target_property(type ${module} TYPE)
  if(type STREQUAL "STATIC_LIBRARY" AND NOT module MATCHES "^(vesperproxy_process|tunnel|common_flags)$")
    list(APPEND VP_LIB_ARCHIVES $<TARGET_FILE:${module}>)
    string(APPEND VP_LIB_MRI "addlib $<TARGET_FILE:${module}>\n")
  endif()
endforeach()
string(APPEND VP_LIB_MRI "save\nend\n")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/libvesperproxy.mri CONTENT "${VP_LIB_MRI}")
add_custom_command(OUTPUT ${VP_LIB_STATIC}
                   COMMAND ${CMAKE_COMMAND} -E rm -f ${VP_LIB_STATIC}
                   COMMAND sh -c "'${CMAKE_AR}' -M < '${CMAKE_BINARY_DIR}/libvesperproxy.mri'"
                   DEPENDS ${VP_LIB_ARCHIVES} ${CMAKE_BINARY_DIR}/libvesperproxy.mri
                   VERBATIM)
add_custom_target(vesperproxy_static ALL DEPENDS ${VP_LIB_STATIC})

file(RELATIVE_PATH VP_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${CMAKE_SOURCE_DIR}/packaging/lib/vesperproxy.pc.in
               ${CMAKE_BINARY_DIR}/vesperproxy.pc @ONLY)

install(TARGETS vesperproxy_shared LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${VP_LIB_STATIC} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${CMAKE_SOURCE_DIR}/include/vesperproxy/vesperproxy.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vesperproxy COMPONENT dev)
install(FILES ${CMAKE_BINARY_DIR}/vesperproxy.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
