#!/usr/bin/env bash
# Builds everything and runs every test suite: the release build, the same suites again with the
# address and undefined-behaviour sanitizers, the Windows build under Wine, after the formatting
# check, the static checks and a minute of fuzzing for each target. The release build also
# compiles the benchmark tools.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-tools.sh --tests

echo "== Formatting"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
scripts/static-checks.sh

echo "== Fuzzing"
scripts/fuzz.sh 60

for build in release sanitize; do
  echo "== Tests, $build build"
  options=(-DCMAKE_BUILD_TYPE=Release -DBULKJOIN_TESTS=ON -DBULKJOIN_BENCH=ON)
  [ "$build" = sanitize ] && options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBULKJOIN_TESTS=ON -DBULKJOIN_SANITIZE=ON)
  cmake -S . -B "build/$build" -G Ninja "${options[@]}" >/dev/null
  cmake --build "build/$build"
  ctest --test-dir "build/$build" --output-on-failure --timeout 120 -j 2
done

echo "== Tests, Windows build under Wine"
cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DBULKJOIN_TESTS=ON >/dev/null
# A prefix of the build's own, and one Wine server for the whole run: its first start creates the
# prefix and its services, which must not hold the tests' output pipes open.
export WINEPREFIX="$PWD/build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export PATH="$PATH:/usr/lib/wine"
trap 'wineserver -k 2>/dev/null || true' EXIT
mkdir -p "$WINEPREFIX"
# A server already running for this prefix is used as it is; either way it stops at the end.
(wineserver -p || true; wine64 wineboot.exe) </dev/null >/dev/null 2>&1
cmake --build build/windows
ctest --test-dir build/windows --output-on-failure --timeout 300 -j 2
