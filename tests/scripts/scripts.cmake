# Checks of the scripts that build and run the suite.
add_test(NAME scripts.test_sh_turns_tests_back_on
         COMMAND ${CMAKE_SOURCE_DIR}/tests/scripts/test_sh_runs_tests.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(scripts.test_sh_turns_tests_back_on PROPERTIES LABELS scripts TIMEOUT 300)
