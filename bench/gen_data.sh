#!/usr/bin/env bash
# The records of the whole-program benchmarks (bench/cli.sh, bench/peers.sh).
#
#   bench/gen_data.sh RECORDS PATH
#
# Writes RECORDS lines to PATH, each a 16-byte key, TAB, a 100-byte value (about 117 bytes a
# line). Keys and values are random letters, digits and two signs, so no line has white space at
# its ends and every line is a record. The seed is fixed: the same RECORDS always give the same
# file, in the same (random) key order.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: bench/gen_data.sh RECORDS PATH" >&2
  exit 2
fi
perl - "$1" "$2" <<'PL'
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
