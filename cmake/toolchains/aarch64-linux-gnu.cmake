# Cross build for Linux arm64 against Debian's multiarch :arm64 packages:
# libraries in /usr/lib/aarch64-linux-gnu, headers in /usr/include.
#   cmake -S . -B build-arm64 -G Ninja --toolchain cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(VP_DEB_ARCHITECTURE arm64)
# The target's library folders only, never the build machine's.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# gtest_discover_tests and ctest run the target's programs through qemu-user.
# No -L: the binaries find the :arm64 loader and libraries where multiarch puts
# them (with -L the emulated start-up spins).
find_program(VP_QEMU_arm64 qemu-aarch64-static qemu-aarch64)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VP_QEMU_arm64})
