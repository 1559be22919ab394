#!/bin/sh
# Builds the Debian package: installs what the build needs, builds the programs with
# Debian's hardening flags (no tests) and runs CPack. The package is written to
# build/package/.
# usage: sh scripts/package.sh [cmake options, e.g. -DTONECAST_MAINTAINER="Name <address>"]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
sh "$top/scripts/setup.sh" "$top/scripts/packages-package.txt"
DEB_BUILD_MAINT_OPTIONS=hardening=+all
export DEB_BUILD_MAINT_OPTIONS
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S "$top" -B "$top/build/package" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" "$@" >/dev/null
cmake --build "$top/build/package" -j2
cd "$top/build/package"
cpack -G DEB >/dev/null
ls "$top"/build/package/tonecast_*.deb
