#!/usr/bin/env bash
# Makes the release artifacts of the commit checked out (HEAD) from a clean
# checkout of it, so that anyone can rebuild them byte for byte:
#
#   vesperproxy-VERSION.tar.gz            the source (git archive of HEAD)
#   vesperproxy_VERSION-1_amd64.deb       Linux amd64
#   vesperproxy_VERSION-1_arm64.deb       Linux arm64 (cross-built)
#   vesperproxy_VERSION-1_armhf.deb       Linux 32-bit ARM (cross-built)
#   libvesperproxy0_VERSION-1_ARCH.deb    the library, for each of the three
#   libvesperproxy-dev_VERSION-1_ARCH.deb and its header, archive and .pc
#   vesperproxy-VERSION-win64.zip         Windows x86-64: both programs, the
#                                         licence and the readme
#   SHA256SUMS
#
# Usage: scripts/release.sh [--build PLATFORM=DIR]... [--compare OTHER-OUT] VERSION [OUT]
#
# OUT defaults to release/VERSION. VERSION must be the project's version.
# Every artifact is built in a temporary folder from `git archive HEAD`, with
# SOURCE_DATE_EPOCH the commit's time, the build paths mapped out of the
# binaries (VP_REPRODUCIBLE), and the archives sorted, owned by root and
# dated SOURCE_DATE_EPOCH: two runs in different folders give the same bytes.
#
# --build PLATFORM=DIR (amd64, arm64, armhf or win64) takes that platform's programs
# from an existing build of this commit (CI's, whose tests then ran the very
# programs released) instead of building them again: DIR must be configured
# from this checkout with VP_REPRODUCIBLE=ON and the build type RelWithDebInfo
# (the default), and the checkout must be clean (no changed or untracked
# files). A run without it, in another folder, must then give the same bytes.
# --compare OTHER-OUT compares SHA256SUMS with another run's and, on a
# difference, shows it with diffoscope; the exit status is then 1.
#
# A platform whose toolchain is missing here is skipped with a message; the
# others are still made. VP_RELEASE_REQUIRE=all turns a skip into a failure.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
root=$(pwd -P)
umask 022
export LC_ALL=C TZ=UTC
# Nothing of a compiler cache may end up in (or speed up) a release.
export CCACHE_DISABLE=1

declare -A reuse=()
compare=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build)
      given=${2:?"--build needs PLATFORM=DIR"}
      case "${given%%=*}" in
        amd64 | arm64 | armhf | win64) reuse[${given%%=*}]=$(realpath "${given#*=}") ;;
        *) echo "release: --build takes amd64=, arm64=, armhf= or win64=, not $given" >&2; exit 2 ;;
      esac
      shift 2
      ;;
    --compare) compare=$(realpath "${2:?--compare needs a folder}"); shift 2 ;;
    -*) echo "release: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
version=${1:?"usage: scripts/release.sh [--build PLATFORM=DIR]... [--compare OTHER-OUT] VERSION [OUT]"}
out=$(realpath -m "${2:-release/$version}")

