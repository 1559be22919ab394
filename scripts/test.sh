#!/bin/bash
# The whole test suite on a fresh Debian 12 machine: installs what the tests need,
# builds with -j2 and runs ctest three times (plain build, address+undefined
# sanitizers with the fuzz targets, thread sanitizer on the threading tests), and
# clang-tidy over the sources (scripts/tidy.sh; TONECAST_TIDY=report|off).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh || exit 1

summaries=()
status=0
run() { # name, cmake options..., -- ctest options...
    local name=$1; shift
    local cmake_args=() ctest_args=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do cmake_args+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    ctest_args=("$@")
    local dir="build/$name"
    echo "=== $name: configure and build"
    cmake -S . -B "$dir" -DTONECAST_WERROR=ON "${cmake_args[@]}" >"$dir.configure.log" 2>&1 \
        || { cat "$dir.configure.log"; status=1; summaries+=("$name: configure failed"); return; }
    cmake --build "$dir" -j2 >"$dir.build.log" 2>&1 \
        || { tail -60 "$dir.build.log"; status=1; summaries+=("$name: build failed"); return; }
    echo "=== $name: ctest"
    (cd "$dir" && ctest --output-on-failure -j2 "${ctest_args[@]}") | tee "$dir.ctest.log"
    [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
    summaries+=("$name: $(grep -E 'tests passed|tests failed' "$dir.ctest.log" | tail -1)")
}
mkdir -p build

run release -DCMAKE_BUILD_TYPE=RelWithDebInfo

# clang-tidy with the checked-in .clang-tidy over the program's sources, from the release
# build's compile commands. A finding fails the suite; TONECAST_TIDY=report only prints the
# findings, TONECAST_TIDY=off skips the step.
tidy_mode=${TONECAST_TIDY:-enforce}
if [ "$tidy_mode" != off ] && [ -f build/release/compile_commands.json ]; then
    echo "=== clang-tidy"
    if bash scripts/tidy.sh build/release >build/tidy.log 2>&1; then
        summaries+=("clang-tidy: $(tail -1 build/tidy.log)")
    else
        cat build/tidy.log
        summaries+=("clang-tidy ($tidy_mode): $(tail -1 build/tidy.log)")
        [ "$tidy_mode" = report ] || status=1
    fi
fi
run asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
    -DTONECAST_SANITIZE=address,undefined -DTONECAST_FUZZ=ON -- -LE 'e2e|bench'
run tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
    -DTONECAST_SANITIZE=thread -- -L thread

echo
echo "=== summary"
printf '%s\n' "${summaries[@]}"
exit $status
