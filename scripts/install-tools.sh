#!/usr/bin/env bash
# Installs, from Debian's packages, the tools that building and testing Bulkjoin need, when they are
# missing. Usage: scripts/install-tools.sh [--tests | --unit | --bench | --release]
set -euo pipefail
source "$(dirname "$0")/clang.sh"

# libxxhash-dev: the header of the XXH3 hash, compiled into both programs, whatever is built.
packages=(cmake ninja-build g++ libxxhash-dev)
# The tests build the micro-benchmarks too, as a compile check; the benchmark needs only them.
# mingw-w64 and Wine: the Windows build, cross-built here and tested under Wine. clang's libFuzzer
# and sanitizer runtimes, clang-tidy and cppcheck: fuzzing and the static checks. Xvfb, zenity,
# xdotool and xclip: the choosers on a virtual desktop; locales: the Japanese locale that one of
# those tests builds for Wine, the locales that give Wine each ANSI code page in the Windows suites,
# and the Shift-JIS locale of the release checks. The release: mingw-w64
# for the Windows program, gzip for the Debian package's manual page, wixl and msitools' msibuild
# for the Windows installer, faketime for the time it records; its checks: groff for the manual
# page, unzip for the zip, msitools for the installer, librsvg2-bin and icoutils to render the icon,
# desktop-file-utils, shared-mime-info, GLib's gio and xterm for the desktop entry and the deck's
# file type, lintian for the Debian package.
case "${1:-}" in
  --tests)
    packages+=(libgtest-dev libgmock-dev clang-format libbenchmark-dev
      g++-mingw-w64-x86-64-posix wine64
      "clang-$clang_version" "libclang-rt-$clang_version-dev" "clang-tidy-$clang_version" cppcheck
      xvfb zenity xdotool xclip locales
      gzip groff-base unzip msitools librsvg2-bin icoutils
      desktop-file-utils shared-mime-info libglib2.0-bin xterm lintian)
    ;;
  --unit) packages+=(libgtest-dev libgmock-dev) ;;
  --bench) packages+=(libbenchmark-dev) ;;
  --release) packages+=(g++-mingw-w64-x86-64-posix gzip wixl msitools faketime) ;;
esac

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
