#!/bin/sh
# Builds the Debian package: installs what the build needs, builds an optimised program without the
# tests and runs CPack. The package is written to build/package/.
# usage: sh scripts/package.sh [cmake options, e.g. -DTONECAST_MAINTAINER="Name <address>"]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
sh "$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build/package" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF "$@" >/dev/null
cmake --build "$top/build/package" -j2
cd "$top/build/package"
cpack -G DEB >/dev/null
ls "$top"/build/package/tonecast_*.deb
