#!/usr/bin/env bash
# The quick-start demo: runs the built tool on the sample in examples/.
set -uo pipefail
tool=${1:-build/release/leveldb}
"$tool" -h
status=$?
# The help ends with exit status 2 by design.
[ "$status" -eq 2 ] || exit "$status"
