#!/usr/bin/env bash
# Builds the Debian package (make deb), installs it with dpkg -i, checks the installation
# under /usr with scripts/check-install.sh (help, man pages, completion, stripped programs and
# a create/import/export round trip of examples/fruits.tsv with the installed tool), checks
# that man finds the pages, and removes the package with dpkg -r.
#
# The system is left as it was: the script refuses to start when the package is installed
# already or when any file of the package exists on the system (dpkg would overwrite a file
# that no package owns, and the removal would then delete it), and it removes the package on
# every way out once it has installed it. Needs root or sudo for dpkg.
#
#   scripts/check-package.sh [JOBS]     (JOBS for the build, default: all processors)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

fail() {
  echo "check-package: $*" >&2
  exit 1
}

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi

# The state dpkg knows a package in: empty or "not-installed" when it is not on the system.
state() {
  dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true
}

echo "== make deb"
package_dir=build/release/package
rm -f "$package_dir"/*.deb
make deb JOBS="${1:-$(nproc)}"
mapfile -t debs < <(find "$package_dir" -maxdepth 1 -name '*.deb')
[ ${#debs[@]} -eq 1 ] || fail "make deb left ${#debs[@]} packages in $package_dir, not one"
deb=${debs[0]}
name=$(dpkg-deb -f "$deb" Package)
echo "== $deb ($name $(dpkg-deb -f "$deb" Version), depends on: $(dpkg-deb -f "$deb" Depends))"

case $(state "$name") in
  "" | not-installed) ;;
  *) fail "$name is on the system already ($(state "$name")); remove it first (dpkg -P $name)" ;;
esac
# The package's files, as absolute paths without the directories.
mapfile -t files < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./|/|')
for f in "${files[@]}"; do
  [ ! -e "$f" ] || fail "$f exists already; the package would replace it"
done

installed=0
remove() {
  if [ "$installed" -eq 1 ]; then
    echo "== dpkg -r $name"
    $sudo dpkg -r "$name" >/dev/null
    installed=0
  fi
}
trap remove EXIT

echo "== dpkg -i"
installed=1
$sudo dpkg -i "$deb" >/dev/null

bash scripts/check-install.sh --prefix /usr
if command -v man >/dev/null; then
  for page in leveldb leveldb-dump; do
    found=$(man -w "$page" 2>/dev/null || true)
    [ "$found" = "/usr/share/man/man1/$page.1" ] || fail "man -w $page gives '$found'"
  done
fi

remove
case $(state "$name") in
  "" | not-installed) ;;
  *) fail "$name is left in state $(state "$name") after dpkg -r" ;;
esac
for f in "${files[@]}"; do
  [ ! -e "$f" ] || fail "$f is left after dpkg -r"
done
echo "check-package: $name installed, ran and was removed"
