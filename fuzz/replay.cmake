# Replays each fuzz target's committed corpus through the same
# LLVMFuzzerTestOneInput, built by the normal compiler against the project's
# modules, so that every input once found stays a regression test.
# ctest -L fuzz runs them alone.
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
# Off in the sanitizer builds: scripts/fuzz.sh runs every committed input
# under AddressSanitizer and UndefinedBehaviorSanitizer before it fuzzes.
option(VP_FUZZ_REPLAY "Build and run the corpus replays" ON)
if(NOT VP_FUZZ_REPLAY)
  return()
endif()

# The driver is the same for every target: compiled once.
add_library(fuzz_replay_main OBJECT ${CMAKE_CURRENT_LIST_DIR}/replay_main.cc)
target_compile_options(fuzz_replay_main PRIVATE ${VP_WARNINGS})

foreach(target IN LISTS VP_FUZZ_TARGETS)
  add_executable(fuzz_replay_${target} ${CMAKE_CURRENT_LIST_DIR}/${target}_fuzz.cc
                                       $<TARGET_OBJECTS:fuzz_replay_main>)
  target_include_directories(fuzz_replay_${target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
  target_compile_options(fuzz_replay_${target} PRIVATE ${VP_WARNINGS})
  target_link_libraries(fuzz_replay_${target} PRIVATE ${VP_ALL_MODULES})
  add_test(NAME fuzz_replay_${target}
           COMMAND fuzz_replay_${target} ${CMAKE_CURRENT_LIST_DIR}/corpus/${target})
  set_tests_properties(fuzz_replay_${target} PROPERTIES LABELS fuzz TIMEOUT 120)
endforeach()
