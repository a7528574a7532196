#!/usr/bin/env bash
# The quick-start demo: runs the built tool on the sample in examples/, in a scratch directory
# that is removed afterwards. Each step is echoed before it runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=$(realpath "${1:-$root/build/release/leveldb}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root/examples/fruits.tsv" "$work/"
cd "$work"

step() {
  echo "\$ leveldb $*"
  "$tool" "$@"
}

# The help ends with exit status 2 by design; any other status is a failure.
echo "\$ leveldb -h"
status=0
"$tool" -h || status=$?
if [ "$status" -ne 2 ]; then
  echo "demo: the help ended with exit status $status, expected 2" >&2
  exit 1
fi

step -create=fruits.ldb
# Until the database commands are built in, create only checks its path and makes nothing.
if [ ! -e fruits.ldb ]; then
  echo "demo: the database commands are not built in yet; stopping after the help"
  exit 0
fi
step -import=fruits.ldb -data=fruits.tsv
step -count=fruits.ldb
step -export=fruits.ldb
