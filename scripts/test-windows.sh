#!/usr/bin/env bash
# The Windows build's tests, under Wine (make windows-test):
#   1. the engine's storage, journal, table, session (manifest), database and repair tests,
#      cross-built in build/windows-test by scripts/build-windows.sh --tests, run by ctest
#      through Wine;
#   2. the command-line tests of the Linux build (build/release/tests/cli/cli_test) against the
#      cross-built leveldb.exe, started through Wine;
#   3. a database written by the Windows program exports identically with the Linux one, and
#      the other way round.
# Prints how long each stage took.
#
#   scripts/test-windows.sh [JOBS]
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${1:-$(nproc)}
out=$top/build/windows-test
linux_tool=$top/build/release/leveldb
win_tool=$out/leveldb.exe

wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
# A Wine prefix of the build's own, no debug channels (their lines would land in the programs'
# standard error), and one Wine server kept for the whole run instead of one per program.
export WINEPREFIX=$out/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine turns the arguments into UTF-16 with the locale's character set: UTF-8, so that the
# non-ASCII paths of the tests reach the programs as they are.
export LC_ALL=C.UTF-8
export top out jobs linux_tool win_tool wine64
mkdir -p "$WINEPREFIX"
# A server of this prefix that an earlier run left goes first (a second one would not start).
# This run's server outlives its programs by a minute at most, so that even a run killed
# before its trap leaves no Wine process behind for long; the trap ends it at once.
wineserver -k 2>/dev/null || true
wineserver -p60
trap 'wineserver -k 2>/dev/null || true' EXIT
# Stopped from outside (the time limit of CI), it stops the running stage and ends the server,
# and with it every Wine program of this prefix. (A stage runs in its own process group, which a
# signal to this script's group does not reach.)
stage_pid=""
trap '[ -z "$stage_pid" ] || kill -TERM "$stage_pid" 2>/dev/null; exit 143' TERM
trap '[ -z "$stage_pid" ] || kill -TERM "$stage_pid" 2>/dev/null; exit 130' INT
# Makes the prefix before the clocks start (the first start takes a while on a fresh machine).
timeout -k 10 300 "$wine64" cmd /c exit >/dev/null 2>&1 || true

# Runs the function $2 with a time limit of $3 seconds (every Wine program it starts included:
# timeout ends its whole process group) and prints how long it took.
stage() {
  local name=$1 fn=$2 limit=$3
  local t0=$SECONDS rc=0
  # In the background, so that the traps above run while it does (wait is interrupted by them).
  timeout -k 10 "$limit" bash -euo pipefail -c "$fn" &
  stage_pid=$!
  wait "$stage_pid" || rc=$?
  stage_pid=""
  if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
    echo "windows-test: $name did not end within $limit s" >&2
  fi
  [ $rc -eq 0 ] || exit $rc
  echo "windows-test: $name took $((SECONDS - t0)) s"
}

# One Wine server serves every Windows program of the prefix, and the engine's threaded tests
# wait on it for each contended lock: with many of them at once it becomes the bottleneck (a
# 2.5 s test has taken more than 90 s beside nine others on a loaded machine). So at most four
# run side by side.
engine_jobs=$((jobs < 4 ? jobs : 4))
export engine_jobs

engine_tests() {
  (cd "$out" && ctest --output-on-failure -j "$engine_jobs" --timeout 900 -E '_NOT_BUILT$')
}

# Left out under Wine, each for a reason of the harness, not of the program:
#   ReadBesideAnImport feeds the import through a POSIX FIFO, which a Windows program cannot
#     open (readers beside each other and a refused writer between Windows processes are
#     tested by ExportsTogetherImportRefused here, a reader beside a writer by the engine's
#     ReadOnlyOpen tests above);
#   ReadOnlyDirectoryAsAnotherUser runs the program as another user (setpriv), and Wine refuses
#     to start in a prefix that user does not own;
#   FailedWritesAreReported and FailedPutIsReported limit file sizes with RLIMIT_FSIZE, which
#     Wine reports to the program as a generic I/O failure rather than a too-large file;
#   ClosedStandardStreams closes descriptors that Wine itself needs before the program starts
#     (on Windows the engine's files are handles, which a closed standard stream cannot take);
#   OutOfMemoryEndsWithAMessage and MemoryFollowsTheLongestLine limit and measure the address
#     space and peak memory of the process, which under Wine are Wine's;
#   ProgressAndSummary and ProgressOnlyOnATerminal read the bytes the program writes to a
#     pseudo-terminal, which a Windows program writes to Wine's console instead: Wine draws the
#     console on the terminal with cursor sequences of its own (the program sees a console and
#     draws its progress line; the bytes differ).
# The unit tests of src/cli in the same binary do not start the program and are run by make test.
cli_tests() {
  local skip=ReadersTest.ReadOnlyDirectoryAsAnotherUser:ReadersTest.ReadBesideAnImport
  skip+=:CommandsTest.FailedWritesAreReported
  skip+=:RecordsTest.FailedPutIsReported:CommandsTest.ClosedStandardStreams
  skip+=:CommandsTest.OutOfMemoryEndsWithAMessage:CommandsTest.MemoryFollowsTheLongestLine
  skip+=:HabitsTest.ProgressAndSummary:MaintenanceTest.ProgressOnlyOnATerminal
  local run="ToolTest.*:CommandsTest.*:RecordsTest.*:HabitsTest.*:MaintenanceTest.*:ReadersTest.*"
  LEVELDB_TOOL=$win_tool LEVELDB_TOOL_LAUNCHER=$wine64 "$top/build/release/tests/cli/cli_test" \
    --gtest_brief=1 --gtest_filter="$run:-$skip"
}

# Imports the same records with one program and checks that both programs export the same bytes.
# The databases have non-ASCII names, which the Windows program gets as UTF-16 arguments.
cross_read() {
  local work
  work=$(mktemp -d)
  # Records in tables and in the journal: enough to flush memory tables, then some more.
  awk 'BEGIN { for (i = 0; i < 250000; i++) printf "key%07d\tvalue %d \xc3\xbc\r\n", i * 7919 % 250000, i }' \
    >"$work/data.tsv"
  local w l
  for w in windows linux; do
    local db="$work/$w-dü-дб.ldb"
    if [ $w = windows ]; then
      "$wine64" "$win_tool" -create="$db"
      "$wine64" "$win_tool" -import="$db" -data="$work/data.tsv"
    else
      "$linux_tool" -create="$db"
      "$linux_tool" -import="$db" -data="$work/data.tsv"
    fi
    "$wine64" "$win_tool" -export="$db" >"$work/$w-by-windows.tsv"
    "$linux_tool" -export="$db" >"$work/$w-by-linux.tsv"
    cmp "$work/$w-by-windows.tsv" "$work/$w-by-linux.tsv"
    l=$("$linux_tool" -count="$db")
    [ "$l" = 250000 ] || { echo "count of the $w database: $l" >&2; exit 1; }
    compgen -G "$db/*.ldb" >/dev/null || { echo "the $w database has no table" >&2; exit 1; }
  done
  cmp "$work/windows-by-linux.tsv" "$work/linux-by-linux.tsv"
  rm -rf "$work"
  echo "1 passed, 0 failed: the Windows and Linux programs read each other's databases"
}

export -f engine_tests cli_tests cross_read
stage "engine tests" engine_tests 1800
stage "command-line tests" cli_tests 1200
stage "cross reading" cross_read 600
