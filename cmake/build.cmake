# What every build of the program gets, whatever it is built for: the version
# header fed from project(VERSION), and the hardening flags a packaged binary
# is expected to carry. Included before the targets are defined.

# Only the runtime includes it (runtime adds the folder).
set(VP_GENERATED_INCLUDE ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in
               ${VP_GENERATED_INCLUDE}/runtime/build_version.h @ONLY)

# The flags of Debian's default build (dpkg-buildflags with hardening=+all;
# g++ on Debian already builds position-independent executables). The package
# is made from CI's own build, so they belong to the build, not to packaging.
option(VP_HARDENING "Stack protector, fortified libc calls, full RELRO" ON)
if(VP_HARDENING)
  add_compile_options(-fstack-protector-strong)
  # The fortified calls need the optimiser, and they would hide overflows from
  # AddressSanitizer, which intercepts the plain ones.
  if(NOT VP_SANITIZE)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                        $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  endif()
  if(WIN32)
    # PE has no RELRO; what stands for it there is ASLR (high entropy) and DEP.
    # MinGW's stack protector and fortified calls live in libssp, which the
    # driver links only when told at link time too.
    add_link_options(-fstack-protector-strong -Wl,--dynamicbase -Wl,--high-entropy-va
                     -Wl,--nxcompat)
  else()
    add_link_options(-Wl,-z,relro -Wl,-z,now)
  endif()
endif()

if(WIN32)
  # Windows 10 and later; <windows.h> without the old winsock.h that Asio
  # refuses, and without the min/max macros.
  add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
endif()
