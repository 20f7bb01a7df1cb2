#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them side by side, each for a bounded time,
# from the seed corpus in fuzz/corpus. Inputs found along the way are kept in build/fuzz/corpus,
# and an input that breaks a property in build/fuzz/crash-*.
# Usage: scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
targets=(line_file name_steps expand)

source scripts/clang.sh
cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target "${targets[@]/%/_fuzz}"

# The expansion's inputs may grow to names of tens of thousands of bytes, many of them separators
# and folder steps: such names once took time and memory that grew with the square of their length.
declare -A options=([expand]="-max_len=131072 -dict=fuzz/expand.dict")

pids=()
for target in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$target"
  # shellcheck disable=SC2086 # the options are several words
  "build/fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    ${options[$target]:-} \
    -artifact_prefix=build/fuzz/ "build/fuzz/corpus/$target" "fuzz/corpus/$target" \
    >"build/fuzz/$target.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: //p' "build/fuzz/$target.log")
    echo "$target: $runs inputs in ${seconds} s, nothing broken"
  else
    echo "$target: FAILED, see build/fuzz/$target.log"
    tail -n 40 "build/fuzz/$target.log"
    status=1
  fi
done
exit $status
