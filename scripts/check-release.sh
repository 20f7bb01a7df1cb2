#!/usr/bin/env bash
# Builds the release with scripts/release.sh and checks what it made, as a user would get it: the
# zip's bulkjoin.exe merges the example deck under Wine, the installer installs it, upgrades it and
# uninstalls it without a trace under Wine, the tarball's program merges it in an empty
# root with no library at all, the .deb unpacks with its files in place and lintian finds no error
# in it, the manual page renders without a warning, the desktop entry is valid, every package
# carries the documents with their links working, and a second release gives the same bytes. The
# last stage of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-tools.sh --tests

# Changes that wait under [Unreleased] go out as the next minor version, and scripts/release.sh
# refuses to package them under the current one. The checks then rehearse that release on a copy of
# the tree as it is, in build/release-rehearsal, whose project() and changelog name the next version
# and whose one commit has the time of this tree's last, as a release commit would.
if [ -z "${BULKJOIN_REHEARSAL:-}" ] && scripts/unreleased-changes.sh; then
  current="$(sed -n 's/^project(Bulkjoin VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)"
  IFS=. read -r major minor _ <<<"$current"
  next="$major.$((minor + 1)).0"
  tree="$PWD/build/release-rehearsal"
  rm -rf "$tree"
  mkdir -p "$tree"
  git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$tree"
  sed -i "s/^project(Bulkjoin VERSION $current /project(Bulkjoin VERSION $next /" "$tree/CMakeLists.txt"
  sed -i "s/^## \[Unreleased\]\$/## [Unreleased]\n\n## [$next] - $(git log -1 --format=%cs)/" \
    "$tree/CHANGELOG.md"
  when="$(git log -1 --format=%cI)"
  (
    cd "$tree"
    git init -q
    git add -A
    GIT_AUTHOR_DATE="$when" GIT_COMMITTER_DATE="$when" git -c user.name="Release rehearsal" \
      -c user.email=rehearsal@localhost -c commit.gpgsign=false commit -q -m "Release $next"
  ) >/dev/null
  echo "== Release checks: rehearsed as version $next in build/release-rehearsal"
  BULKJOIN_REHEARSAL=1 exec "$tree/scripts/check-release.sh"
fi

# A home of its own for every tool it runs: Wine puts the installer's menu entries and icons under
# ~/.local and ~/.config, GLib, xterm and lintian their settings and caches under ~/.config and
# ~/.cache.
home="$PWD/build/check-release-home"
rm -rf "$home"
mkdir -p "$home"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
export XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state"

fail() {
  echo "check-release: FAILED: $*" >&2
  exit 1
}
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

version="$(sed -n 's/^project(Bulkjoin VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || fail "no version in CMakeLists.txt's project()"
changelog_version="$(sed -n 's/^## \[\([0-9][0-9.]*\)\].*/\1/p' CHANGELOG.md | head -n 1)"
[ "$changelog_version" = "$version" ] ||
  fail "CHANGELOG.md's latest entry is $changelog_version, the project's version is $version"

mkdir -p build
echo "== Release checks: the manual page and the desktop entry"
# A terminal in a UTF-8 locale, and one in plain ASCII.
for device in utf8 ascii; do
  groff -man -ww -T"$device" docs/bulkjoin.1 2>build/groff-warnings >/dev/null
  [ ! -s build/groff-warnings ] ||
    { cat build/groff-warnings >&2; fail "groff -T$device warns about docs/bulkjoin.1"; }
done
desktop-file-validate packaging/bulkjoin.desktop || fail "packaging/bulkjoin.desktop is not valid"

scripts/release.sh
msi="bulkjoin-$version-windows-x86_64.msi"
zip="bulkjoin-$version-windows-x86_64.zip"
tarball="bulkjoin-$version-linux-x86_64.tar.gz"
deb_version="$version-1"
deb="bulkjoin_${deb_version}_amd64.deb"
[ "$(cd dist && ls | sort)" = "$(printf '%s\n' SHA256SUMS "$msi" "$tarball" "$zip" "$deb" | sort)" ] ||
  fail "dist/ holds $(ls dist | tr '\n' ' '), not the four packages and SHA256SUMS"
