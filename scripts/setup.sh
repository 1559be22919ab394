#!/bin/sh
# Installs what a package list names (Debian 12, as root or through sudo): by default
# scripts/packages.txt (what the tests need); run.sh and package.sh give their own.
# usage: sh scripts/setup.sh [LIST]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
list=${1:-"$here/packages.txt"}
packages=$(grep -v '^#' "$list" | tr '\n' ' ')
missing=$(for p in $packages; do dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"; done)
[ -z "$missing" ] && exit 0
sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; they may not.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
$sudo apt-get update -qq
# shellcheck disable=SC2086
$sudo apt-get install -y -qq $missing
