# The installed library as a C program uses it (tests/lib/host/): found
# through pkg-config in a scratch prefix, linked with -Wl,-z,defs, exporting
# only vp_*. A sanitizer build's library needs the sanitizer's runtime in
# the host, which a plain C host does not link: those builds skip it, as do
# cross builds (the host is compiled with the machine's own cc).
if(NOT VP_SANITIZE AND NOT VP_TSAN AND NOT CMAKE_CROSSCOMPILING)
  find_program(VP_PKG_CONFIG pkg-config)
  if(VP_PKG_CONFIG)
    add_test(NAME library.c_host
             COMMAND ${CMAKE_SOURCE_DIR}/tests/lib/host/c_host_test.sh ${CMAKE_BINARY_DIR}
                     ${CMAKE_SOURCE_DIR})
    set_tests_properties(library.c_host PROPERTIES TIMEOUT 120 LABELS library)
    if(TOR_EXECUTABLE AND PYTHON3_EXECUTABLE)
      add_test(NAME tor.library_c_host
               COMMAND ${CMAKE_SOURCE_DIR}/tests/lib/host/c_host_test.sh ${CMAKE_BINARY_DIR}
                       ${CMAKE_SOURCE_DIR} tor)
      set_tests_properties(tor.library_c_host PROPERTIES TIMEOUT 420 LABELS tor)
    endif()
  endif()
endif()
