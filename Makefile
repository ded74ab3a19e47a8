# Entry points for people and CI. Every target installs missing Debian packages first.
#   make run    build the two programs, then run the gateway with the demo configuration, the
#               development API server and the demo page (scripts/run-demo; Ctrl-C stops them)
#   make install  build the two programs and install them with the systemd unit, the operations
#               guide and example files under PREFIX (default /usr/local; DESTDIR is honoured)
#   make deb    build the two programs and make the Debian package build/kelpwave-gateway_*.deb
#   make test   release build + tests, then a debug build with AddressSanitizer/UBSan + tests,
#               then the tests that run threads under ThreadSanitizer, then the fuzzers (make fuzz)
#   make bench  the benchmark figures
#   make fleet  three gateways behind nginx sharing their limits in Redis: bench/fleet's checks and figures
#   make fuzz   every fuzzer for FUZZ_SECONDS each (default 60), clang with ASan and UBSan
#   make check-threads  the libraries compiled by clang with its lock analysis (-Wthread-safety)
#               as errors: state declared GUARDED_BY is only touched under its lock
#   make check-names  the naming rule of .clang-tidy over every source file (after check-threads,
#               whose build it reads): data members that are not public end in an underscore
JOBS ?= $(shell nproc)
CTEST_FLAGS ?= --output-on-failure --timeout 300 -j$(JOBS)
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local

.PHONY: deps build programs run install deb test test-release test-sanitize test-tsan check-threads check-names bench fleet fuzz format

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
	ninja -C build

# Only what is shipped: the gateway and the development API server, not the tests.
programs: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
	ninja -C build kelpwave-gateway kelpwave-devapi

# scripts/run-demo builds the two programs it starts.
run: deps
	bash scripts/run-demo

install: programs
	cmake --install build --prefix $(PREFIX)

deb: programs
	cd build && cpack -G DEB

test: check-threads test-release test-sanitize test-tsan fuzz

test-release: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
	ninja -C build
	cd build && ctest $(CTEST_FLAGS)

test-sanitize: deps
	cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELPWAVE_SANITIZE=ON -DKELPWAVE_BENCH=OFF
	ninja -C build-sanitize
	cd build-sanitize && \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest $(CTEST_FLAGS)

# Suppressions, each explained, are in tests/tsan.supp.
test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELPWAVE_TSAN=ON -DKELPWAVE_BENCH=OFF
	ninja -C build-tsan
	cd build-tsan && \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest $(CTEST_FLAGS)

# Unoptimised and without debug information: only the diagnostics are wanted, so it takes little time.
check-threads: deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B build-threads -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety" -DKELPWAVE_BENCH=OFF
	ninja -C build-threads libraries

# Not part of make test: clang-tidy parses every file again, minutes on a small machine.
check-names: check-threads
	bash scripts/check-names build-threads $(JOBS)

bench: deps
	bash bench/run

fleet: deps
	python3 bench/fleet

fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) bash scripts/fuzz

format:
	find src tests bench -name '*.h' -o -name '*.cpp' | xargs clang-format -i
