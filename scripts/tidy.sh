#!/bin/bash
# clang-tidy with the checked-in .clang-tidy over the program's own sources (net, sip,
# media, delivery, send, app; their headers through the header filter), from the
# compile commands of a configured build. Exits 1 when there is any finding.
# usage: bash scripts/tidy.sh BUILD_DIR [FILE...]   (default: every source of those folders)
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: scripts/tidy.sh BUILD_DIR [FILE...]}
shift
[ -f "$build/compile_commands.json" ] || { echo "tidy: no $build/compile_commands.json" >&2; exit 2; }
cd "$top"
if [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(git ls-files 'net/*.cpp' 'sip/*.cpp' 'media/*.cpp' 'delivery/*.cpp' \
        'send/*.cpp' 'app/*.cpp')
fi
# Only files the build compiled (the window's sources are absent without Qt).
compiled=()
for file in "${files[@]}"; do
    grep -q "\"file\": \"$top/$file\"" "$build/compile_commands.json" && compiled+=("$file")
done
log=$(mktemp)
trap 'rm -f "$log"' EXIT
run-clang-tidy -p "$build" -j 2 -quiet "${compiled[@]/#/$top/}" >"$log" 2>&1
# One line per finding, with its place; the notes that follow each one stay in the log.
findings=$(grep -E '^/.*: (warning|error): ' "$log" | sort -u)
if [ -n "$findings" ]; then
    echo "$findings"
    echo "tidy: $(echo "$findings" | wc -l) finding(s) in ${#compiled[@]} files"
    exit 1
fi
echo "tidy: clean (${#compiled[@]} files)"
