#!/usr/bin/env bash
# What the documents show is what the program does: each transcript that README.md, CONTRIBUTING.md,
# docs/*.md and docs/bulkjoin.1 show under an output marker is compared with the real program's
# output, and so are the release checks' expected transcripts and merged deck; every link between
# the documents reaches its file and heading, and every file, script option and preset that they
# name exists. A test of the quick loop (tests/CMakeLists.txt): a change of the program's text fails
# here, with a diff, until the documents follow.
#
# The marker, on the line before a fenced block in Markdown or before .EX in the manual page:
#   <!-- output: bulkjoin examples/bracket.dat -->
#   .\" output: bulkjoin examples/bracket.dat
# The command runs in bash with standard input from /dev/null, in a fresh folder holding a copy of
# examples/, with `bulkjoin` the program under test; the block must be its standard output, the
# CR of each line end removed. A block that starts like a transcript must carry a marker.
#
# Usage: check-documents.sh PROGRAM SOURCE_DIR WORK_DIR
set -euo pipefail
program="$1"
source_dir="$2"
work="$3"
export LC_ALL=C

failures=0
fail() {
  echo "check-documents: $*" >&2
  failures=$((failures + 1))
}

rm -rf "$work"
mkdir -p "$work/bin"
ln -s "$program" "$work/bin/bulkjoin"
cd "$source_dir"

