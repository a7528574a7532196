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
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30
PEERS_SIZES ?= 1000000 10000000
PREFIX ?= /usr/local

.PHONY: deps demo build test asan tsan tsa bench bench-peers fuzz install deb clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

demo: build
	@bash scripts/demo.sh build/release/leveldb

test: build
	@cd build/release && ctest --output-on-failure -j $(JOBS) --timeout 600

asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@cd build/asan && ctest --output-on-failure -j $(JOBS) --timeout 900

tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS) --timeout 900

# Builds without tests: clang 14 cannot build a few of them (structured bindings captured in
# lambdas), and the analysis is about the engine's locks, not the tests'.
tsa: deps
	@cmake --preset tsa >/dev/null
	@cmake --build --preset tsa -j $(JOBS)

bench: build
	@bash scripts/bench.sh build/release

# Not part of CI: installs the peers' libraries itself and takes a long while at 10M records.
bench-peers: build
	@bash bench/peers.sh build/release $(PEERS_SIZES)

fuzz: deps
	@cmake --preset fuzz >/dev/null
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

clean:
	rm -rf build
