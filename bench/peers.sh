#!/usr/bin/env bash
# The tool side by side with two B-tree stores, LMDB and SQLite (make bench-peers).
#
#   bench/peers.sh [BUILD_DIR [RECORDS...]]
#
# BUILD_DIR (default build/release) holds the tool and bench/leveldb-peer-helper. RECORDS are
# the data set sizes, each run in turn (default 1000000 10000000; `make bench-peers
# PEERS_SIZES=1000000` for a quick run). PEERS_LOOKUPS sets the number of timed lookups
# (default 1,000,000, at most the number of records); PEERS_KEEP=1 keeps the scratch directory.
#
# The script installs the peers' libraries itself (Debian's liblmdb-dev and libsqlite3-dev) and
# builds the peers, bench/peers/*.cc, into BUILD_DIR/bench/peers with the release build's flags;
# the normal build needs neither library.
#
# For each size it generates RECORDS random records (16-byte keys, 100-byte values, fixed seed,
# the data of bench/cli.sh) as `key TAB value` lines, in random order and in key order, and for
# each order times, taking turns (ours, then each peer's) with the page cache warm, the median
# of three runs of:
#   import  ours: `leveldb -import` into a database made by `-create` outside the timing;
#           the peers: one write transaction without sync; with the peak resident memory of
#           the process (/usr/bin/time's %M, which counts the mapped pages of a data file too);
#   export  to a file, each run's output compared with the sorted input (byte-identical);
#   count   ours `leveldb -count`, the peers a cursor walk; each run's number compared with N;
# export and count right after the import (each of our runs on a copy of the database as the
# import left it, since our open may flush and compact) and again after a full compaction of
# ours (CompactRange over everything, timed once); then lookups of the same keys in the same
# (random) order on every side, each lookup's value checked, timed inside the programs.
# The key list of the lookups is held in memory by each program, so their peak memory includes
# it. A side whose check fails gets no figures for that data set. Ratios are the peer's time over
# ours: above 1 means we are faster.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000000 10000000)
lookups=${PEERS_LOOKUPS:-1000000}
runs=3
sides=(ours lmdb sqlite)

tool=$build/leveldb
helper=$build/bench/leveldb-peer-helper
for f in "$tool" "$helper"; do
  if [ ! -x "$f" ]; then
    echo "bench/peers.sh: $f is missing (make build)" >&2
    exit 1
  fi
done

# The peers' libraries and /usr/bin/time, installed here and nowhere else.
missing=()
for p in liblmdb-dev libsqlite3-dev time; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The peers, with the flags of the release preset.
peerdir=$build/bench/peers
mkdir -p "$peerdir"
cxxflags=(-std=c++20 -O2 -g -DNDEBUG -Wall -Wextra -Wno-unused-parameter)
"${CXX:-c++}" "${cxxflags[@]}" -o "$peerdir/lmdb-peer" "$root/bench/peers/lmdb_peer.cc" -llmdb
"${CXX:-c++}" "${cxxflags[@]}" -o "$peerdir/sqlite-peer" "$root/bench/peers/sqlite_peer.cc" \
  -lsqlite3

work=$(mktemp -d "${TMPDIR:-/tmp}/leveldb-peers-bench.XXXXXX")
if [ "${PEERS_KEEP:-}" = 1 ]; then
  echo "scratch directory (kept): $work"
else
  trap 'rm -rf "$work"' EXIT
fi

# Writes N records in random order to $2 (bench/gen_data.sh: the data of bench/cli.sh).
generate() { bash "$root/bench/gen_data.sh" "$1" "$2"; }

