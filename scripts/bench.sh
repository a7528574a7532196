#!/usr/bin/env bash
# Runs the component benchmarks built in $1/bench, then the whole-database workload
# (leveldb-bench) on a fresh database in a scratch directory. LEVELDB_BENCH_NUM sets the
# number of records of the workload (default 1,000,000).
set -euo pipefail
dir=$1
shopt -s nullglob
for b in "$dir"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b"
done
if [ -x "$dir/bench/leveldb-bench" ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  echo "== leveldb-bench"
  "$dir/bench/leveldb-bench" --num="${LEVELDB_BENCH_NUM:-1000000}" "$scratch/db"
fi
