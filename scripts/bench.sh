#!/usr/bin/env bash
# The benchmark: merges generated decks with Bulkjoin and copies the same files with cat into one
# output on the same disk, in paired runs with the files warm in the page cache, then runs the
# split and join micro-benchmarks.
#
# Usage: scripts/bench.sh [--runs N] [--large] [--no-micro] [--also PROGRAM] [--ulimit-n N] [SHAPE...]
#   SHAPE    MEBIBYTES in 20 included files, or MEBIBYTES:INCLUDES:DECK_MEBIBYTES for a model split
#            into many files around a small main deck. The default shapes: 50 and 1024 MiB in 20
#            files; a component model of 1,500 files just under 1 MiB (1440:1500:1); and 10,000
#            files of 4 KB (43:10000:0.5).
#   --large  also merges, once, a deck that passes 4 GiB itself, with one included file that does
#            too, checks the console's line counts and the output's size, and deletes it (needs
#            about 30 GB).
#   --also PROGRAM  times another build of Bulkjoin (an earlier release's, say) in the same pairs,
#            on the same output, and gives its time and the paired ratio of this one to it.
#   --ulimit-n N  runs every timed command with N descriptors at the most (soft and hard limit), as
#            a user's shell may give it: a model of more files than that is closed once counted and
#            opened again to be written.
# Decks are generated once, deterministically, under build/bench-decks (never committed).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
large=false
micro=true
also=
limit=()
sizes=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift ;;
    --large) large=true ;;
    --no-micro) micro=false ;;
    --also) also=$(realpath "$2"); shift ;;
    --ulimit-n) limit=(prlimit "--nofile=$2:$2"); shift ;;
    *) sizes+=("$1") ;;
  esac
  shift
