#!/usr/bin/env bash
# Builds the Windows x86-64 libraries that vesperproxy links against (OpenSSL,
# zlib, libsodium, Boost.JSON and Boost.URL with the Boost headers, hiredis's
# reply reader and formatter, GoogleTest) from Debian 12's own source
# packages with MinGW-w64 (posix threads), into one static prefix, and prints
# that prefix.
#
#   scripts/cross/win64-deps.sh [--check]
#
# Sources come only through apt-get source, from a deb-src list of the
# project's own (the system's lists are neither read nor touched), on the
# mirror host that /etc/apt's sources already use; each package is pinned by
# the SHA-256 of its .dsc in win64-sources.txt, and dpkg-source checks the
# tarballs against the .dsc. The prefix is named after a hash of the pins and
# of this script, so a finished prefix for the same pins is reused as it is.
#
# VP_WIN_DEPS_DIR is where prefixes and the work folder live
# (~/.cache/vesperproxy/win64 by default); J the parallel jobs (3).
# --check only verifies the .dsc pins (downloads them, builds nothing).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
pins=$here/win64-sources.txt
J=${J:-3}
base=${VP_WIN_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vesperproxy/win64}
key=$(cat "$pins" "$0" "$here/hiredis_net_win.c" "$top/cmake/toolchains/x86_64-w64-mingw32.cmake" |
  sha256sum | cut -c1-16)
prefix=$base/prefix-$key
check_only=0
[ "${1:-}" = --check ] && check_only=1

if [ $check_only = 0 ] && [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# The mirror host of the system's own Debian sources (deb822 or one-line).
mirror=$(
  {
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null | sed -n 's/^URIs:[[:space:]]*//p' | tr ' ' '\n' || true
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      sed -n 's/^deb\(-src\)\?[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\).*/\3/p' || true
  } | sed -n 's#^\(https\?://[^/]*\)/debian/\?$#\1#p' | head -1
)
if [ -z "$mirror" ]; then
  echo "win64-deps: no Debian mirror found in /etc/apt's sources" >&2
  exit 1
fi

work=$base/work-$key
rm -rf "$work"
mkdir -p "$work/apt/sources.list.d" "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src"
cat >"$work/apt/sources.list.d/vesperproxy-win64.list" <<EOT
deb-src $mirror/debian bookworm main
deb-src $mirror/debian bookworm-updates main
deb-src $mirror/debian-security bookworm-security main
EOT
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/apt/sources.list.d"
  -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache" -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" -qq update

cd "$work/src"
grep -v '^[[:space:]]*\(#\|$\)' "$pins" | while read -r package version sha; do
  apt-get "${apt_opts[@]}" -qq source --download-only "$package=$version" >/dev/null
  dsc=${package}_${version#*:}.dsc
  got=$(sha256sum "$dsc" | cut -d' ' -f1)
  if [ "$got" != "$sha" ]; then
    echo "win64-deps: $dsc has SHA-256 $got, pinned $sha" >&2
    exit 1
  fi
  [ $check_only = 1 ] || dpkg-source --require-strong-checksums -x "$dsc" >/dev/null
done
if [ $check_only = 1 ]; then
  echo "win64-deps: every .dsc matches its pin"
  rm -rf "$work"
  exit 0
fi

stage=$prefix.partial
rm -rf "$stage"
mkdir -p "$stage/lib/pkgconfig" "$stage/include"
host=x86_64-w64-mingw32
export RC=$host-windres CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-gcc-ar-posix RANLIB=$host-gcc-ranlib-posix
step() { echo "win64-deps: $1" >&2; }

step openssl
(cd openssl-3.*/ && ./Configure mingw64 --cross-compile-prefix= no-shared no-tests no-module \
  no-legacy no-engine no-dso --prefix="$stage" --libdir=lib >/dev/null &&
  make -j"$J" build_libs >/dev/null && make install_dev >/dev/null)

step zlib
# Debian's tarball has no win32/ makefile; zlib's own configure cross-builds.
(cd zlib-*/ && CHOST=$host ./configure --static --prefix="$stage" >/dev/null &&
  make -j"$J" libz.a >/dev/null && make install >/dev/null)

step libsodium
# Debian's tarball has no configure script: autogen makes it.
(cd libsodium-*/ && ./autogen.sh -s >/dev/null 2>&1 &&
  ./configure --host=$host --prefix="$stage" --disable-shared --enable-static >/dev/null &&
  make -j"$J" >/dev/null && make install >/dev/null)
# A static libsodium on Windows wants SODIUM_STATIC in every user.
sed -i 's|^Cflags: -I${includedir}$|Cflags: -I${includedir} -DSODIUM_STATIC|' "$stage/lib/pkgconfig/libsodium.pc"

step boost
# Debian strips b2's generated grammar; bison makes it again.
(cd boost1.81-*/ && (cd tools/build && bison -y -d -o src/engine/jamgram.cpp src/engine/jamgram.y) &&
  echo "using gcc : mingw : $CXX ;" >user-config-mingw.jam &&
  env -u CC -u CXX -u AR -u RANLIB ./bootstrap.sh >/dev/null &&
  ./b2 -q -d0 --user-config=user-config-mingw.jam toolset=gcc-mingw target-os=windows \
    address-model=64 architecture=x86 threading=multi link=static runtime-link=static \
    variant=release --with-json --with-url --build-dir="$work/boost-build" --prefix="$stage" \
    -j"$J" install >/dev/null)

step hiredis
# The program speaks RESP over its own sockets and uses only hiredis's reply
# reader and command formatter; net.c (its POSIX connect code) is replaced by
# hiredis_net_win.c, whose connects fail.
(cd hiredis-*/ && mkdir -p obj && cp "$here/hiredis_net_win.c" . &&
  for f in read sds alloc hiredis hiredis_net_win; do $CC -O2 -c $f.c -o obj/$f.o; done &&
  $AR rcs "$stage/lib/libhiredis.a" obj/*.o &&
  mkdir -p "$stage/include/hiredis" && cp hiredis.h read.h sds.h alloc.h "$stage/include/hiredis/")
cat >"$stage/lib/pkgconfig/hiredis.pc" <<EOT
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: hiredis
Description: hiredis reply reader and command formatter
Version: 0.14.1
Libs: -L\${libdir} -lhiredis
Cflags: -I\${includedir}
EOT

step googletest
cmake -S googletest-*/ -B "$work/gtest-build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/x86_64-w64-mingw32.cmake" \
  -DVP_WIN_PREFIX="$stage" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" >/dev/null
ninja -C "$work/gtest-build" -j"$J" install >/dev/null

# Everything was installed under the staging name: the .pc files and CMake
# configs name the final one.
grep -rlIF "$stage" "$stage" | xargs -r sed -i "s|$stage|$prefix|g"
rm -rf "$prefix"
mv "$stage" "$prefix"
touch "$prefix/.complete"
rm -rf "$work"
echo "$prefix"
