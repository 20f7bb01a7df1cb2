#!/usr/bin/env bash
# Builds everything and runs every test suite: the formatting check, the static checks and a minute
# of fuzzing for each target; the release build, the same suites again with the address and
# undefined-behaviour sanitizers, the unit tests without SIMD, the Windows build under Wine, then the
# file choosers of both on a virtual desktop; last, the release packages are built and checked. The
# release build also compiles the benchmark tools. Each build is one of CMakePresets.json's, in
# build/PRESET. Every stage runs even when one before it failed; the run ends with a summary of the
# stages (each passed or failed, with its time) and fails if any did.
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

# The prefix and the home that Wine gets from the build when it lists and runs the tests
# (tests/CMakeLists.txt), and one Wine server for the whole Windows stage: its first start creates
# the prefix and its services, which must not hold the tests' output pipes open.
wine_prefix="$PWD/build/windows/wine"
wine_home="$PWD/build/windows/wine-home"
# The servers are stopped at the end, also after a stage that was cut short: only those of the
# prefixes this script and the desktop suite made.
trap 'WINEPREFIX="$wine_prefix" PATH="$PATH:/usr/lib/wine" wineserver -k 2>/dev/null || true
  WINEPREFIX="$PWD/build/release/tests/desktop/wine" PATH="$PATH:/usr/lib/wine" \
    wineserver -k 2>/dev/null || true' EXIT

formatting() {
  git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
  scripts/static-checks.sh
}

# The release build's desktop suite also drives the Windows program, built in the Windows stage.
build_and_test() {
  cmake --preset "$1" >/dev/null
  cmake --build "build/$1"
  ctest --test-dir "build/$1" --output-on-failure --timeout 120 -j 2 --label-exclude desktop
}

scalar_split() {
  cmake --preset scalar >/dev/null
  cmake --build build/scalar --target bulkjoin bulkjoin_unit_tests
  ctest --test-dir build/scalar --output-on-failure --timeout 120 -j 2 --label-regex '^unit$'
}

windows() {
  cmake --preset windows >/dev/null
  export WINEPREFIX="$wine_prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  export PATH="$PATH:/usr/lib/wine"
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
}

# Each suite starts its own X server; the Windows one also its own Wine prefix and server.
desktop() {
  ctest --test-dir build/release --output-on-failure -j 2 --label-regex desktop
}

home_unchanged() {
  home_listing >build/home-after
  diff build/home-before build/home-after || {
    echo "test.sh: the tests wrote into $HOME (above: < before, > after)" >&2
    return 1
  }
}

# Every stage runs, whatever became of the ones before it, so that one run tells every failure; each
# runs in a shell of its own that stops at its first failing command.
summary=()
failed=0
stage() {
  local title="$1" status started=$SECONDS
  shift
  echo "== $title"
  set +e
  (
    set -e
    "$@"
  )
  status=$?
  set -e
  local outcome=passed
  if [ "$status" -ne 0 ]; then
    outcome="FAILED (exit $status)"
    failed=$((failed + 1))
  fi
  summary+=("$(printf '%-52s %-18s %4d:%02d' "$title" "$outcome" $(((SECONDS - started) / 60)) \
    $(((SECONDS - started) % 60)))")
}

stage "Formatting and static checks" formatting
stage "Fuzzing, a minute for each target" scripts/fuzz.sh 60
stage "Tests, release build" build_and_test release
stage "Tests, sanitizer build" build_and_test sanitize
stage "Unit tests and the documents, without SIMD" scalar_split
stage "Tests, Windows build under Wine" windows
stage "Tests, file choosers on a virtual desktop" desktop
stage "Release packages" scripts/check-release.sh
stage "The user's home is as it was" home_unchanged

echo
echo "== Summary (minutes:seconds)"
printf '%s\n' "${summary[@]}"
stages=${#summary[@]}
echo "test.sh: $((stages - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
