# The AppArmor lines the operator's guide gives for Debian's system_tor
# profile: they must compile within it, and, where the kernel has AppArmor,
# the transport must run under them with its metrics whole (else skipped).
find_program(PYTHON3_FOR_APPARMOR python3)
if(PYTHON3_FOR_APPARMOR)
  set(VP_APPARMOR_SNIPPET ${CMAKE_SOURCE_DIR}/packaging/examples/apparmor-local-system_tor)
  add_test(NAME apparmor.snippet_compiles
           COMMAND ${PYTHON3_FOR_APPARMOR} ${CMAKE_CURRENT_LIST_DIR}/apparmor_test.py parse
                   ${VP_APPARMOR_SNIPPET})
  add_test(NAME apparmor.transport_under_profile
           COMMAND ${PYTHON3_FOR_APPARMOR} ${CMAKE_CURRENT_LIST_DIR}/apparmor_test.py run
                   ${VP_APPARMOR_SNIPPET} $<TARGET_FILE:vesperproxy>)
  set_tests_properties(apparmor.snippet_compiles apparmor.transport_under_profile
                       PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77 LABELS apparmor)
endif()
