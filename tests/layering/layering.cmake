# The build refuses an include that reaches past a module's links. Each probe
# is compiled (syntax only) with exactly the include path of one module, as
# that module's own sources are: a probe of a module it does not link must
# fail for want of the header, and a probe of what it does link must pass, so
# that the refusal is known to come from the layering and not from a broken
# command line.
set(VP_LAYERING_DIR ${CMAKE_SOURCE_DIR}/tests/layering)

function(vp_layering_probe name target probe expect)
  add_test(NAME layering.${name}
           COMMAND ${CMAKE_CXX_COMPILER} -std=c++23 -fsyntax-only
                   "-I$<JOIN:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>,;-I>"
                   ${VP_LAYERING_DIR}/${probe}
           COMMAND_EXPAND_LISTS)
  set_tests_properties(layering.${name} PROPERTIES LABELS layering TIMEOUT 60)
  if(expect STREQUAL "refused")
    set_tests_properties(layering.${name} PROPERTIES
                         PASS_REGULAR_EXPRESSION "${ARGN}: No such file or directory")
  endif()
endfunction()

vp_layering_probe(net_sees_what_it_links net net_includes_its_own.cc accepted)
vp_layering_probe(net_refuses_registry net net_includes_registry.cc refused
                  "transports/registry.h")
vp_layering_probe(transport_refuses_driver transports_brume transport_includes_driver.cc refused
                  "runtime/serve.h")