# The command of one side's operation, in the array cmd. $data is the input of the import.
side_cmd() {
  case $1:$2 in
    ours:import) cmd=("$tool" -import="$work/db.ours" -data="$data") ;;
    ours:export) cmd=("$tool" -export="$work/db.ours") ;;
    ours:count) cmd=("$tool" -count="$work/db.ours") ;;
    ours:lookup) cmd=("$helper" lookup "$work/db.ours" "$work/keys.tsv") ;;
    ours:compact) cmd=("$helper" compact "$work/db.ours") ;;
    lmdb:import) cmd=("$peerdir/lmdb-peer" load "$work/db.lmdb" "$data") ;;
    lmdb:lookup) cmd=("$peerdir/lmdb-peer" lookup "$work/db.lmdb" "$work/keys.tsv") ;;
    lmdb:*) cmd=("$peerdir/lmdb-peer" "$2" "$work/db.lmdb") ;;
    sqlite:import) cmd=("$peerdir/sqlite-peer" load "$work/db.sqlite" "$data") ;;
    sqlite:lookup) cmd=("$peerdir/sqlite-peer" lookup "$work/db.sqlite" "$work/keys.tsv") ;;
    sqlite:*) cmd=("$peerdir/sqlite-peer" "$2" "$work/db.sqlite") ;;
  esac
}

# Runs one side's operation with standard output to $3, under /usr/bin/time for the peak
# resident memory; sets secs (wall clock of the whole process) and kib.
run() {
  local side=$1 op=$2 out=$3 t0 t1
  side_cmd "$side" "$op"
  t0=$EPOCHREALTIME
  if ! /usr/bin/time -f %M -o "$work/rss" "${cmd[@]}" > "$out"; then
    echo "bench/peers.sh: failed: ${cmd[*]}" >&2
    cat "$work/rss" >&2
    exit 1
  fi
  t1=$EPOCHREALTIME
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
  kib=$(tail -n 1 "$work/rss")
}

# A fresh, empty database of the side before its import (outside the timing).
fresh() {
  rm -rf "$work/db.$1"
  if [ "$1" = ours ]; then "$tool" -create="$work/db.ours" > /dev/null; fi
}

declare -A times mem bad
# Records a figure of a phase: times["phase|side"] collects the runs' seconds.
record() { times["$1|$2"]+=" $3"; }

fail() {
  echo "check failed: $1 $2: $3" >&2
  bad[$1]=1
}

# One phase: runs the operation $runs times on every side in turn, checking each run.
phase() {
  local name=$1 op=$2 rep side n
  for rep in $(seq "$runs"); do
    for side in "${sides[@]}"; do
      [ -z "${bad[$side]:-}" ] || continue
      case $op in
        import) fresh "$side" ;;
        export | count)
          # Our open may replay the journal and compact; every run after an import starts from
          # the database as the import left it.
          if [ "$side" = ours ] && [ "$name" = imported ]; then
            rm -rf "$work/db.ours"
            cp -a "$work/db.ours.imported" "$work/db.ours"
          fi ;;
      esac
      run "$side" "$op" "$work/out.$side"
      mem["$op.$name|$side"]+=" $kib"
      case $op in
        export)
          cmp -s "$work/out.$side" "$work/sorted.tsv" || { fail "$side" export "differs from the sorted input"; continue; } ;;
        count)
          n=$(cat "$work/out.$side")
          [ "$n" = "$records" ] || { fail "$side" count "printed $n, not $records"; continue; } ;;
        lookup)
          read -r secs n matched < "$work/out.$side"
          [ "$matched" = "$nlookups" ] || { fail "$side" lookup "$matched of $nlookups found"; continue; } ;;
      esac
      record "$op.$name" "$side" "$secs"
    done
  done
  rm -f "$work"/out.*
}

median() {
  printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'
}

# Prints one row: the medians of every side, then ours against each peer.
row() {
  local label=$1 key=$2 unit=${3:-s} side m line ours=""
  declare -A med
  line=$(printf '%-26s' "$label")
  for side in "${sides[@]}"; do
    m=""
    [ -n "${bad[$side]:-}" ] || m=$(median "${times[$key|$side]:-}")
    med[$side]=$m
    if [ -z "$m" ]; then
      line+=$(printf ' %11s' "-")
    elif [ "$unit" = us ]; then
      line+=$(awk -v s="$m" -v n="$nlookups" 'BEGIN { printf " %8.3f us", s * 1e6 / n }')
    else
      line+=$(awk -v s="$m" 'BEGIN { printf " %9.3f s", s }')
    fi
  done
  for side in "${sides[@]:1}"; do
    if [ -n "${med[ours]}" ] && [ -n "${med[$side]}" ]; then
      line+=$(awk -v o="${med[ours]}" -v p="${med[$side]}" 'BEGIN { printf " %10.2fx", p / o }')
    else
      line+=$(printf ' %11s' "-")
    fi
  done
  echo "$line"
}

