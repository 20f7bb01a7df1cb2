#!/usr/bin/env bash
# Builds the release packages into dist/, each from a clean build of its own:
#   bulkjoin-VERSION-windows-x86_64.msi   its installer for Windows (packaging/bulkjoin.wxs)
#   bulkjoin-VERSION-windows-x86_64.zip   bulkjoin.exe (cross-built with mingw-w64) and the documents
#   bulkjoin-VERSION-linux-x86_64.tar.gz  the static bulkjoin, its manual page and the documents
#   bulkjoin_VERSION-1_amd64.deb          the same program, manual page and desktop entry for Debian
#                                         and Ubuntu
#   SHA256SUMS                            their SHA-256 sums, for `sha256sum -c`
# The version is the one of CMakeLists.txt's project(). The same commit gives the same bytes: every
# time in the packages is the last commit's, and nothing depends on the build folder or the clock.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-tools.sh --release

# A release says what it brings: the version of CMakeLists.txt's project() has its own entry in
# CHANGELOG.md ("## [1.2.0] - DATE"; an "Unreleased" section does not count), and no change waits
# under "Unreleased": those belong to a later version, and packages built now would carry this
# version's number with other bytes than its release.
version="$(sed -n 's/^project(Bulkjoin VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || { echo "release: no version in CMakeLists.txt's project()" >&2; exit 1; }
grep -q "^## \[${version//./\\.}\] - " CHANGELOG.md || {
  echo "release: CHANGELOG.md has no entry \"## [$version] - DATE\" for the version of" \
    "CMakeLists.txt's project(); add it before the release" >&2
  exit 1
}
scripts/unreleased-changes.sh && {
  echo "release: CHANGELOG.md lists changes under [Unreleased] that version $version does not" \
    "have: move CMakeLists.txt's project() to the next version and make [Unreleased] its entry," \
    "\"## [NEXT] - DATE\", before the release" >&2
  exit 1
}

export SOURCE_DATE_EPOCH="$(git log -1 --format=%ct)"
# The zip's entry times are local times; the archives' file modes follow the umask.
export TZ=UTC LC_ALL=C
umask 022
# No path of this checkout in the programs.
prefix_map="-ffile-prefix-map=$PWD=."

rm -rf build/dist-linux build/dist-windows dist
echo "== Release: Linux program, tarball and Debian package"
cmake -S . -B build/dist-linux -G Ninja -DCMAKE_BUILD_TYPE=Release -DBULKJOIN_TESTS=OFF \
  -DBULKJOIN_STATIC=ON -DCMAKE_CXX_FLAGS="$prefix_map" >/dev/null
cmake --build build/dist-linux
(cd build/dist-linux && cpack -G "TGZ;DEB" >/dev/null)

echo "== Release: Windows program, installer and zip"
cmake -S . -B build/dist-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DBULKJOIN_TESTS=OFF -DCMAKE_CXX_FLAGS="$prefix_map" >/dev/null
cmake --build build/dist-windows
cmake --build build/dist-windows --target bulkjoin_msi
(cd build/dist-windows && cpack -G ZIP >/dev/null)

mkdir dist
cp build/dist-windows/packages/*.msi build/dist-windows/packages/*.zip build/dist-linux/packages/*.tar.gz \
  build/dist-linux/packages/*.deb dist/
(cd dist && sha256sum -- *.msi *.zip *.tar.gz *.deb >SHA256SUMS)
echo "== Release: dist/"
cat dist/SHA256SUMS
