#!/usr/bin/env bash
# Installs, from Debian's packages, the tools that building and testing Bulkjoin need, when they are
# missing. Usage: scripts/install-tools.sh [--tests]
set -euo pipefail

packages=(cmake ninja-build g++)
if [ "${1:-}" = "--tests" ]; then
  # mingw-w64 and Wine: the Windows build, cross-built here and tested under Wine.
  packages+=(libgtest-dev libgmock-dev clang-format g++-mingw-w64-x86-64-posix wine64)
  # Fuzzing (clang's libFuzzer and sanitizer runtimes) and the static checks.
  packages+=(clang-14 libclang-rt-14-dev clang-tidy-14 cppcheck)
fi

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
