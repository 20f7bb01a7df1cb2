#!/usr/bin/env bash
# Exits 0 when CHANGELOG.md lists changes under "## [Unreleased]" (a line other than a heading or a
# blank one before the next version's entry), 1 when it lists none.
set -euo pipefail
cd "$(dirname "$0")/.."
awk '/^## \[Unreleased\]/ { open = 1; next }
     /^## \[/ { open = 0 }
     open && NF && !/^#/ { found = 1 }
     END { exit !found }' CHANGELOG.md
