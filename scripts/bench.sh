#!/usr/bin/env bash
# Runs every benchmark program built in $1.
set -euo pipefail
dir=$1
shopt -s nullglob
for b in "$dir"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b"
done