memrow() {
  local label=$1 key=$2 side m line
  line=$(printf '%-26s' "$label")
  for side in "${sides[@]}"; do
    m=$(median "${mem[$key|$side]:-}")
    if [ -z "$m" ] || [ -n "${bad[$side]:-}" ]; then
      line+=$(printf ' %11s' "-")
    else
      line+=$(awk -v k="$m" 'BEGIN { printf " %7.1f MiB", k / 1024 }')
    fi
  done
  echo "$line"
}

echo "tool: $tool"
echo "peers: LMDB $(dpkg-query -W -f='${Version}' liblmdb-dev), SQLite $(dpkg-query -W -f='${Version}' libsqlite3-dev)"
echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)"
echo "figures: median of $runs runs, whole-process wall clock (lookups: the lookup loop alone)"

for records in "${sizes[@]}"; do
  generate "$records" "$work/random.tsv"
  LC_ALL=C sort -S 25% "$work/random.tsv" > "$work/sorted.tsv"
  if [ -n "$(cut -c1-16 "$work/sorted.tsv" | uniq -d | head -n 1)" ]; then
    echo "bench/peers.sh: the generated keys repeat; the sorted input is not the expected export" >&2
    exit 1
  fi
  nlookups=$((lookups < records ? lookups : records))
  shuf -n "$nlookups" --random-source="$work/random.tsv" "$work/random.tsv" > "$work/keys.tsv"
  bytes=$(stat -c %s "$work/random.tsv")

  echo
  echo "== $records records ($(awk -v b="$bytes" 'BEGIN { printf "%.1f MB", b / 1e6 }') of data), $nlookups lookups"
  header=$(printf '%-26s %11s %11s %11s %11s %11s' "" ours lmdb sqlite "lmdb/ours" "sqlite/ours")
  for set in random sorted; do
    data=$work/$set.tsv
    bad=()
    times=()
    mem=()
    cat "$data" > /dev/null  # warm the page cache
    load=$(cut -d' ' -f1-3 /proc/loadavg)  # printed with the figures: other work skews them

    phase imported import
    rm -rf "$work/db.ours.imported"
    cp -a "$work/db.ours" "$work/db.ours.imported"
    phase imported export
    phase imported count
    rm -rf "$work/db.ours" && mv "$work/db.ours.imported" "$work/db.ours"
    if [ -z "${bad[ours]:-}" ]; then
      run ours compact /dev/null
      compact_secs=$secs compact_kib=$kib
    fi
    phase compacted export
    phase compacted count
    phase compacted lookup

    echo "-- $set order (load average before: $load, after: $(cut -d' ' -f1-3 /proc/loadavg))"
    echo "$header"
    row "import" import.imported
    memrow "  peak memory" import.imported
    row "export after import" export.imported
    memrow "  peak memory" export.imported
    row "count after import" count.imported
    memrow "  peak memory" count.imported
    if [ -z "${bad[ours]:-}" ]; then
      printf '%-26s %9.3f s (%.1f MiB peak, once)\n' "full compaction (ours)" "$compact_secs" \
        "$(awk -v k="$compact_kib" 'BEGIN { print k / 1024 }')"
    fi
    row "export after compaction" export.compacted
    memrow "  peak memory" export.compacted
    row "count after compaction" count.compacted
    memrow "  peak memory" count.compacted
    row "lookup (per key)" lookup.compacted us
    memrow "  peak memory (with keys)" lookup.compacted
    for side in "${sides[@]}"; do
      [ -z "${bad[$side]:-}" ] || echo "$side: a check failed; its figures are left out"
    done
    rm -rf "$work"/db.*
  done
done
