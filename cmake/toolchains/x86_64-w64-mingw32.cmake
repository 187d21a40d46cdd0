# Windows x86-64 with MinGW-w64, the posix-thread variant (std::thread and
# std::mutex need it). The libraries are static, in VP_WIN_PREFIX: what
# scripts/cross/win64-deps.sh prints (-DVP_WIN_PREFIX=... or the environment).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT VP_WIN_PREFIX)
  set(VP_WIN_PREFIX $ENV{VP_WIN_PREFIX})
endif()
# CMake's test compiles read this file again in a project of their own: they
# need the prefix too, or pkg-config looks in the host's folders.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VP_WIN_PREFIX)
if(VP_WIN_PREFIX)
  set(ENV{VP_WIN_PREFIX} ${VP_WIN_PREFIX})
  set(ENV{PKG_CONFIG_LIBDIR} ${VP_WIN_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${VP_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)
set(Boost_USE_STATIC_LIBS TRUE)
set(Boost_USE_STATIC_RUNTIME TRUE)
# One self-contained .exe: the C and C++ runtimes and winpthreads linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(VP_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VP_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VP_WINE64})
endif()