project_version=$(sed -n 's/^project(vesperproxy VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
if [ "$version" != "$project_version" ]; then
  echo "release: VERSION $version is not the project's version ($project_version in CMakeLists.txt)" >&2
  exit 2
fi
if [ ${#reuse[@]} -gt 0 ] && [ -n "$(git status --porcelain)" ]; then
  echo "release: --build needs a clean checkout; git status shows changes" >&2
  exit 2
fi

SOURCE_DATE_EPOCH=$(git log -1 --format=%ct HEAD)
export SOURCE_DATE_EPOCH
commit=$(git rev-parse HEAD)
jobs=$(nproc)

work=$(mktemp -d /tmp/vesperproxy-release.XXXXXX)
trap 'rm -rf "$work"' EXIT
src=$work/vesperproxy-$version
rm -rf "$out"
mkdir -p "$out" "$src"
git archive --format=tar HEAD | tar -x -C "$src"
echo "release: $version from $commit (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH) into $out"

skipped=()
skip() {
  echo "release: skipped $1: $2"
  skipped+=("$1")
}

# A .deb as CPack made it, unpacked and packed again by dpkg-deb: every file
# dated SOURCE_DATE_EPOCH, owned by root, the members in name order (dpkg-deb
# sorts them and dates the ar members SOURCE_DATE_EPOCH).
normalise_deb() {
  local deb=$1 dest=$2 tree
  tree=$(mktemp -d "$work/deb.XXXXXX")
  dpkg-deb -R "$deb" "$tree/root"
  find "$tree/root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz -z9 --build "$tree/root" "$dest" >/dev/null
  rm -rf "$tree"
}

# The Debian packages of one configured build folder: the program's, and
# the library's two (made by dpkg-deb as the release wants them already).
make_deb() {
  local build=$1 arch=$2 pack
  pack=$(mktemp -d "$work/cpack.XXXXXX")
  (cd "$pack" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$pack" >/dev/null)
  normalise_deb "$(ls "$pack"/vesperproxy_*_"$arch".deb)" \
    "$out/vesperproxy_${version}-1_${arch}.deb"
  rm -rf "$pack"
  "$src/scripts/package-lib.sh" "$build" "$out" >/dev/null
}

# What a Linux package is made of.
deb_targets="vesperproxy vesper-tunnel vp_debian_files vesperproxy_shared vesperproxy_static"

# The options every release build of the programs shares.
release_cmake() {
  cmake -S "$src" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVP_REPRODUCIBLE=ON \
    -DBUILD_TESTING=OFF "$@" >/dev/null
}

# The build folder of one platform's programs: the one given with --build
# (checked, and brought up to date), else a new one configured here with the
# further cmake options given. Prints the folder.
platform_build() {
  local platform=$1 targets=$2
  shift 2
  local build=${reuse[$platform]:-}
  if [ -n "$build" ]; then
    local cache=$build/CMakeCache.txt
    local home
    home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache" 2>/dev/null)
    if [ -z "$home" ] || [ "$(realpath "$home")" != "$root" ] ||
      ! grep -qx 'VP_REPRODUCIBLE:BOOL=ON' "$cache" ||
      ! grep -qxE 'CMAKE_BUILD_TYPE:STRING=(RelWithDebInfo)?' "$cache"; then
      echo "release: $build is not a RelWithDebInfo VP_REPRODUCIBLE=ON build of $root" >&2
      return 1
    fi
  else
    build=$work/build-$platform
    release_cmake -B "$build" "$@"
  fi
  # shellcheck disable=SC2086 # a list of targets
  if ! cmake --build "$build" -j "$jobs" --target $targets >"$work/build-$platform.log" 2>&1; then
    tail -40 "$work/build-$platform.log" >&2
    return 1
  fi
  echo "$build"
}

release_source() {
  git archive --format=tar --prefix="vesperproxy-$version/" HEAD |
    gzip -9n >"$out/vesperproxy-$version.tar.gz"
}

release_deb_amd64() {
  local build
  build=$(platform_build amd64 "$deb_targets")
  make_deb "$build" amd64
}

# A Linux package cross-built with one of cmake/toolchains/ (the arm cross
# builds): PLATFORM is the Debian architecture, TRIPLET the toolchain's.
release_deb_cross() {
  local arch=$1 triplet=$2
  local toolchain=$src/cmake/toolchains/$triplet.cmake
  if [ ! -f "$toolchain" ] || [ ! -f "$src/scripts/cross/test-arm.sh" ]; then
    skip "$arch" "the $arch cross build is not in this checkout"
    return 0
  fi
  if ! command -v "$triplet-g++" >/dev/null; then
    skip "$arch" "$triplet-g++ is not installed"
    return 0
  fi
  local build
  build=$(platform_build "$arch" "$deb_targets" --toolchain "$toolchain")
  make_deb "$build" "$arch"
}

release_deb_arm64() { release_deb_cross arm64 aarch64-linux-gnu; }
release_deb_armhf() { release_deb_cross armhf arm-linux-gnueabihf; }

# A zip with its entries in name order, each dated SOURCE_DATE_EPOCH (zip
# cannot go below 1980) with fixed permissions and no extra fields.
deterministic_zip() {
  python3 - "$@" <<'EOF'
import os, sys, time, zipfile
dest, prefix, files = sys.argv[1], sys.argv[2], sys.argv[3:]
stamp = time.gmtime(max(int(os.environ["SOURCE_DATE_EPOCH"]), 315532800))[:6]
with zipfile.ZipFile(dest, "w") as z:
    for path in sorted(files, key=os.path.basename):
        info = zipfile.ZipInfo(prefix + os.path.basename(path), date_time=stamp)
        info.compress_type = zipfile.ZIP_DEFLATED
        info.create_system = 3
        mode = 0o755 if path.endswith(".exe") else 0o644
        info.external_attr = (0o100000 | mode) << 16
        with open(path, "rb") as f:
            z.writestr(info, f.read(), compresslevel=9)
EOF
}

release_zip_win64() {
  local toolchain=$src/cmake/toolchains/x86_64-w64-mingw32.cmake
  if [ ! -f "$toolchain" ] || [ ! -f "$src/scripts/cross/win64-deps.sh" ]; then
    skip win64 "the Windows cross build is not in this checkout"
    return 0
  fi
  if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
    skip win64 "mingw-w64 is not installed (scripts/setup.sh --for cross)"
    return 0
  fi
  # The dependencies, built once from Debian's source packages and cached
  # (outside this temporary checkout, so that both runs of a comparison and
  # later releases share them).
  local deps
  deps=$(cd "$root" && bash scripts/cross/win64-deps.sh | tail -1)
  local build
  build=$(platform_build win64 "vesperproxy vesper-tunnel" --toolchain "$toolchain" \
    -DVP_WIN_PREFIX="$deps")
  local strip=x86_64-w64-mingw32-strip staged=$work/win64
  mkdir -p "$staged"
  for exe in vesperproxy.exe vesper-tunnel.exe; do
    "$strip" -o "$staged/$exe" "$build/$exe"
  done
  cp "$src/LICENSE" "$staged/LICENSE.txt"
  cp "$src/README.md" "$staged/README.md"
  deterministic_zip "$out/vesperproxy-$version-win64.zip" "vesperproxy-$version/" "$staged"/*
}

release_source
release_deb_amd64
release_deb_arm64
release_deb_armhf
release_zip_win64

(cd "$out" && sha256sum -- * >SHA256SUMS.tmp && grep -v ' SHA256SUMS.tmp$' SHA256SUMS.tmp >SHA256SUMS &&
  rm SHA256SUMS.tmp)
sed 's/^/release:   /' "$out/SHA256SUMS"
if [ ${#skipped[@]} -gt 0 ]; then
  echo "release: not made here: ${skipped[*]}"
  if [ "${VP_RELEASE_REQUIRE:-}" = all ]; then exit 1; fi
fi

if [ -n "$compare" ]; then
  if cmp -s "$compare/SHA256SUMS" "$out/SHA256SUMS"; then
    echo "release: identical to $compare"
  else
    echo "release: DIFFERENT from $compare:" >&2
    diff "$compare/SHA256SUMS" "$out/SHA256SUMS" >&2 || true
    while read -r _ file; do
      if ! cmp -s "$compare/$file" "$out/$file"; then
        diffoscope --no-progress --text - "$compare/$file" "$out/$file" 2>&1 | head -200 >&2 || true
      fi
    done <"$out/SHA256SUMS"
    exit 1
  fi
fi