(cd dist && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match dist/"
cp dist/SHA256SUMS build/first-SHA256SUMS

check=build/check-release
rm -rf "$check"
mkdir -p "$check"

# Runs a program in FOLDER on a fresh copy of the example deck, FOLDER/deck/bracket.dat, and
# compares the exact bytes of its transcript and of the merged deck with the expected ones, and
# what its --version says with the release's version. The
# Windows program shows the included names with its own separator, hence a transcript of each host.
# Usage: merges_example HOST NAME FOLDER COMMAND...
merges_example() {
  local host="$1" name="$2" folder="$3"
  shift 3
  rm -rf "$folder/deck"
  cp -r examples "$folder/deck"
  rm -f "$folder"/deck/*.bdf.bdf "$folder/deck/bracket.dat.bdf"
  local status=0
  (cd "$folder" && "$@") </dev/null >"$check/$name.transcript" || status=$?
  [ "$status" -eq 0 ] || fail "$name: exit status $status"
  cmp "$check/$name.transcript" "tests/release/bracket.$host.transcript" ||
    fail "$name: the transcript differs from tests/release/bracket.$host.transcript"
  cmp "$folder/deck/bracket.dat.bdf" tests/release/bracket.dat.bdf ||
    fail "$name: the merged deck differs from tests/release/bracket.dat.bdf"
  # The same program without the deck, asked for its version: the release's.
  local said
  said="$(cd "$folder" && "${@:1:$#-1}" --version </dev/null | tr -d '\r')" ||
    fail "$name: --version failed"
  [ "$said" = "Bulkjoin $version" ] || fail "$name: --version says \"$said\", not Bulkjoin $version"
}

# The documents, at their paths in the repository in every package, so that their links work there.
package_documents=(README.md CONTRIBUTING.md CHANGELOG.md LICENSE docs/manual.md docs/bulkjoin.1
  docs/performance.md)
# What FOLDER holds, every file and folder, as ./PATH on one line.
# Usage: listing FOLDER
listing() {
  (cd "$1" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')
}
# The package's folder FILES beside the documents, as listing prints it.
# Usage: with_documents FILE...
with_documents() {
  printf './%s\n' "$@" "${package_documents[@]}" docs | LC_ALL=C sort | tr '\n' ' '
}
# The documents in FOLDER are the repository's, and every link of one to another leads to a file
# that the package holds, as README.md's to docs/manual.md and the manual's back to ../README.md.
# Usage: carries_documents PACKAGE FOLDER
carries_documents() {
  local document target
  for document in "${package_documents[@]}"; do
    cmp -s "$2/$document" "$document" || fail "$1's $document is not the repository's"
  done
  for document in "${package_documents[@]}"; do
    [[ "$document" == *.md ]] || continue
    for target in $({ grep -o '](\([^)#]*\)' "$2/$document" || true; } | sed 's/^](//' |
      { grep -v -e '^[a-z]*:' || true; }); do
      [ -e "$(dirname "$2/$document")/$target" ] ||
        fail "$1's $document links to $target, which $1 does not hold"
    done
  done
}

echo "== Release checks: the Windows zip"
mkdir "$check/zip"
unzip -q "dist/$zip" -d "$check/zip"
[ "$(listing "$check/zip")" = "$(with_documents bulkjoin.exe)" ] ||
  fail "$zip holds $(listing "$check/zip")"
carries_documents "$zip" "$check/zip"
exe="$check/zip/bulkjoin.exe"
# Only the DLLs of Windows itself: the C and C++ runtimes are linked in.
# The listings go to files first: grep -q at the end of a pipe would cut its writer short.
x86_64-w64-mingw32-objdump -p "$exe" >"$check/exe-headers"
x86_64-w64-mingw32-objdump -h "$exe" >"$check/exe-sections"
imports="$(sed -n 's/^\tDLL Name: //p' "$check/exe-headers" | tr 'A-Z' 'a-z' | sort)"
for dll in $imports; do
  case "$dll" in
    kernel32.dll | user32.dll | comdlg32.dll | ole32.dll | msvcrt.dll | advapi32.dll | shell32.dll) ;;
    *) fail "bulkjoin.exe imports $dll" ;;
  esac
done
grep -q '^Time/Date[[:space:]]*Thu Jan  1 00:00:00 1970$' "$check/exe-headers" ||
  fail "bulkjoin.exe has a link time in its header"
grep -q ' \.debug' "$check/exe-sections" && fail "bulkjoin.exe is not stripped"
x86_64-w64-mingw32-nm "$exe" 2>&1 | grep -q 'no symbols' || fail "bulkjoin.exe has a symbol table"
strings -el "$exe" >"$check/exe-strings"
for field in "ProductName" "Bulkjoin" "FileDescription" "FileVersion" "$version" "ProductVersion" \
  "LegalCopyright" "Copyright (c) 2026 The Bulkjoin developers" "OriginalFilename" "bulkjoin.exe"; do
  grep -qxF "$field" "$check/exe-strings" || fail "bulkjoin.exe's version block lacks \"$field\""
done
manifest="$(strings -n 8 "$exe" | sed -n '/<assembly /,/<\/assembly>/p')"
[ -n "$manifest" ] || fail "bulkjoin.exe carries no manifest"
for item in 'level="asInvoker"' '{35138b9a-5d96-4fbd-8e2d-a2440225f93a}' \
  '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}' 'PerMonitorV2' '>true/pm<' \
  'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' '<longPathAware' \
  "version=\"$version.0\""; do
  grep -qF -- "$item" <<<"$manifest" || fail "bulkjoin.exe's manifest lacks $item"
done
grep -qi activeCodePage <<<"$manifest" && fail "bulkjoin.exe's manifest sets an active code page"
[ "$(grep -c '<assembly ' <<<"$manifest")" -eq 1 ] || fail "bulkjoin.exe carries more than one manifest"
# One resource of type 24 (the manifest), named 1 so that Windows reads it when the program starts.
grep -A2 'Entry: ID: 0x000018,' "$check/exe-headers" >"$check/exe-manifest-entry" || true
grep -q 'Name Table: .* IDs: 1$' "$check/exe-manifest-entry" &&
  grep -q 'Entry: ID: 0x000001,' "$check/exe-manifest-entry" ||
  fail "bulkjoin.exe's manifest is not resource 1 of type 24"
# The icon: one group (type 14), so that Explorer and the shortcuts show it, and the one that
# packaging/make-icon.sh renders from the SVG today.
grep -q 'Entry: ID: 0x00000e,' "$check/exe-headers" || fail "bulkjoin.exe carries no icon"
packaging/make-icon.sh "$PWD/$check/bulkjoin.ico"
cmp "$check/bulkjoin.ico" packaging/bulkjoin.ico ||
  fail "packaging/bulkjoin.ico is not packaging/bulkjoin.svg's: run packaging/make-icon.sh"
export WINEPREFIX="${WINEPREFIX:-$PWD/build/wine}" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export PATH="$PATH:/usr/lib/wine"
mkdir -p "$WINEPREFIX"
merges_example windows wine "$check/zip" wine64 ./bulkjoin.exe 'deck\bracket.dat'

echo "== Release checks: the Windows installer under Wine"
# For the current user without administrator rights: the summary's word count says the package
# is compressed (2) and needs no elevation (8), and no ALLUSERS asks for a per-machine install.
msiinfo suminfo "dist/$msi" >"$check/msi-summary"
grep -qx 'Source: 10 (a)' "$check/msi-summary" || fail "$msi asks for administrator rights"
msiinfo export "dist/$msi" Property | tr -d '\r' >"$check/msi-properties"
grep -q '^ALLUSERS' "$check/msi-properties" && fail "$msi installs for all users"
grep -qx "ProductVersion	$version" "$check/msi-properties" || fail "$msi is not version $version"
# A second installer, the same program as a later version, to upgrade to: the same script as the
# release's, at the time the release used.
next_version="${version%.*}.$((${version##*.} + 1))"
next_msi="bulkjoin-$next_version-windows-x86_64.msi"
SOURCE_DATE_EPOCH="$(git log -1 --format=%ct)" cmake -DVERSION="$next_version" \
  -DPROGRAM="$exe" -DSOURCE_DIR="$PWD" -DWORK_DIR="$PWD/$check/next-msi" \
  -DOUTPUT="$PWD/$check/$next_msi" -DWIXL="$(command -v wixl)" -DMSIBUILD="$(command -v msibuild)" \
  -DFAKETIME="$(command -v faketime)" -P packaging/msi.cmake
cp "dist/$msi" "$check/$msi"
# A fresh prefix with its own server, stopped at the end, so that nothing from an earlier install
# hides a missing file or one left behind.
(
  export WINEPREFIX="$PWD/$check/wine-msi"
  trap 'wineserver -k 2>/dev/null || true' EXIT
  mkdir "$WINEPREFIX"
  wine64 wineboot.exe </dev/null >/dev/null 2>&1
  # Wine's device services go on writing the prefix (windows/inf/*.pnf) after wineboot returns: the
  # listing waits until the server and they have ended.
  wineserver -w
  # Everything in the prefix, but the logs and temporary files that any program leaves.
  prefix_listing() {
    (cd "$WINEPREFIX/drive_c" && find . ! -path './users/*/Temp*' ! -path './windows/temp*' |
      LC_ALL=C sort)
  }
  prefix_listing >"$check/prefix-before"
  user_dir="$WINEPREFIX/drive_c/users/$(id -un)"
  install_dir="$user_dir/AppData/Local/Programs/Bulkjoin"
  start_menu="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Bulkjoin.lnk"
  send_to="$user_dir/AppData/Roaming/Microsoft/Windows/SendTo/Bulkjoin.lnk"
  target="C:\\users\\$(id -un)\\AppData\\Local\\Programs\\Bulkjoin\\bulkjoin.exe"
  documents="C:\\users\\$(id -un)\\Documents\\"
  uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'

  # Usage: installed VERSION MSI: installs MSI and checks what it put where.
  installed() {
    (cd "$check" && wine64 msiexec /i "$2" /qn) || fail "msiexec /i $2: exit status $?"
    [ "$(listing "$install_dir")" = "$(with_documents bulkjoin.exe)" ] ||
      fail "$2 installs $(listing "$install_dir")"
    carries_documents "$2" "$install_dir"
    cmp "$install_dir/bulkjoin.exe" "$exe" || fail "$2 installs another bulkjoin.exe than the zip's"
    for shortcut in "$start_menu" "$send_to"; do
      [ -f "$shortcut" ] || fail "$2 makes no ${shortcut#"$user_dir/"}"
      strings -a "$shortcut" | grep -qxF "$target" ||
        fail "${shortcut#"$user_dir/"} does not start $target"
      strings -el "$shortcut" | grep -qxF "$documents" ||
        fail "${shortcut#"$user_dir/"} does not start in $documents"
    done
    # "Send To" passes the marker before the files that Explorer adds; the Start menu, nothing.
    strings -el "$send_to" | grep -qxF '*decks*' || fail "the Send To shortcut does not pass *decks*"
    ! strings -el "$start_menu" | grep -qF 'decks' || fail "the Start menu shortcut passes *decks*"
    # Wine keeps the "Apps" entry of a per-user install in HKLM, where Windows keeps its own.
    wine64 uninstaller --list | tr -d '\r' >"$check/apps"
    [ "$(grep -c '|||Bulkjoin$' "$check/apps")" -eq 1 ] ||
      fail "after $2, Apps lists: $(cat "$check/apps")"
    product="$(sed -n 's/|||Bulkjoin$//p' "$check/apps")"
    wine64 reg query "$uninstall_key\\$product" /v DisplayVersion >"$check/apps-version"
    grep -q "REG_SZ[[:space:]]*$1" "$check/apps-version" || fail "Apps does not show version $1"
  }
  installed "$version" "$msi"
  mkdir "$check/msi-run"
  merges_example windows msi "$check/msi-run" wine64 "$target" 'deck\bracket.dat'
  installed "$next_version" "$next_msi"
  (cd "$check" && wine64 msiexec /x "$next_msi" /qn) || fail "msiexec /x: exit status $?"
  wine64 uninstaller --list | tr -d '\r' >"$check/apps"
  [ ! -s "$check/apps" ] || fail "after the uninstall, Apps lists: $(cat "$check/apps")"
  wine64 reg query 'HKCU\Software\Bulkjoin' >/dev/null 2>&1 &&
    fail "the uninstall leaves HKCU\\Software\\Bulkjoin"
  prefix_listing >"$check/prefix-after"
  # Nothing of the install is left, and nothing else is gone, but the empty cache folders of
  # Windows Installer itself, and the SendTo folder, which Wine's uninstall removes once it is empty
  # (on Windows it always holds the system's own entries).
  left="$(comm -13 "$check/prefix-before" "$check/prefix-after" |
    grep -v -x -e './users/[^/]*/AppData/Roaming/Microsoft/Installer' -e './windows/Installer' ||
    true)"
  [ -z "$left" ] || fail "the uninstall leaves $left"
  gone="$(comm -23 "$check/prefix-before" "$check/prefix-after" |
    grep -v -x './users/[^/]*/AppData/Roaming/Microsoft/Windows/SendTo' || true)"
  [ -z "$gone" ] || fail "the install and uninstall remove $gone"
)

