#!/usr/bin/env bash
# Makes the library's two Debian packages from an existing build directory
# (targets vesperproxy_shared and vesperproxy_static built), as Debian splits
# a library:
#   libvesperproxy0_VERSION-1_ARCH.deb     the shared library libvesperproxy.so.0
#   libvesperproxy-dev_VERSION-1_ARCH.deb  the header, the libvesperproxy.so link,
#                                          libvesperproxy.a and vesperproxy.pc
# Usage: scripts/package-lib.sh BUILD-DIR OUT-DIR
#
# The files are what `cmake --install BUILD-DIR --component dev --prefix /usr`
# installs, stripped as dh_strip strips them. Every file is dated
# SOURCE_DATE_EPOCH (else HEAD's commit time), owned by root, and the
# members are in name order: the same build gives the same bytes. The
# program's own package (cmake/package.cmake) is not touched.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:?"usage: scripts/package-lib.sh BUILD-DIR OUT-DIR"}")
out=$(realpath "${2:?"usage: scripts/package-lib.sh BUILD-DIR OUT-DIR"}")
umask 022
export LC_ALL=C
: "${SOURCE_DATE_EPOCH:=$(git log -1 --format=%ct HEAD)}"

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=${arch:-$(dpkg --print-architecture)}
strip=$(cache_value CMAKE_STRIP)
libdir=$(cache_value CMAKE_INSTALL_LIBDIR)
release=1
full=$version-$release
maintainer="The vesperproxy developers <dev@vesperproxy.invalid>"
if [ -z "$version" ] || [ ! -x "$strip" ] || [ -z "$libdir" ]; then
  echo "package-lib: $build is not a configured build (CPackConfig.cmake, CMakeCache.txt)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
DESTDIR=$work/all cmake --install "$build" --component dev --prefix /usr >/dev/null
lib=usr/$libdir
so=$(cd "$work/all/$lib" && ls libvesperproxy.so.*.*)
if [ ! -f "$work/all/$lib/$so" ] || [ ! -L "$work/all/$lib/libvesperproxy.so.0" ]; then
  echo "package-lib: no libvesperproxy.so.0 in the build's install (build vesperproxy_shared)" >&2
  exit 1
fi

runtime=$work/libvesperproxy0
dev=$work/libvesperproxy-dev
mkdir -p "$runtime/$lib" "$dev/$lib" "$runtime/DEBIAN" "$dev/DEBIAN"
mv "$work/all/$lib/$so" "$work/all/$lib/libvesperproxy.so.0" "$runtime/$lib/"
cp -a "$work/all/usr" "$dev/"
"$strip" --remove-section=.comment --remove-section=.note --strip-unneeded "$runtime/$lib/$so"
"$strip" --strip-debug --remove-section=.comment --remove-section=.note \
  --enable-deterministic-archives "$dev/$lib/libvesperproxy.a"

for root in "$runtime" "$dev"; do
  doc=$root/usr/share/doc/$(basename "$root")
  mkdir -p "$doc"
  cp packaging/debian/copyright "$doc/copyright"
  gzip -9n -c packaging/debian/changelog >"$doc/changelog.Debian.gz"
done

# The shared library's dependencies, as dpkg-shlibdeps finds them (it wants
# a debian/control to run beside, of which it reads nothing here).
mkdir -p "$work/shlibdeps/debian"
touch "$work/shlibdeps/debian/control"
depends=$(cd "$work/shlibdeps" && dpkg-shlibdeps -O "$runtime/$lib/$so" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
echo "libvesperproxy 0 libvesperproxy0 (>= $version)" >"$runtime/DEBIAN/shlibs"
echo "activate-noawait ldconfig" >"$runtime/DEBIAN/triggers"

control() {
  local root=$1 package=$2 section=$3 depends=$4 summary=$5 body=$6
  {
    echo "Package: $package"
    echo "Source: vesperproxy"
    echo "Version: $full"
    echo "Architecture: $arch"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $(du -sk --apparent-size --exclude=DEBIAN "$root" | cut -f1)"
    echo "Depends: $depends"
    echo "Section: $section"
    echo "Priority: optional"
    echo "Description: $summary"
    echo " ${body//$'\n'/$'\n' }"
  } >"$root/DEBIAN/control"
}
control "$runtime" libvesperproxy0 libs "$depends" \
  "vesperproxy's pluggable transports as a shared library" \
  "The transports of vesperproxy (vesper, brume, nimbus, motley, courier_lite)
for a program that runs them in its own process instead of starting a
managed transport: a client's SOCKS5 port or a bridge, through a small C
interface. This package holds the shared library."
control "$dev" libvesperproxy-dev libdevel \
  "libvesperproxy0 (= $full), libsodium-dev, libssl-dev, zlib1g-dev, libhiredis-dev, libseccomp-dev, libboost-json1.81-dev, libboost-url1.81-dev" \
  "vesperproxy's pluggable transports as a library: development files" \
  "The transports of vesperproxy for a program that runs them in its own
process: the C header vesperproxy/vesperproxy.h, the static archive, the
link to the shared library and vesperproxy.pc for pkg-config."

mkdir -p "$out"
for root in "$runtime" "$dev"; do
  (cd "$root" && find usr -type f | sort | xargs md5sum >DEBIAN/md5sums)
  find "$root" -type d -exec chmod 0755 {} +
  find "$root" -type f -exec chmod 0644 {} +
  find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  deb=$out/$(basename "$root")_${full}_$arch.deb
  SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH dpkg-deb --root-owner-group -Zxz -z9 --build "$root" "$deb" >/dev/null
  echo "$deb"
done
