#!/usr/bin/env bash
# Builds Bulkjoin and merges the example deck, as a user would: the transcript, then the wait for
# Enter. The merged deck is examples/bracket.dat.bdf.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-tools.sh
echo "== Building Bulkjoin in build/demo"
cmake -S . -B build/demo -G Ninja -DBULKJOIN_TESTS=OFF >/dev/null
# Quietly: only a failure shows what the build said.
cmake --build build/demo >build/demo/build.log 2>&1 || { cat build/demo/build.log >&2; exit 1; }
echo "== Merging examples/bracket.dat with build/demo/bulkjoin; it waits for Enter at the end"
echo
build/demo/bulkjoin examples/bracket.dat
