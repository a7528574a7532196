#!/usr/bin/env bash
# Whole-program figures of the four commands.
#
#   bench/cli.sh [RECORDS] [TOOL]
#
# Generates RECORDS records (default 1,000,000; 16-byte random keys, 100-byte values, fixed
# seed), then times -import into a new database, -export to a file and to /dev/null, and
# -count, each with its peak memory (resident set, from /usr/bin/time). TOOL defaults to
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

# The data: each line a 16-byte key, TAB, a 100-byte value; keys and values are random letters,
# digits and two signs, so no line has white space at its ends and every line is a record.
perl - "$records" "$work/data.tsv" <<'PL'
use strict;
my ($n, $path) = @ARGV;
srand(20261231);
open(my $f, '>', $path) or die "$path: $!";
binmode $f;
my $buf = '';
for (my $i = 0; $i < $n; $i++) {
  # 116 random bytes mapped onto 64 signs: a 16-byte key and a 100-byte value.
  my $r = pack('N29', map { int(rand(4294967296)) } 1 .. 29);
  $r =~ tr/\x00-\xff/A-Za-z0-9+_A-Za-z0-9+_A-Za-z0-9+_A-Za-z0-9+_/;
  $buf .= substr($r, 0, 16) . "\t" . substr($r, 16) . "\n";
  if (length($buf) >= 1 << 20) { print $f $buf; $buf = ''; }
}
print $f $buf;
close($f) or die "$path: $!";
PL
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
measure "export to file" "$work/dump.tsv" -export="$work/db"
measure "export /dev/null" /dev/null -export="$work/db"
measure "count" "$work/count" -count="$work/db"
echo "count printed: $(cat "$work/count")"
echo "dump: $(stat -c %s "$work/dump.tsv") bytes ($(wc -l < "$work/dump.tsv") lines)"