done
[ ${#sizes[@]} -gt 0 ] || sizes=(50 1024 1440:1500:1 43:10000:0.5)

scripts/install-tools.sh --bench
cmake --preset bench >/dev/null
cmake --build build/bench >/dev/null
bulkjoin=$PWD/build/bench/bulkjoin
measure=$PWD/build/bench/bench/bulkjoin_measure
decks=$PWD/build/bench-decks

# Makes the deck of $2 MiB in folder $1 unless it is there; $3 is the number of included files,
# and $4, when given, the size of the main deck's own lines in MiB.
make_deck() {
  if [ ! -f "$1/.complete" ]; then
    rm -rf "$1"
    echo "Generating a deck of $2 MiB in $1" >&2
    build/bench/bench/bulkjoin_make_deck "$1" "$2" 1 "$3" ${4:+"$4"} >/dev/null
    touch "$1/.complete"
  fi
}

# The deck's name in the table: its size, and how many files it is split into unless 20.
label() { if [ "$2" = 20 ]; then echo "$1 MiB"; else echo "$1 MiB/$2"; fi; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One timed run: prints "wall peak-bytes user system". Each program finds its output of the run
# before, as a user who merges again does (cat truncates it, Bulkjoin replaces it); the disk is
# synced before each run, so that neither pays for the other's writing back.
timed() {
  local out=$1
  shift
  sync
  "$measure" "$out" "${limit[@]}" "$@"
}

echo
echo "Bulkjoin vs cat, median of $runs paired runs, files warm in the page cache"
[ ${#limit[@]} -eq 0 ] || echo "each run with ${limit[1]#--nofile=} descriptors at the most"
printf '%-10s %12s %12s %9s %9s %8s %8s %12s %9s %8s' "deck" "input bytes" "output bytes" \
  "bulkjoin" "cat" "ratio" "paired" "peak RSS" "RSS/in" "GB/s"
[ -z "$also" ] || printf ' %9s %8s' "also" "paired"
echo
for shape in "${sizes[@]}"; do
  IFS=: read -r size includes deck_size <<<"$shape"
  dir=$decks/${shape//:/-}
  make_deck "$dir" "$size" "${includes:-20}" "$deck_size"
  cd "$dir"
  files=(deck.dat mesh/*.bdf)
  input=$(cat "${files[@]}" | wc -c)
  : >"$dir/times"
  # The outputs that the first timed runs find.
  cat "${files[@]}" >cat.out
  "$bulkjoin" deck.dat >/dev/null </dev/null
  for ((run = 0; run < runs; run++)); do
    cat_time=$(timed cat.out cat "${files[@]}" | cut -d' ' -f1)
    read -r bj_time bj_rss _ < <(timed transcript.txt "$bulkjoin" deck.dat)
    also_time=1
    [ -z "$also" ] || also_time=$(timed transcript.txt "$also" deck.dat | cut -d' ' -f1)
    echo "$bj_time $cat_time $bj_rss $also_time" >>"$dir/times"
  done
  output=$(stat -c %s deck.dat.bdf)
  rm -f cat.out deck.dat.bdf transcript.txt
  cd - >/dev/null
  bj=$(cut -d' ' -f1 "$dir/times" | median)
  ct=$(cut -d' ' -f2 "$dir/times" | median)
  # The median of each pair's own ratio: steadier than the ratio of medians when the machine's
  # speed drifts during the session.
  paired=$(awk '{ print $1 / $2 }' "$dir/times" | median)
  rss=$(cut -d' ' -f3 "$dir/times" | sort -g | tail -1)
  awk -v input="$input" -v out="$output" -v bj="$bj" -v ct="$ct" -v rss="$rss" \
    -v paired="$paired" -v label="$(label "$size" "${includes:-20}")" \
    'BEGIN { printf "%-10s %12d %12d %8.3fs %8.3fs %7.2fx %7.2fx %9.1f MiB %8.3fx %8.2f",
             label, input, out, bj, ct, bj / ct, paired, rss / 1048576, rss / input, out / bj / 1e9 }'
  if [ -n "$also" ]; then
    awk -v other="$(cut -d' ' -f4 "$dir/times" | median)" \
      -v paired="$(awk '{ print $1 / $4 }' "$dir/times" | median)" \
      'BEGIN { printf " %8.3fs %7.2fx", other, paired }'
  fi
  echo
done

if $large; then
  echo
  echo "Large files: one run, the deck, its one included file and the output over 4 GiB"
  dir=$decks/large
  make_deck "$dir" 4608 1 4400
  cd "$dir"
  rm -f deck.dat.bdf
  read -r bj_time bj_rss _ < <(timed transcript.txt "$bulkjoin" deck.dat)
  deck_lines=$(wc -l <deck.dat)
  part_lines=$(wc -l <mesh/part01.bdf)
  input=$(($(stat -c %s deck.dat) + $(stat -c %s mesh/part01.bdf)))
  output=$(stat -c %s deck.dat.bdf)
  cat_time=$(timed cat.out cat deck.dat mesh/part01.bdf | cut -d' ' -f1)
  echo "deck: $(stat -c %s deck.dat) bytes, $deck_lines lines"
  echo "included file: $(stat -c %s mesh/part01.bdf) bytes, $part_lines lines; output: $output bytes"
  echo "bulkjoin ${bj_time}s, cat ${cat_time}s, peak RSS $((bj_rss / 1048576)) MiB"
  grep -a "lines" transcript.txt | tr -d '\r'
  # Every generated line ends with a break, so wc -l counts lines; the CR LF part keeps its size
  # and the include statement gains the four bytes of its marker.
  if grep -aq "^- $deck_lines lines readed -" transcript.txt &&
    grep -aq "^- $((deck_lines + part_lines)) lines writed -" transcript.txt &&
    [ "$output" -eq $((input + 4)) ]; then
    echo "line counts and output size are right"
  else
    echo "WRONG line counts or output size (expected $deck_lines, $((deck_lines + part_lines)), $((input + 4)) bytes)"
    status=1
  fi
  cd - >/dev/null
  rm -rf "$dir"
fi

if $micro; then
  echo
  build/bench/bench/bulkjoin_micro_benchmarks
fi
exit "${status:-0}"
