# Front door: set up, build, run, test, benchmark.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup configure build run test bench sanitize clean

all: build

setup:
	@scripts/setup-deps

$(BUILD)/build.ninja: CMakeLists.txt | setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: setup $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only what the demo needs: the executable, the libraries it links and the
# demo model; tests, fuzz-seed replays and the Python module wait for `make test`.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target sabrel demo_model
	@scripts/run-demo $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: setup
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSABREL_BUILD_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)-bench -j $(JOBS)
	@for b in $(BUILD)-bench/bench/bench_*; do [ -x "$$b" ] || continue; "$$b" || exit 1; done

# The whole suite built with AddressSanitizer and UBSan, leak checking on, in
# a tree of its own. Any report fails the test that made it. The Python
# module's tests get the sanitizer runtime preloaded into the interpreter;
# tests/sanitize/lsan.supp names the leaks of code that is not ours.
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitize/lsan.supp:print_suppressions=0

sanitize: setup
	cmake -S . -B $(BUILD)-sanitize -G Ninja -DSABREL_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)-sanitize -j $(JOBS)
	cd $(BUILD)-sanitize && $(SANITIZE_ENV) ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-sanitize
