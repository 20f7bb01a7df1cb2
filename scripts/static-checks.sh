#!/usr/bin/env bash
# Static checks with no finding allowed: clang-tidy with the checks of .clang-tidy over the
# program, the fuzz targets and the test harness, and cppcheck over every source. Suppressions
# live in .clang-tidy, .cppcheck-suppressions and NOLINT comments, each with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/clang.sh

echo "== clang-tidy"
# The compile commands of a clang build, so that clang-tidy sees the flags clang would get.
cmake --preset tidy >/dev/null
# The GoogleTest suites are left out: their macros make each file the slowest to analyse, for
# findings in code that only states expectations.
"run-clang-tidy-$clang_version" -p build/tidy -quiet -j "$(nproc)" '/src/' '/fuzz/' '/tests/e2e/run_program_posix.cpp' \
  >build/tidy/report.txt 2>&1 || {
  grep -E 'warning:|error:' -A3 build/tidy/report.txt
  exit 1
}

echo "== cppcheck"
cppcheck --std=c++20 --enable=warning,performance,portability --library=posix --library=windows \
  --library=googletest --inline-suppr --suppressions-list=.cppcheck-suppressions \
  --error-exitcode=1 --quiet -j "$(nproc)" -I src -I tests/unit -I tests/support src fuzz tests
