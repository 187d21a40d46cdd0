# Runs of a private Tor network on loopback with the built program as the
# bridges' and the clients' transport (tests/tor/testnet.py). The runs of
# runs.cmake share one network (its first consensus is most of a run's time)
# and go at the same time: tor.network takes about as long as its longest
# run. Failed runs keep their logs and print where; one run alone:
#   python3 tests/tor/testnet.py --pt build/vesperproxy --transport vesper ...
find_program(TOR_EXECUTABLE tor)
find_program(PYTHON3_EXECUTABLE python3)
if(TOR_EXECUTABLE AND PYTHON3_EXECUTABLE)
  set(VP_TESTNET ${CMAKE_SOURCE_DIR}/tests/tor/testnet.py)
  set(VP_TOR_RUNS)
  function(vp_tor_test name transport)
    list(JOIN ARGN " " options)
    set(VP_TOR_RUNS ${VP_TOR_RUNS} --run "${name} --transport ${transport} ${options}"
        PARENT_SCOPE)
  endfunction()
  include(${CMAKE_SOURCE_DIR}/tests/tor/runs.cmake)
  add_test(NAME tor.network COMMAND ${PYTHON3_EXECUTABLE} ${VP_TESTNET}
                                    --pt $<TARGET_FILE:vesperproxy> ${VP_TOR_RUNS})
  # The longest test: started first, so that the rest of the suite runs
  # beside its waits instead of after them.
  set_tests_properties(tor.network PROPERTIES TIMEOUT 420 COST 10000 LABELS "tor;tor_network")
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
