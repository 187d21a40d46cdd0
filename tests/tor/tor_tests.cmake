# Runs of a private Tor network on loopback with the built program as the
# bridge's and the client's transport (tests/tor/testnet.py). Each run takes
# about 20 seconds; failed runs keep their logs and print where.
find_program(TOR_EXECUTABLE tor)
find_program(PYTHON3_EXECUTABLE python3)
if(TOR_EXECUTABLE AND PYTHON3_EXECUTABLE)
  set(VP_TESTNET ${CMAKE_SOURCE_DIR}/tests/tor/testnet.py)
  function(vp_tor_test name transport)
    add_test(NAME tor.${name}
             COMMAND ${PYTHON3_EXECUTABLE} ${VP_TESTNET} --pt $<TARGET_FILE:vesperproxy>
                     --transport ${transport} ${ARGN})
    set_tests_properties(tor.${name} PROPERTIES TIMEOUT 420 LABELS tor)
  endfunction()
  include(${CMAKE_SOURCE_DIR}/tests/tor/runs.cmake)
  # The example torrc files shipped to operators are ones Tor accepts.
  foreach(example torrc.bridge torrc.client)
    add_test(NAME tor.example_${example}
             COMMAND ${CMAKE_SOURCE_DIR}/tests/tor/verify_torrc.sh ${TOR_EXECUTABLE}
                     ${CMAKE_SOURCE_DIR}/packaging/examples/${example})
    set_tests_properties(tor.example_${example} PROPERTIES TIMEOUT 60 LABELS tor)
  endforeach()
else()
  message(WARNING "tor or python3 not found: the Tor network tests are not built")
endif()