echo "== Release checks: the Linux tarball"
mkdir "$check/tar"
tar -xzf "dist/$tarball" -C "$check/tar"
folder="bulkjoin-$version"
[ "$(listing "$check/tar")" = "./$folder $(with_documents bulkjoin | sed "s|\./|./$folder/|g")" ] ||
  fail "$tarball holds $(listing "$check/tar")"
carries_documents "$tarball" "$check/tar/$folder"
program="$check/tar/$folder/bulkjoin"
readelf -lW "$program" >"$check/program-headers"
readelf -d "$program" >"$check/program-dynamic"
grep -q 'INTERP' "$check/program-headers" && fail "the tarball's bulkjoin asks for a dynamic loader"
grep -q 'no dynamic section' "$check/program-dynamic" || fail "the tarball's bulkjoin has a dynamic section"
# An empty root: the program, the deck and nothing else, not even /dev or /proc.
mkdir "$check/root"
cp "$program" "$check/root/bulkjoin"
merges_example linux chroot "$check/root" "${sudo[@]}" chroot . /bulkjoin deck/bracket.dat

echo "== Release checks: cmake --install"
cmake --install build/dist-linux --prefix "$check/prefix" >/dev/null
[ "$(cd "$check/prefix" && find . -type f | LC_ALL=C sort | tr '\n' ' ')" = "$(printf './%s\n' \
  bin/bulkjoin share/applications/bulkjoin.desktop share/icons/hicolor/scalable/apps/bulkjoin.svg \
  share/man/man1/bulkjoin.1 share/mime/packages/bulkjoin.xml \
  "${package_documents[@]/#/share/doc/bulkjoin/}" | LC_ALL=C sort | tr '\n' ' ')" ] ||
  fail "cmake --install gives $(cd "$check/prefix" && find . -type f | tr '\n' ' ')"
carries_documents "cmake --install" "$check/prefix/share/doc/bulkjoin"
cmp "$check/prefix/share/man/man1/bulkjoin.1" docs/bulkjoin.1 ||
  fail "cmake --install's manual page is not docs/bulkjoin.1"

echo "== Release checks: the Debian package"
dpkg-deb --field "dist/$deb" Package Version Architecture Maintainer Depends >"$check/deb-fields"
printf 'Package: bulkjoin\nVersion: %s\nArchitecture: amd64\nMaintainer: %s\n' "$deb_version" \
  'Bulkjoin developers <maintainers@bulkjoin.invalid>' | cmp - "$check/deb-fields" ||
  fail "$deb's control fields: $(cat "$check/deb-fields")"
dpkg-deb -x "dist/$deb" "$check/deb"
for file in usr/bin/bulkjoin usr/share/man/man1/bulkjoin.1.gz usr/share/doc/bulkjoin/copyright \
  usr/share/doc/bulkjoin/changelog.gz usr/share/doc/bulkjoin/changelog.Debian.gz \
  usr/share/applications/bulkjoin.desktop usr/share/icons/hicolor/scalable/apps/bulkjoin.svg \
  usr/share/mime/packages/bulkjoin.xml usr/share/lintian/overrides/bulkjoin; do
  [ -f "$check/deb/$file" ] || fail "$deb has no /$file"
done
[ -x "$check/deb/usr/bin/bulkjoin" ] || fail "$deb's /usr/bin/bulkjoin is not executable"
# The documents where the manual page's SEE ALSO sends the reader.
carries_documents "$deb" "$check/deb/usr/share/doc/bulkjoin"
cmp "$check/deb/usr/bin/bulkjoin" "$program" || fail "$deb's program is not the tarball's"
# No file name and no time in a gzip header: the flags byte and the four time bytes are zero.
for gz in "dist/$tarball" "$check/deb/usr/share/man/man1/bulkjoin.1.gz" \
  "$check/deb/usr/share/doc/bulkjoin/changelog.gz" \
  "$check/deb/usr/share/doc/bulkjoin/changelog.Debian.gz"; do
  [ "$(od -A n -t x1 -N 8 "$gz" | tr -d ' \n')" = 1f8b080000000000 ] ||
    fail "$gz has a name or a time in its gzip header"
done
gzip -dc "$check/deb/usr/share/man/man1/bulkjoin.1.gz" | cmp - docs/bulkjoin.1 ||
  fail "$deb's manual page is not docs/bulkjoin.1"
gzip -dc "$check/deb/usr/share/doc/bulkjoin/changelog.gz" | cmp - CHANGELOG.md ||
  fail "$deb's changelog is not CHANGELOG.md"
gzip -dc "$check/deb/usr/share/doc/bulkjoin/changelog.Debian.gz" | head -n 1 >"$check/deb-changelog"
grep -qxF "bulkjoin ($deb_version) unstable; urgency=medium" "$check/deb-changelog" ||
  fail "$deb's Debian changelog is not of version $deb_version"
cmp "$check/deb/usr/share/applications/bulkjoin.desktop" packaging/bulkjoin.desktop ||
  fail "$deb's desktop entry is not packaging/bulkjoin.desktop"
# No error, and the overrides of packaging/lintian-overrides only where they say why.
status=0
lintian --fail-on error "dist/$deb" >"$check/lintian" 2>&1 || status=$?
grep -v '^running with root privileges' "$check/lintian" >&2 || true
[ "$status" -eq 0 ] || fail "lintian finds errors in $deb"
grep -q '^License: Expat$' "$check/deb/usr/share/doc/bulkjoin/copyright" &&
  grep -qF 'Copyright (c) 2026 The Bulkjoin developers' "$check/deb/usr/share/doc/bulkjoin/copyright" ||
  fail "$deb's copyright file does not carry the licence"
merges_example linux deb "$check/deb/usr/bin" ./bulkjoin deck/bracket.dat

echo "== Release checks: the deck's file type"
# The system's types and the .deb's, in a database of their own: a deck is ours by the name .nas or
# by a BEGIN BULK line; X11 bitmap fonts keep .bdf and their own content, and a plain included file
# stays plain text.
types="$check/types"
mkdir -p "$types/mime/packages" "$types/files"
cp /usr/share/mime/packages/freedesktop.org.xml "$check/deb/usr/share/mime/packages/bulkjoin.xml" \
  "$types/mime/packages/"
update-mime-database "$types/mime" 2>/dev/null
cp examples/bracket.dat "$types/files/deck.dat"
cp examples/bracket.dat "$types/files/deck.nas"
cp examples/bracket.dat "$types/files/deck.bdf"
cp examples/mesh/bracket_grids.bdf "$types/files/grids.dat"
printf 'STARTFONT 2.1\nFONT -misc-bulkjoin-medium-r-normal--8-80-75-75-c-50-iso10646-1\n' \
  >"$types/files/font.bdf"
cp "$types/files/font.bdf" "$types/files/font"
while read -r file expected; do
  found="$(XDG_DATA_HOME="$PWD/$types" XDG_DATA_DIRS="$PWD/$types" \
    gio info --attributes standard::content-type "$types/files/$file" |
    sed -n 's/^ *standard::content-type: //p')"
  [ "$found" = "$expected" ] || fail "$file is of type $found, not $expected"
done <<'EOF'
deck.dat text/x-nastran-deck
deck.nas text/x-nastran-deck
deck.bdf application/x-font-bdf
grids.dat text/plain
font.bdf application/x-font-bdf
font application/x-font-bdf
EOF

echo "== Release checks: the desktop entry starts the .deb's program on a deck in a terminal"
# As a file manager does, with GLib's launcher on a virtual desktop: Terminal=true has it start the
# program in a terminal (xterm here), which closes once the program has had its Enter.
launch="$check/launch"
mkdir "$launch"
cp -r examples "$launch/deck"
rm -f "$launch"/deck/*.bdf.bdf "$launch/deck/bracket.dat.bdf"
# Xvfb picks a free display and writes its number on descriptor 3.
Xvfb -displayfd 3 -nolisten tcp 3>"$launch/display" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true' EXIT
timeout 60 sh -c "until [ -s '$launch/display' ]; do sleep 0.1; done" ||
  fail "Xvfb reported no display"
export DISPLAY=":$(cat "$launch/display")"
PATH="$PWD/$check/deb/usr/bin:$PATH" gio launch "$check/deb/usr/share/applications/bulkjoin.desktop" \
  "$PWD/$launch/deck/bracket.dat" 2>"$launch/errors" ||
  { status=$?; cat "$launch/errors" >&2; fail "gio launch: exit status $status"; }
timeout 60 sh -c "until [ -f '$launch/deck/bracket.dat.bdf' ]; do sleep 0.1; done" ||
  fail "the desktop entry's program wrote no merged deck"
terminal="$(timeout 60 xdotool search --sync --class xterm | head -n 1)" ||
  fail "the desktop entry opened no terminal"
xdotool windowfocus --sync "$terminal" key Return
timeout 60 sh -c 'while xdotool search --class xterm >/dev/null; do sleep 0.1; done' ||
  fail "the terminal stays open after Enter"
cmp "$launch/deck/bracket.dat.bdf" tests/release/bracket.dat.bdf ||
  fail "the desktop entry's merged deck differs from tests/release/bracket.dat.bdf"
kill "$xvfb"
wait "$xvfb" 2>/dev/null || true
trap - EXIT
unset DISPLAY

echo "== Release checks: a second release gives the same bytes"
scripts/release.sh >/dev/null
cmp build/first-SHA256SUMS dist/SHA256SUMS || {
  diff build/first-SHA256SUMS dist/SHA256SUMS >&2
  fail "a second release differs from the first"
}
echo "== Release checks passed: dist/ holds version $version"
