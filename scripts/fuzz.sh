#!/usr/bin/env bash
# Runs every libFuzzer target built in $1 for $2 seconds each.
set -euo pipefail
dir=$1
seconds=$2
shopt -s nullglob
for f in "$dir"/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus="$dir/corpus/$name"
  mkdir -p "$corpus"
  echo "-- $name (${seconds}s)"
  "$f" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 "$corpus" 2>&1 | tail -n 3
done
