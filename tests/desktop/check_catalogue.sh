#!/bin/sh
# Brings a copy of the catalogue up to date from the window's sources and fails when a
# text is left without its translation.
# usage: check_catalogue.sh LUPDATE CATALOGUE COPY SOURCES...
set -eu
lupdate=$1 catalogue=$2 copy=$3
shift 3
mkdir -p "$(dirname "$copy")"
cp "$catalogue" "$copy"
"$lupdate" -silent -source-language fr -locations none -no-obsolete "$@" -ts "$copy"
if grep -B2 'type="unfinished"' "$copy"; then
    echo "texts without a translation: build the target update_translations and translate them"
    exit 1
fi
