#!/usr/bin/env bash
# Runs every libFuzzer target built in $1 for $2 seconds each. The last lines of each run are
# printed, the whole report when a target fails; inputs that crash are kept in $1.
#
# Each fuzzer starts from its seed corpus in tests/fuzz/seeds/NAME (valid inputs written by
# tools/fuzz_seeds.cc) and from what earlier runs found ($1/corpus/fuzz_NAME, where new inputs
# go); the seeds themselves are never changed.
set -euo pipefail
dir=$1
seconds=$2
seeds="$(cd "$(dirname "$0")/.." && pwd)/tests/fuzz/seeds"
shopt -s nullglob
for f in "$dir"/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus="$dir/corpus/$name"
  log="$dir/$name.log"
  mkdir -p "$corpus"
  corpora=("$corpus")
  if [ -d "$seeds/${name#fuzz_}" ]; then
    corpora+=("$seeds/${name#fuzz_}")
  else
    echo "-- $name: no seed corpus in $seeds/${name#fuzz_}" >&2
  fi
  echo "-- $name (${seconds}s)"
  if "$f" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$dir/" "${corpora[@]}" > "$log" 2>&1; then
    tail -n 3 "$log"
  else
    grep -v '^#[0-9]' "$log" | tail -n 80
    echo "-- $name failed (full output: $log)"
    exit 1
  fi
done
