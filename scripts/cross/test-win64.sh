#!/usr/bin/env bash
# Builds vesperproxy for Windows x86-64 with MinGW-w64 and checks it under
# wine64.
#
#   scripts/cross/test-win64.sh [--release] BUILD_DIR [LINUX_BUILD_DIR]
#
# The libraries come from scripts/cross/win64-deps.sh (cached). --release
# builds only the two programs (vesperproxy.exe, vesper-tunnel.exe), for
# packaging. Without it, the programs and the Windows unit tests are built;
# the programs are checked (PE32+ x86-64, only Windows' own DLLs imported,
# `-version` under wine64), the unit tests run under wine64, and, given the
# Linux build whose test program is built, the cross-platform tunnels
# (Win64Cross.*: the Windows client through a Linux bridge and the reverse)
# and the checks of Tor's contract with the Windows program (Win64Tor.*:
# status lines, state files, stdin closing, the parent's exit) run from it. Each step's time is printed. J sets the parallel jobs (the
# processors this process may use by default).
set -euo pipefail
cd "$(dirname "$0")/../.."
release=0
if [ "${1:-}" = --release ]; then
  release=1
  shift
fi
build=${1:?"usage: scripts/cross/test-win64.sh [--release] BUILD_DIR [LINUX_BUILD_DIR]"}
linux_build=${2:-}
J=${J:-$(nproc)}
wine=${VP_WINE64:-/usr/lib/wine/wine64}

step_name=
step() {
  if [ -n "$step_name" ]; then echo "test-win64: $step_name took $((SECONDS - step_start)) s"; fi
  step_name=$1
  step_start=$SECONDS
  echo "test-win64: $1"
}

step "dependencies"
prefix=$(J=$J scripts/cross/win64-deps.sh | tail -1)

step "configure"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/x86_64-w64-mingw32.cmake" \
  -DVP_WIN_PREFIX="$prefix" -DVP_WERROR=ON -DBUILD_TESTING=$([ $release = 1 ] && echo OFF || echo ON) \
  -DVP_BENCH=OFF -DVP_REPRODUCIBLE=ON >/dev/null

step "build"
targets=(vesperproxy vesper-tunnel)
[ $release = 1 ] || targets+=(vesperproxy_win_tests)
cmake --build "$build" -j "$J" --target "${targets[@]}"
for exe in vesperproxy vesper-tunnel; do
  x86_64-w64-mingw32-strip -o "$build/$exe-stripped.exe" "$build/$exe.exe"
done
if [ $release = 1 ]; then
  step "done"
  exit 0
fi

step "check the programs"
# Only the DLLs every Windows has; a MinGW runtime DLL here would make the
# .exe fail on a machine without MinGW.
allowed='^(KERNEL32|ADVAPI32|WS2_32|MSWSOCK|CRYPT32|USER32|bcrypt|msvcrt|api-ms-win-crt-[a-z0-9-]+|PSAPI|SHELL32)\.dll$'
for exe in vesperproxy vesper-tunnel; do
  file "$build/$exe.exe" | grep -q 'PE32+ executable (console) x86-64' ||
    { echo "test-win64: $exe.exe is not a PE32+ x86-64 console program" >&2; exit 1; }
  x86_64-w64-mingw32-objdump -p "$build/$exe.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' |
    while read -r dll; do
      echo "$dll" | grep -Eiq "$allowed" || { echo "test-win64: $exe.exe imports $dll" >&2; exit 1; }
    done
done

step "-version under wine64"
# A prefix of this run's own; its wineserver is ended by the prefix (-k)
# when the run ends.
export WINEPREFIX WINEDEBUG=-all
WINEPREFIX=$(mktemp -d)
trap '"${wine%/*}/wineserver" -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"' EXIT
version=$(sed -n 's/^project(vesperproxy VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
got=$("$wine" "$build/vesperproxy.exe" -version)
echo "$got"
[ "$got" = "vesperproxy-$version" ] ||
  { echo "test-win64: -version printed '$got', not vesperproxy-$version" >&2; exit 1; }

step "unit tests under wine64"
# Windows takes only numeric IPv6 zones: "%lo", a Linux interface name,
# is Linux's case.
"$wine" "$build/vesperproxy_win_tests.exe" --gtest_brief=1 --gtest_filter=-ParseIpPort.FormsAndFaults |
  tr -d '\r' | grep -v '^Running main()' | tail -3

if [ -n "$linux_build" ]; then
  step "cross-platform tunnels and Tor's contract"
  VP_WIN64_VESPERPROXY="$(cd "$build" && pwd)/vesperproxy.exe" VP_WINE64="$wine" \
    "$linux_build/vesperproxy_tests" --gtest_filter='Win64Cross.*:Win64Tor.*' --gtest_brief=1
fi
step "done"
