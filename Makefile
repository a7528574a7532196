# What people type. Each target installs missing build dependencies first.
#   make demo    build the tool and run it on the sample in examples/
#   make test    build and run every test (release build)
#   make asan    the tests under AddressSanitizer and UndefinedBehaviorSanitizer
#   make tsan    the tests under ThreadSanitizer
#   make tsa     clang's thread-safety analysis of the engine and the tools (-Werror)
#   make bench   build and run the benchmarks
#   make bench-peers  the tool side by side with LMDB and SQLite (PEERS_SIZES="1000000 10000000")
#   make fuzz    build the libFuzzer targets and run each briefly (FUZZ_SECONDS=N)
#   make install install the release build under PREFIX (default /usr/local; DESTDIR honoured)
#   make deb     build a Debian package of the release build (build/release/package/)
#   make windows cross-build leveldb.exe and leveldb-dump.exe, zipped in build/windows
#   make windows-test  the engine and command-line tests of the Windows build, under Wine
#
# WERROR=ON makes every compiler warning an error (the CMake option LEVELDB_WERROR); the CI
# script sets it. It is passed at every configure, so a tree configured with it is switched
# back by a later make without it.
JOBS ?= $(shell nproc)
WERROR ?= OFF
FUZZ_SECONDS ?= 30
PEERS_SIZES ?= 1000000 10000000
PREFIX ?= /usr/local

.PHONY: deps demo build test asan tsan tsa bench bench-peers fuzz install deb windows windows-test clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake --preset release -DLEVELDB_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset release -j $(JOBS)

demo: build
	@bash scripts/demo.sh build/release/leveldb

test: build
	@cd build/release && ctest --output-on-failure -j $(JOBS) --timeout 600

asan: deps
	@cmake --preset asan -DLEVELDB_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@cd build/asan && ctest --output-on-failure -j $(JOBS) --timeout 900

tsan: deps
	@cmake --preset tsan -DLEVELDB_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS) --timeout 900

# The tests and benchmarks are built too, so that clang compiles the whole tree without warnings;
# the tests are not run here (the other targets run them).
tsa: deps
	@cmake --preset tsa >/dev/null
	@cmake --build --preset tsa -j $(JOBS)

bench: build
	@bash scripts/bench.sh build/release

# Not part of CI: installs the peers' libraries itself and takes a long while at 10M records.
bench-peers: build
	@bash bench/peers.sh build/release $(PEERS_SIZES)

fuzz: deps
	@cmake --preset fuzz -DLEVELDB_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@bash scripts/fuzz.sh build/fuzz $(FUZZ_SECONDS)

# The programs stripped, their man pages and the bash completion (cmake/install.cmake). A
# release tree that is configured already is only brought up to date, without the configure
# step of `build`, so that `sudo make install` after `make build` leaves no file in the build
# tree owned by root.
install:
	@if [ -f build/release/build.ninja ]; then cmake --build build/release -j $(JOBS); \
	else $(MAKE) --no-print-directory build; fi
	@DESTDIR="$(DESTDIR)" cmake --install build/release --prefix "$(PREFIX)"

deb: build
	@cpack --config build/release/CPackConfig.cmake -B build/release/package

windows:
	@bash scripts/install-windows-deps.sh
	@bash scripts/build-windows.sh $(JOBS)

windows-test: build
	@bash scripts/install-windows-deps.sh --test
	@bash scripts/build-windows.sh --tests $(JOBS)
	@bash scripts/test-windows.sh $(JOBS)

clean:
	rm -rf build
