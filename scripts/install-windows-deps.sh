#!/usr/bin/env bash
# Installs the Debian packages the Windows cross build needs: the MinGW-w64 toolchain (the
# POSIX-threads variant, which std::thread needs), dpkg-dev for `apt-get source`, and zip.
# With --test it adds wine and wine64, which run the cross-built programs for the tests, and
# googletest, whose sources (/usr/src/googletest) the tests are cross-built with.
# It also adds a deb-src entry for the machine's Debian release, so that the build can fetch
# the sources of the libraries it cross-compiles (snappy, googletest) with `apt-get source`.
# Does nothing that is already done.
set -euo pipefail

packages=(g++-mingw-w64-x86-64-posix dpkg-dev zip cmake ninja-build)
if [ "${1:-}" = "--test" ]; then
  packages+=(wine wine64 googletest)
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive

need_update=0
src_list=/etc/apt/sources.list.d/leveldb-windows-src.sources
if [ ! -e "$src_list" ]; then
  # shellcheck disable=SC1091
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:?}")
  echo "Adding the deb-src entry $src_list" >&2
  $sudo tee "$src_list" >/dev/null <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ $need_update -eq 1 ] || [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
