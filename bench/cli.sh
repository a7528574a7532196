#!/usr/bin/env bash
# Whole-program figures of the four commands.
#
#   bench/cli.sh [RECORDS] [TOOL]
#
# Generates RECORDS records (default 1,000,000; 16-byte random keys, 100-byte values, fixed
# seed; bench/gen_data.sh), then times -import into a new database, the first -count after it,
# -export to a file and to /dev/null, and -count of the database that those have opened, each
# with its peak memory (resident set, from /usr/bin/time). TOOL defaults to
# build/release/leveldb. Work files go to a scratch directory under $TMPDIR (or /tmp), removed
# at the end; the data file is about 117 bytes per record.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
records=${1:-1000000}
tool=$(realpath "${2:-$root/build/release/leveldb}")
if [ ! -x /usr/bin/time ]; then
  echo "bench/cli.sh: /usr/bin/time is missing (Debian package time; scripts/install-deps.sh)" >&2
  exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/leveldb-cli-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The data: each line a 16-byte key, TAB, a 100-byte value (the data of bench/peers.sh too).
bash "$root/bench/gen_data.sh" "$records" "$work/data.tsv"
bytes=$(stat -c %s "$work/data.tsv")

# Runs the tool under /usr/bin/time; prints the label, seconds, MB/s of the data file's size,
# thousands of records per second and the peak resident memory.
measure() {
  local label=$1 out=$2
  shift 2
  /usr/bin/time -f "%e %M" -o "$work/time" "$tool" "$@" > "$out"
  read -r secs kib < "$work/time"
  awk -v l="$label" -v s="$secs" -v k="$kib" -v b="$bytes" -v n="$records" 'BEGIN {
    if (s <= 0) s = 0.005
    printf "%-18s %8.2f s %7.0f MB/s %8.0f k rec/s %7.1f MiB peak\n", l, s, b / s / 1e6,
      n / s / 1e3, k / 1024 }'
}

echo "records: $records, data file: $(awk -v b="$bytes" 'BEGIN { printf "%.1f MB", b / 1e6 }')"
echo "tool: $tool"
"$tool" -create="$work/db"
measure "import" /dev/null -import="$work/db" -data="$work/data.tsv"
echo "database: $(du -sm "$work/db" | cut -f1) MiB on disk"
# The first command after the import, on a copy of the database as the import left it (an open
# may replay a journal and start compactions), beside the count of the database that the
# exports below have opened before it.
cp -a "$work/db" "$work/db.imported"
measure "count after import" "$work/count.imported" -count="$work/db.imported"
rm -rf "$work/db.imported"
measure "export to file" "$work/dump.tsv" -export="$work/db"
measure "export /dev/null" /dev/null -export="$work/db"
measure "count" "$work/count" -count="$work/db"
echo "count printed: $(cat "$work/count") (after import: $(cat "$work/count.imported"))"
echo "dump: $(stat -c %s "$work/dump.tsv") bytes ($(wc -l < "$work/dump.tsv") lines)"
