#!/usr/bin/env bash
# The quick-start demo: runs the built tool on the sample in examples/, in a scratch directory
# that is removed afterwards. Each command is echoed before it runs; any failure stops the demo
# with the command's exit status.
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

echo "# The sample: one key TAB value line per record (apple comes twice)."
echo "\$ cat fruits.tsv"
cat fruits.tsv
echo
echo "# Make an empty database, store the sample in it, count the records."
step -create=fruits.ldb
step -import=fruits.ldb -data=fruits.tsv
step -count=fruits.ldb
echo
echo "# Export every record in key order (the second apple line replaced the first)."
echo "# The first lines of the dump:"
echo "\$ leveldb -export=fruits.ldb > dump.tsv && head -n 5 dump.tsv"
"$tool" -export=fruits.ldb > dump.tsv
head -n 5 dump.tsv
echo
echo "# A dump imports back into a new database with the same records."
step -create=copy.ldb
step -import=copy.ldb -data=dump.tsv
echo "\$ leveldb -export=copy.ldb | cmp - dump.tsv && echo identical"
"$tool" -export=copy.ldb | cmp - dump.tsv && echo identical
