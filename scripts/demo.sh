#!/usr/bin/env bash
# Builds Bulkjoin and merges the example deck, as a user would: the transcript, then the wait for
# Enter. The merged deck is examples/bracket.dat.bdf.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-tools.sh
cmake -S . -B build/demo -G Ninja -DBULKJOIN_TESTS=OFF >/dev/null
cmake --build build/demo
build/demo/bulkjoin examples/bracket.dat
