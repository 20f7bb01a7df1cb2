#!/usr/bin/env bash
# Builds everything and runs every test suite: the release build, the same suites again with the
# address and undefined-behaviour sanitizers, and the formatting check. The release build also
# compiles the benchmark tools.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-tools.sh --tests

echo "== Formatting"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

for build in release sanitize; do
  echo "== Tests, $build build"
  options=(-DCMAKE_BUILD_TYPE=Release -DBULKJOIN_TESTS=ON -DBULKJOIN_BENCH=ON)
  [ "$build" = sanitize ] && options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBULKJOIN_TESTS=ON -DBULKJOIN_SANITIZE=ON)
  cmake -S . -B "build/$build" -G Ninja "${options[@]}" >/dev/null
  cmake --build "build/$build"
  ctest --test-dir "build/$build" --output-on-failure --timeout 120 -j 2
done
