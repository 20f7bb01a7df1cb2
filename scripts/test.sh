#!/usr/bin/env bash
# Builds everything and runs every test suite: the release build, the same suites again with the
# address and undefined-behaviour sanitizers, the Windows build under Wine, then the file choosers
# of both on a virtual desktop, after the formatting check, the static checks and a minute of
# fuzzing for each target; last, the release packages are built and checked. The release build also
# compiles the benchmark tools. Each build is one of CMakePresets.json's, in build/PRESET.
#
# scripts/test.sh --quick builds the program and runs its unit tests only: the loop while working.
#
# Everything it runs writes only in build/ and the temporary folder: the steps that start Wine or a
# desktop program give them a home and a Wine prefix of their own. At the end it checks that the
# user's own home is as it was.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = --quick ]; then
  scripts/install-tools.sh --unit
  echo "== Quick: the program and its unit tests"
  cmake --preset quick >/dev/null
  cmake --build build/quick --target bulkjoin bulkjoin_unit_tests
  exec ctest --test-dir build/quick --output-on-failure -j 2 --label-regex '^unit$'
fi

scripts/install-tools.sh --tests

# Where in a home Wine, GTK, GLib and the desktop tools write: Wine's prefix, its menu entries, icons
# and file types, the recently used files, settings and caches. Only these are compared, since other
# programs of the user may write elsewhere in the home meanwhile.
home_listing() {
  local path
  for path in .wine .local/share/applications .local/share/icons .local/share/mime \
    .local/share/desktop-directories .local/share/recently-used.xbel .local/share/gvfs-metadata \
    .local/state .config/menus .config/dconf .config/gtk-3.0 .config/glib-2.0 .cache/wine \
    .cache/fontconfig .cache/mesa_shader_cache .cache/lintian .dbus .Xauthority; do
    [ ! -e "$HOME/$path" ] || find "$HOME/$path" -printf '%p %y %s %T@\n'
  done | LC_ALL=C sort
}
mkdir -p build
home_listing >build/home-before

echo "== Formatting"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
scripts/static-checks.sh

echo "== Fuzzing"
scripts/fuzz.sh 60

# The release build's desktop suite also drives the Windows program, built further down.
for build in release sanitize; do
  echo "== Tests, $build build"
  cmake --preset "$build" >/dev/null
  cmake --build "build/$build"
  ctest --test-dir "build/$build" --output-on-failure --timeout 120 -j 2 --label-exclude desktop
done

echo "== Unit tests and the documents, line splitting without SIMD"
cmake --preset scalar >/dev/null
cmake --build build/scalar --target bulkjoin bulkjoin_unit_tests
ctest --test-dir build/scalar --output-on-failure --timeout 120 -j 2 --label-regex '^unit$'

echo "== Tests, Windows build under Wine"
cmake --preset windows >/dev/null
# The prefix and the home that Wine gets from the build when it lists and runs the tests
# (tests/CMakeLists.txt), and one Wine server for the whole run: its first start creates the prefix
# and its services, which must not hold the tests' output pipes open.
export WINEPREFIX="$PWD/build/windows/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export PATH="$PATH:/usr/lib/wine"
wine_home="$PWD/build/windows/wine-home"
# The desktop suite's own server is stopped by the suite; this is for a suite that was cut short.
trap 'wineserver -k 2>/dev/null || true
  WINEPREFIX="$PWD/build/release/tests/desktop/wine" wineserver -k 2>/dev/null || true' EXIT
mkdir -p "$WINEPREFIX" "$wine_home"
# A server already running for this prefix is used as it is; either way it stops at the end.
(
  export HOME="$wine_home" XDG_CONFIG_HOME="$wine_home/.config"
  export XDG_DATA_HOME="$wine_home/.local/share" XDG_CACHE_HOME="$wine_home/.cache"
  export XDG_STATE_HOME="$wine_home/.local/state"
  wineserver -p || true
  wine64 wineboot.exe
) </dev/null >/dev/null 2>&1
cmake --build build/windows
ctest --test-dir build/windows --output-on-failure --timeout 300 -j 2

echo "== Tests, file choosers on a virtual desktop"
# Each suite starts its own X server; the Windows one also its own Wine prefix and server.
ctest --test-dir build/release --output-on-failure -j 2 --label-regex desktop

echo "== Release packages"
scripts/check-release.sh

echo "== The user's home is as it was"
home_listing >build/home-after
diff build/home-before build/home-after || {
  echo "test.sh: FAILED: the tests wrote into $HOME (above: < before, > after)" >&2
  exit 1
}
