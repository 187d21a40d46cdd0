# Two ways the layering is kept. The build refuses an include that reaches
# past a module's links: each compile probe below is compiled (syntax only)
# with exactly the include path of one module, as that module's own sources
# are: a probe of a module it does not link must fail for want of the header,
# and a probe of what it does link must pass, so that the refusal is known to
# come from the layering and not from a broken command line.
# What the include roots cannot see (a relative path, a forward declaration of
# what a module must not call) check_layering.py refuses, reading every
# include under src/ and the symbols of every module's archive against the
# rules written below; the tree must pass it and each probe must fail it.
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

# The rules of the whole tree, read from the targets themselves: every module
# vp_module declared, with its folder, the headers it owns, its include root
# and the include directories CMake gives it through its links, and every
# program built from src/. No second list of the layering exists.
get_property(vp_layering_modules GLOBAL PROPERTY VP_MODULES)
get_directory_property(vp_layering_targets DIRECTORY ${CMAKE_SOURCE_DIR} BUILDSYSTEM_TARGETS)
set(vp_layering_rules "source\t${CMAKE_SOURCE_DIR}\n")
foreach(target IN LISTS vp_layering_targets)
  get_target_property(type ${target} TYPE)
  if(target IN_LIST vp_layering_modules)
    get_target_property(folder ${target} VP_FOLDER)
    get_target_property(headers ${target} VP_HEADERS)
    get_target_property(exclude ${target} VP_EXCLUDE)
    if(type STREQUAL "STATIC_LIBRARY")
      set(kind static)
      set(includes "$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>")
      set(binaries "$<TARGET_FILE:${target}>")
    else()
      set(kind interface)
      set(includes "")
      set(binaries "")
    endif()
    set(root ${VP_INCLUDE_ROOT}/${target})
  elseif(type STREQUAL "EXECUTABLE")
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "^(${CMAKE_SOURCE_DIR}/)?src/")
    if(NOT sources)
      continue()
    endif()
    set(kind program)
    set(folder "-")
    set(headers "-")
    set(exclude "")
    set(root "-")
    set(includes "$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>")
    set(binaries "$<TARGET_OBJECTS:${target}>")
  else()
    continue()
  endif()
  string(APPEND vp_layering_rules
         "${target}\t${kind}\t${folder}\t${headers}\t${exclude}\t${root}\t"
         "$<TARGET_PROPERTY:${target},SOURCES>\t${includes}\t"
         "$<TARGET_PROPERTY:${target},INTERFACE_INCLUDE_DIRECTORIES>\t${binaries}\n")
endforeach()
set(VP_LAYERING_RULES ${CMAKE_BINARY_DIR}/layering/rules.tsv)
file(GENERATE OUTPUT ${VP_LAYERING_RULES} CONTENT "${vp_layering_rules}")

# A transport that forward-declares what it must not include gets past every
# include check; the link check must still refuse it. Compiled as a source of
# brume would be.
add_library(layering_probe_upward_call OBJECT ${VP_LAYERING_DIR}/brume_calls_upward.cc)
target_include_directories(layering_probe_upward_call PRIVATE
                           $<TARGET_PROPERTY:transports_brume,INCLUDE_DIRECTORIES>)
target_link_libraries(layering_probe_upward_call PRIVATE Boost::headers)
target_compile_options(layering_probe_upward_call PRIVATE ${VP_WARNINGS})

find_program(PYTHON3_EXECUTABLE python3)
if(PYTHON3_EXECUTABLE)
  set(vp_check ${PYTHON3_EXECUTABLE} ${VP_LAYERING_DIR}/check_layering.py)
  add_test(NAME layering.includes COMMAND ${vp_check} includes --rules ${VP_LAYERING_RULES})
  add_test(NAME layering.links COMMAND ${vp_check} links --rules ${VP_LAYERING_RULES})
  add_test(NAME layering.relative_include_refused
           COMMAND ${vp_check} includes --rules ${VP_LAYERING_RULES}
                   --probe src/transports/brume/probe.cc ${VP_LAYERING_DIR}/brume_includes_relative.cc)
  add_test(NAME layering.upward_call_refused
           COMMAND ${vp_check} links --rules ${VP_LAYERING_RULES}
                   --probe transports_brume $<TARGET_OBJECTS:layering_probe_upward_call>
           COMMAND_EXPAND_LISTS)
  set_tests_properties(layering.includes layering.links layering.relative_include_refused
                       layering.upward_call_refused PROPERTIES LABELS layering TIMEOUT 60)
  set_tests_properties(layering.relative_include_refused PROPERTIES PASS_REGULAR_EXPRESSION
    "\"\\.\\./\\.\\./runtime/heap_trim\\.h\": a path out of the folder.*\"\\.\\./registry\\.h\": a path out of the folder")
  set_tests_properties(layering.upward_call_refused PROPERTIES PASS_REGULAR_EXPRESSION
    "calls vp::runtime::NoteConnectionEnded\\(\\), defined in runtime, which transports_brume does not link.*calls vp::transports::Registry::Get\\(")
else()
  message(WARNING "python3 not found: the layering check is not built")
endif()
