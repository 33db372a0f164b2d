# The two commands a newcomer needs: `make run` and `make test`. Each one
# installs what is missing, configures and builds before it runs: `make run`
# only what the demo needs, `make test` everything (tests, fuzzers and
# benchmarks included).

BUILD_DIR   ?= build
JOBS        ?= 2
CMAKE_FLAGS ?=
ARGS        ?=
# Length of each fuzzer's run under `make fuzz`, in seconds.
FUZZ_SECONDS ?= 600

.PHONY: all deps configure build run test test-asan test-tsan bench fuzz clean help

all: build

help:
	@echo "make run       build what the demo needs and run quillon-setup in the demo component"
	@echo "               on the simulator (ARGS=... passes switches to quillon-setup, e.g. ARGS=/d)"
	@echo "make test      build everything and run the whole test suite"
	@echo "make test-asan the suite under the address and undefined-behaviour sanitizers"
	@echo "make test-tsan the channel stress tests under the thread sanitizer"
	@echo "make fuzz      run every fuzzer for FUZZ_SECONDS seconds (default 600), JOBS at a time"
	@echo "make bench     build and run the benchmarks"
	@echo "make build     build everything without running anything"
	@echo "make deps      install the Debian packages that are missing (scripts/install-deps.sh)"
	@echo "make clean     remove the build folders"

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target demo
	@bash scripts/run-demo.sh $(BUILD_DIR) $(ARGS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-asan:
	$(MAKE) test BUILD_DIR=build-asan CMAKE_FLAGS="-DQUILLON_SANITIZE=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++"

# Each fuzzer prints one line (runs, wall time, exit); the lines are repeated
# together at the end. Findings go to $(BUILD_DIR)/fuzz/NAME/artifacts/.
fuzz: build
	cd $(BUILD_DIR) && QUILLON_FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --output-on-failure -L fuzz -j $(JOBS) \
	  --timeout $$(( $(FUZZ_SECONDS) + 600 )); status=$$?; cat fuzz/*/summary.txt; exit $$status

test-tsan:
	$(MAKE) build BUILD_DIR=build-tsan CMAKE_FLAGS="-DQUILLON_TSAN=ON"
	cd build-tsan && ctest --output-on-failure -L stress --timeout 900

bench: build
	@bash scripts/run-bench.sh $(BUILD_DIR)

clean:
	rm -rf build build-asan build-tsan
