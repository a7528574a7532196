#!/usr/bin/env bash
# Checks an installation of the tool (cmake/install.cmake).
#
#   scripts/check-install.sh BUILD_DIR       installs the build tree with cmake --install under a
#                                            scratch DESTDIR and prefix, checks it, removes it
#                                            (a ctest of every build tree runs this)
#   scripts/check-install.sh --prefix DIR    checks what is installed under DIR (the package's
#                                            /usr, from scripts/check-package.sh)
#
# What is checked under the prefix: both programs are there and stripped; both man pages and
# the bash completion are there; every option the help names is in the man page and in the
# completion; the man pages format without warnings; the completion completes an option name,
# a format and a leveldb-dump command; and the installed tool makes a database from
# examples/fruits.tsv whose export is the file's records in key order (the last value of a key
# that comes twice). Prints what failed and exits 1 on the first failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

fail() {
  echo "check-install: $*" >&2
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case "${1:-}" in
  --prefix)
    [ $# -eq 2 ] || fail "usage: $0 BUILD_DIR | --prefix DIR"
    prefix=$2
    ;;
  "" | -*)
    fail "usage: $0 BUILD_DIR | --prefix DIR"
    ;;
  *)
    # A prefix other than the default and a DESTDIR, so that both are seen to be honoured.
    DESTDIR="$work/dest" cmake --install "$1" --prefix /opt/leveldb-check >/dev/null
    prefix="$work/dest/opt/leveldb-check"
    ;;
esac

tool="$prefix/bin/leveldb"
dump="$prefix/bin/leveldb-dump"
man1="$prefix/share/man/man1"
completions="$prefix/share/bash-completion/completions"

# --- The files.
for f in "$tool" "$dump"; do
  [ -x "$f" ] || fail "$f is missing or not executable"
done
for f in "$man1/leveldb.1" "$man1/leveldb-dump.1" "$completions/leveldb" \
  "$completions/leveldb-dump"; do
  [ -f "$f" ] || fail "$f is missing"
done
if command -v readelf >/dev/null; then
  for f in "$tool" "$dump"; do
    if readelf -S --wide "$f" | grep -Eq '\.(symtab|debug_info)\b'; then
      fail "$f is not stripped"
    fi
  done
fi

# --- The help, and each option it names documented in the man page and the completion.
status=0
"$tool" -h >"$work/help" 2>"$work/help.err" || status=$?
# Asked-for help ends with status 0.
[ "$status" -eq 0 ] || fail "leveldb -h exited with status $status"
head -n 1 "$work/help" | grep -q '^leveldb v' || fail "leveldb -h printed no help on standard output"
options=$( (grep -oE '(^|[[:space:]])-[a-z]+' "$work/help" | sed 's/^[[:space:]]*-//'
  echo h
  echo help) | sort -u)
[ -n "$options" ] || fail "no option found in the help"
for o in $options; do
  # In roff a dash in an option name is written \-.
  grep -Eq -- "\\\\-$o([^a-z-]|\$)" "$man1/leveldb.1" || fail "the man page does not document -$o"
  if [ "$o" != h ]; then
    grep -Eq -- "(^|[^a-z-])-$o([^a-z-]|\$)" "$completions/leveldb" ||
      fail "the bash completion does not offer -$o"
  fi
done

# --- The man pages format cleanly.
if command -v groff >/dev/null; then
  for page in leveldb.1 leveldb-dump.1; do
    warnings=$(groff -man -Tutf8 -ww -z "$man1/$page" 2>&1)
    [ -z "$warnings" ] || fail "$page: $warnings"
  done
fi

# --- The completion, driven as readline drives it (it splits "-format=e" at "=").
complete_words() {
  bash --norc --noprofile -c '
    source "$1"; shift
    fn=$1; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    "$fn"
    printf "%s\n" "${COMPREPLY[@]}"' bash "$completions/leveldb" "$@"
}
[ "$(complete_words _leveldb leveldb -cr)" = "-create=" ] ||
  fail "completion of 'leveldb -cr' is not -create="
[ "$(complete_words _leveldb leveldb -format = e)" = "escaped" ] ||
  fail "completion of 'leveldb -format=e' is not escaped"
[ "$(complete_words _leveldb_dump leveldb-dump ma)" = "manifest" ] ||
  fail "completion of 'leveldb-dump ma' is not manifest"

# --- A round trip with the installed tool.
# The version: status 0, its first line the help's title without the colon and line end, then
# the Snappy version and the build type.
"$tool" -version >"$work/version" || fail "leveldb -version failed"
version=$(head -n 1 "$work/version")
[ "$version:" = "$(head -n 1 "$work/help" | tr -d '\r')" ] ||
  fail "leveldb -version says '$version', the help's title '$(head -n 1 "$work/help")'"
grep -q '^snappy [0-9]' "$work/version" || fail "leveldb -version names no Snappy version"
grep -q '^build type ' "$work/version" || fail "leveldb -version names no build type"
# The man pages carry the version in their title line; they must not fall behind.
for page in leveldb leveldb-dump; do
  grep -q "^\.TH .*\"${version/ v/ }\"" "$man1/$page.1" ||
    fail "the title line of $page.1 does not name ${version/ v/ }"
done
echo "check-install: $version"
db="$work/fruits.ldb"
"$tool" -create="$db" || fail "-create failed"
"$tool" -import="$db" -data="$root/examples/fruits.tsv" || fail "-import failed"
"$tool" -export="$db" >"$work/export.tsv" || fail "-export failed"
# The file's records in bytewise key order, the last line of a key winning.
tac "$root/examples/fruits.tsv" | LC_ALL=C sort -t "$(printf '\t')" -k1,1 -s -u >"$work/expected.tsv"
cmp -s "$work/expected.tsv" "$work/export.tsv" ||
  fail "the export differs from the sorted input: $(diff "$work/expected.tsv" "$work/export.tsv")"
count=$("$tool" -count="$db") || fail "-count failed"
[ "$count" -eq "$(wc -l <"$work/expected.tsv")" ] || fail "-count printed $count"
"$dump" db "$db" >/dev/null || fail "leveldb-dump db failed on the new database"

echo "check-install: $prefix holds a working installation ($count records round-tripped)"