# Runs COMMAND as a marker gives it; its standard output, CRs removed, goes to FILE.
# Usage: run_marked FILE COMMAND
runs=0
run_marked() {
  runs=$((runs + 1))
  local folder="$work/run-$runs"
  mkdir "$folder"
  cp -r examples "$folder/examples"
  rm -f "$folder"/examples/*.bdf.bdf "$folder/examples/bracket.dat.bdf"
  (cd "$folder" && PATH="$work/bin:$PATH" bash -c "$2") </dev/null | tr -d '\r' >"$1" || true
}

# The manual page's escapes in example blocks, as a reader sees them.
unescape_troff() {
  sed -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" -e 's/\\(dq/"/g' -e 's/\\(`a/à/g' -e "s/\\\\('e/é/g" \
    -e 's/\\(`e/è/g' -e 's/\\&//g' -e 's/\\e/\\/g'
}

# Prints, for each marked block of DOCUMENT, "LINE<TAB>COMMAND" and writes the block to
# WORK/block-LINE; unmarked blocks that start like a transcript are reported as "LINE<TAB>".
extract_blocks() {
  local document="$1"
  if [[ "$document" == *.1 ]]; then
    awk -v out="$work/blocks" '
      /^\.\\" output: / { command = substr($0, 13); marked = NR; next }
      /^\.EX$/ { inside = 1; start = NR; first = 1; file = out "-" NR; printf "" > file; next }
      /^\.EE$/ && inside { inside = 0; close(file); next }
      inside {
        if (first && $0 == "Bulkjoin NASTRAN" && command == "") print start "\t"
        if (first && command != "") { print start "\t" command; command = "" }
        first = 0
        print > file
      }
    ' "$document"
  else
    awk -v out="$work/blocks" '
      /^<!-- output: .* -->$/ { command = substr($0, 14, length($0) - 17); next }
      /^```/ && !inside { inside = 1; start = NR; first = 1; file = out "-" NR; printf "" > file; next }
      /^```$/ && inside { inside = 0; close(file); command = ""; next }
      inside {
        if (first && $0 == "Bulkjoin NASTRAN" && command == "") print start "\t"
        if (first && command != "") { print start "\t" command }
        first = 0
        print > file
        next
      }
      /[^ ]/ { command = "" }
    ' "$document"
  fi
}

documents=(README.md CONTRIBUTING.md docs/*.md docs/bulkjoin.1)
examples=0
for document in "${documents[@]}"; do
  while IFS=$'\t' read -r line command; do
    if [ -z "$command" ]; then
      fail "$document:$line: a transcript without an output marker (see CONTRIBUTING.md)"
      continue
    fi
    examples=$((examples + 1))
    shown="$work/blocks-$line"
    if [[ "$document" == *.1 ]]; then
      unescape_troff <"$work/blocks-$line" >"$work/shown"
      shown="$work/shown"
    fi
    run_marked "$work/real" "$command"
    diff -u --label "$document:$line (shown)" --label "$command (real)" "$shown" "$work/real" >&2 ||
      fail "$document:$line: the block differs from the output of \"$command\""
  done < <(extract_blocks "$document")
done
[ "$examples" -gt 0 ] || fail "no document shows a marked transcript"

# The release checks' expected bytes, exactly: CR LF line ends, the Windows program's transcript
# the Linux one's with its separator.
run_marked "$work/ignored" "mv examples deck && bulkjoin deck/bracket.dat >../release.transcript"
cmp "$work/release.transcript" tests/release/bracket.linux.transcript ||
  fail "tests/release/bracket.linux.transcript is not the program's transcript: diff it with $work/release.transcript"
cmp "$work/run-$runs/deck/bracket.dat.bdf" tests/release/bracket.dat.bdf ||
  fail "tests/release/bracket.dat.bdf is not the program's merged deck"
tr '\\' / <tests/release/bracket.windows.transcript | cmp - tests/release/bracket.linux.transcript ||
  fail "tests/release/bracket.windows.transcript is not the Linux one with \\ for /"

# Links between the Markdown documents: the file, and the heading an anchor names (GitHub's
# anchors: lower case, punctuation dropped, blanks as hyphens).
anchors() {
  sed -n 's/^#\{1,6\} //p' "$1" | tr 'A-Z ' 'a-z-' | sed 's/[^a-z0-9_-]//g'
}
for document in *.md docs/*.md; do
  folder="$(dirname "$document")"
  { grep -o '\](\([^)]*\))' "$document" || true; } | sed 's/^](\(.*\))$/\1/' | while read -r target; do
    case "$target" in http://* | https://* | mailto:*) continue ;; esac
    file="${target%%#*}"
    anchor=""
    [[ "$target" == *#* ]] && anchor="${target#*#}"
    [ -n "$file" ] && path="$folder/$file" || path="$document"
    if [ ! -e "$path" ]; then
      echo "check-documents: $document: the link ($target) leads to no file" >&2
      echo x
    elif [ -n "$anchor" ] && ! anchors "$path" | grep -qxF -- "$anchor"; then
      echo "check-documents: $document: the link ($target) names no heading of $path" >&2
      echo x
    fi
  done >"$work/link-failures"
  [ ! -s "$work/link-failures" ] || failures=$((failures + $(wc -l <"$work/link-failures")))
done

# Files of the repository that the documents name (not CHANGELOG.md: it tells the past), and the
# options of the scripts and the presets in their commands. A merged deck, NAME.bdf, is there once
# its NAME is, and so is one merged again, NAME.bdf.bdf.
repo_path='(^|[^A-Za-z0-9_./-])(scripts|docs|examples|packaging|tests|src|cmake|fuzz|bench)/[A-Za-z0-9_.*/-]*[A-Za-z0-9_*]'
for document in README.md CONTRIBUTING.md docs/*.md docs/bulkjoin.1; do
  unescape_troff <"$document" | { grep -oE "$repo_path" || true; } | sed 's/^[^a-z]//' | sort -u | while read -r path; do
    deck=$path
    while [ "${deck%.bdf.bdf}" != "$deck" ]; do deck=${deck%.bdf}; done
    compgen -G "$path" >/dev/null || compgen -G "${deck%.bdf}" >/dev/null ||
      echo "check-documents: $document names $path, which is not in the repository" >&2
  done 2>&1 | tee "$work/path-failures" >&2
  [ ! -s "$work/path-failures" ] || failures=$((failures + $(wc -l <"$work/path-failures")))
  { grep -oE 'scripts/[a-z-]+\.sh( --?[a-z]+)+' "$document" || true; } | sort -u | while read -r script options; do
    for option in $options; do
      grep -qe "$option" "$script" || echo "check-documents: $document: $script has no option $option"
    done
  done 2>&1 | tee "$work/option-failures" >&2
  [ ! -s "$work/option-failures" ] || failures=$((failures + $(wc -l <"$work/option-failures")))
  { grep -oE -- '--preset[ =][a-z-]+' "$document" || true; } | sed 's/^--preset.//' | sort -u | while read -r preset; do
    grep -qF "\"name\": \"$preset\"" CMakePresets.json ||
      echo "check-documents: $document: CMakePresets.json has no preset $preset"
  done 2>&1 | tee "$work/preset-failures" >&2
  [ ! -s "$work/preset-failures" ] || failures=$((failures + $(wc -l <"$work/preset-failures")))
done

if [ "$failures" -gt 0 ]; then
  echo "check-documents: $failures failures: the documents must follow the program" >&2
  exit 1
fi
echo "check-documents: $examples marked transcripts, the release transcripts, the links and the names agree"
