#!/usr/bin/env bash
# Renders packaging/bulkjoin.svg, the icon's source, into packaging/bulkjoin.ico, the icon of
# bulkjoin.exe and of its installer: 16 to 48 pixels as bitmaps, for Explorer's lists and the
# console's title bar, and 256 pixels as a PNG, for large views. The .ico is kept in the repository
# beside its source, so that a release does not depend on the renderer's version; run this after
# changing the SVG (scripts/check-release.sh checks that the two agree).
# Usage: packaging/make-icon.sh [OUTPUT.ico]   (packaging/bulkjoin.ico by default)
set -euo pipefail
cd "$(dirname "$0")"
output="${1:-bulkjoin.ico}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for size in 16 24 32 48 256; do
  rsvg-convert --width "$size" --height "$size" bulkjoin.svg --output "$work/$size.png"
done
icotool --create --output "$output" "$work/16.png" "$work/24.png" "$work/32.png" "$work/48.png" \
  --raw="$work/256.png"
