# vesper-tunnel's systemd templates pass systemd-analyze verify and stay
# well hardened by systemd-analyze security (offline; skipped without it).
add_test(NAME systemd.tunnel_units
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/units_test.sh $<TARGET_FILE:vesper-tunnel>
                 ${CMAKE_SOURCE_DIR}/packaging/systemd/vesper-tunnel-server@.service
                 ${CMAKE_SOURCE_DIR}/packaging/systemd/vesper-tunnel-client@.service)
set_tests_properties(systemd.tunnel_units PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77)
