#!/usr/bin/env bash
# Runs every libFuzzer target built in $1 for $2 seconds each. The last lines of each run are
# printed, the whole report when a target fails; inputs that crash are kept in $1.
set -euo pipefail
dir=$1
seconds=$2
shopt -s nullglob
for f in "$dir"/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus="$dir/corpus/$name"
  log="$dir/$name.log"
  mkdir -p "$corpus"
  echo "-- $name (${seconds}s)"
  if "$f" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$dir/" "$corpus" > "$log" 2>&1; then
    tail -n 3 "$log"
  else
    grep -v '^#[0-9]' "$log" | tail -n 80
    echo "-- $name failed (full output: $log)"
    exit 1
  fi
done
