#!/usr/bin/env bash
# Cross-builds leveldb.exe and leveldb-dump.exe for 64-bit Windows in build/windows and packs
# them with the README into build/windows/leveldb-<version>-win64.zip.
#
# With --tests it builds instead, in build/windows-test, the engine tests that scripts/
# test-windows.sh runs under Wine (storage, journal, table, session with the manifest, db,
# repair).
#
# Snappy comes from Debian's source package of the library (`apt-get source`, through the
# deb-src entry that scripts/install-windows-deps.sh adds), GoogleTest from the sources that
# Debian's googletest package puts in /usr/src/googletest; each is built once with the same
# toolchain into build/windows/deps. Nothing is fetched from anywhere else.
#
#   scripts/build-windows.sh [--tests] [JOBS]
set -euo pipefail

tests=0
if [ "${1:-}" = "--tests" ]; then
  tests=1
  shift
fi
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${1:-$(nproc)}
deps=$top/build/windows/deps
prefix=$deps/prefix
toolchain=$top/cmake/mingw-w64-x86_64.cmake
export LEVELDB_WINDOWS_PREFIX=$prefix
# MinGW's GCC checks printf formats against the Microsoft runtime's (no %zu, %llu), while the
# programs use MinGW's own C99 printf (libstdc++ turns it on); the Linux build checks formats.
flags="-Wno-format"

# Fetches the Debian source package $1 into $deps/src (once) and prints its folder.
debian_source() {
  local pkg=$1
  mkdir -p "$deps/src"
  local dir
  dir=$(find "$deps/src" -maxdepth 1 -mindepth 1 -type d -name "$pkg-*" | head -n 1)
  if [ -z "$dir" ]; then
    (cd "$deps/src" && apt-get source -qq "$pkg" >/dev/null 2>&1) || {
      echo "apt-get source $pkg failed: run scripts/install-windows-deps.sh first" >&2
      exit 1
    }
    dir=$(find "$deps/src" -maxdepth 1 -mindepth 1 -type d -name "$pkg-*" | head -n 1)
  fi
  echo "$dir"
}

if [ ! -f "$prefix/lib/libsnappy.a" ]; then
  src=$(debian_source snappy)
  echo "Building snappy for Windows from $(basename "$src")" >&2
  # Debian's package adds a second static target with the same output file, which Ninja
  # refuses; Make builds it, one job at a time, since two parallel jobs would race on that one
  # archive (a small library: this takes seconds).
  cmake -S "$src" -B "$deps/build/snappy" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DSNAPPY_BUILD_TESTS=OFF -DSNAPPY_BUILD_BENCHMARKS=OFF -Wno-dev >/dev/null
  cmake --build "$deps/build/snappy" -j 1 >/dev/null
  cmake --install "$deps/build/snappy" >/dev/null
fi

if [ $tests -eq 1 ]; then
  if [ ! -f "$prefix/lib/libgtest.a" ]; then
    echo "Building googletest for Windows from /usr/src/googletest" >&2
    cmake -S /usr/src/googletest -B "$deps/build/googletest" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF >/dev/null
    cmake --build "$deps/build/googletest" -j "$jobs" >/dev/null
    cmake --install "$deps/build/googletest" >/dev/null
  fi
  out=$top/build/windows-test
  cmake -S "$top" -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS="$flags" \
    -DLEVELDB_BUILD_TESTS=ON -DLEVELDB_BUILD_BENCH=OFF \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$(command -v wine64 || echo /usr/lib/wine/wine64)" \
    -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST \
    -DGTest_DIR="$prefix/lib/cmake/GTest" \
    -DSNAPPY_LIBRARY="$prefix/lib/libsnappy.a" -DSNAPPY_INCLUDE_DIR="$prefix/include" >/dev/null
  cmake --build "$out" -j "$jobs" --target storage_test journal_test table_test version_test \
    db_test write_test read_test compaction_test repair_test leveldb
  exit 0
fi

out=$top/build/windows
cmake -S "$top" -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DLEVELDB_BUILD_TESTS=OFF -DLEVELDB_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$flags" \
  -DSNAPPY_LIBRARY="$prefix/lib/libsnappy.a" -DSNAPPY_INCLUDE_DIR="$prefix/include" >/dev/null
cmake --build "$out" -j "$jobs" --target leveldb leveldb-dump

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$out/CMakeCache.txt")
zipfile=$out/leveldb-$version-win64.zip
stage=$out/package/leveldb-$version-win64
rm -rf "$out/package" "$zipfile"
mkdir -p "$stage"
cp "$out/leveldb.exe" "$out/tools/leveldb-dump.exe" "$top/README.md" "$stage/"
(cd "$out/package" && zip -q -r "$zipfile" "leveldb-$version-win64")
echo "$zipfile"
