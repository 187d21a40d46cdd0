# Cross build for Linux armhf against Debian's multiarch :armhf packages:
# libraries in /usr/lib/arm-linux-gnueabihf, headers in /usr/include.
#   cmake -S . -B build-armhf -G Ninja --toolchain cmake/toolchains/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# g++ notes every std::vector iterator passed by value that GCC 7.1 changed the
# ABI of; all of this build is compiled by one compiler.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
set(VP_DEB_ARCHITECTURE armhf)
# The target's library folders only, never the build machine's.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# gtest_discover_tests and ctest run the target's programs through qemu-user.
# No -L: the binaries find the :armhf loader and libraries where multiarch puts
# them (with -L the emulated start-up spins).
find_program(VP_QEMU_armhf qemu-arm-static qemu-arm)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VP_QEMU_armhf})
