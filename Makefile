# Two entry points; each does all set-up itself on a fresh Debian 12 machine.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test test-tsan test-asan fuzz-long bench setup configure build dev-build install deb deb-armhf test-armhf test-armhf-http test-board

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# A "dev" build run as root from the repository root: ./tarnvel.json, templates read from disk.
run: setup
	cmake -S . -B build-dev -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNVEL_MODE=dev
	cmake --build build-dev -j $(JOBS) --target tarnvel
	sudo_cmd=""; [ "$$(id -u)" -eq 0 ] || sudo_cmd="sudo"; $$sudo_cmd ./build-dev/tarnvel

# The fuzzers run last, on their own, so that they never share the machine
# with the tests that watch deadlines.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE fuzz && ctest --output-on-failure -j $(JOBS) -L fuzz

# The unit and HTTP tests built with ThreadSanitizer (the console they start
# too), in $(TSAN_BUILD): data races in the configuration's updates, the
# template cache, sessions, the login throttle and the server fail the run.
# Reports, the console's included, are kept in $(TSAN_BUILD)/tsan/.
TSAN_BUILD ?= build-tsan
test-tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNVEL_STATIC_LIBS=OFF \
	  -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
	  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target unit_tests http_tests
	bash tests/support/tsan_run.sh $(TSAN_BUILD) $(JOBS)

# The unit and HTTP tests built with AddressSanitizer and UndefinedBehavior-
# Sanitizer (the console they start too), in $(ASAN_BUILD): a report in a test,
# a leak at its exit, or a report that stops the console fails the run. Left out: the deepest template
# nesting on a 256 KiB thread stack, as under ThreadSanitizer (instrumented
# frames are several times larger, so the stack ends before the nesting limit).
ASAN_BUILD ?= build-asan
test-asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNVEL_STATIC_LIBS=OFF \
	  -DCMAKE_C_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined" \
	  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target unit_tests http_tests tarnvel-test bcrypt_hash
	cd $(ASAN_BUILD) && UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ASAN_OPTIONS=detect_leaks=1 \
	  ctest --output-on-failure -j $(JOBS) -L '^(unit|http)$$' \
	  -E '^TemplateErrors\.DeepNestingFitsASmallThreadStack$$'

# Every fuzz target for 10 million executions (FUZZ_RUNS), or FUZZ_SECONDS
# each when that is set, from the seeds in tests/fuzz/corpus/ (outside CI).
FUZZ_RUNS ?= 10000000
fuzz-long: build
	bash tests/fuzz/fuzz.sh long . $(BUILD)/fuzz $(FUZZ_RUNS)

# The benchmarks, built in $(BENCH_BUILD) as Release (not by `make build` or
# `make test`); then the console at 50 to 10,000 peers (bench/scale_bench.cpp,
# as root), whose table it prints.
BENCH_BUILD ?= build-release
bench: setup
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target benchmarks
	$(BENCH_BUILD)/bench/scale_bench

# A system install of the "prod" build: /usr/sbin/tarnvel (configuration
# /etc/tarnvel.json), the systemd unit and the manual page.
install: build
	cmake --install $(BUILD) --prefix /usr --strip

# Debian packages in dist/: amd64 from $(BUILD), armhf from a cross build.
deb: build
	bash packaging/build-deb.sh $(BUILD) amd64 dist

ARMHF_BUILD ?= build-armhf
deb-armhf: setup
	cmake -S . -B $(ARMHF_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=packaging/armhf-toolchain.cmake
	cmake --build $(ARMHF_BUILD) -j $(JOBS) --target tarnvel
	bash packaging/build-deb.sh $(ARMHF_BUILD) armhf dist

# The armhf build and its unit and HTTP tests under qemu-user.
test-armhf: setup
	bash tests/armhf/run.sh $(ARMHF_BUILD)

# The armhf console and its HTTP tests only (what CI runs).
test-armhf-http: setup
	bash tests/armhf/run.sh $(ARMHF_BUILD) --http

# The armhf package on an emulated ARMv7 Debian board (qemu-system-arm): install,
# the journey from the host, faults, removal. The board image is cached in
# $(BOARD_CACHE), outside the tree; artefacts go to build-board/.
BOARD_CACHE ?= /var/cache/tarnvel-board
test-board: deb-armhf
	TARNVEL_BOARD_CACHE=$(BOARD_CACHE) bash tests/board/run.sh dist/tarnvel_$$(sed -n 's/^set(TARNVEL_VERSION "\([^"]*\)".*/\1/p' CMakeLists.txt)_armhf.deb
