# The two commands a newcomer needs: `make run` and `make test`. Each one
# installs what is missing, configures and builds before it runs: `make run`
# only what the demo needs, `make test` everything (tests, fuzzers and
# benchmarks included).

BUILD_DIR   ?= build
WINDOWS_DIR ?= build-windows
JOBS        ?= 2
CMAKE_FLAGS ?=
ARGS        ?=
# Length of each fuzzer's run under `make fuzz`, in seconds.
FUZZ_SECONDS ?= 600

.PHONY: all deps configure build run test test-linux test-asan test-tsan bench fuzz clean help \
        windows-deps windows test-windows

all: build

help:
	@echo "make run       build what the demo needs and run quillon-setup in the demo component"
	@echo "               on the simulator (ARGS=... passes switches to quillon-setup, e.g. ARGS=/d)"
	@echo "make test      build everything and run the whole test suite (Linux, then the Windows build under Wine)"
	@echo "make windows   cross-build Quillon64.dll, quillon-setup.exe, quillon-pack.exe, vexrest.exe and"
	@echo "               the unit tests for Windows into $(WINDOWS_DIR)/bin (mingw-w64)"
	@echo "make test-windows  the Windows build's tests: export table, imports, unit tests and the"
	@echo "               host against the simulator over loopback TCP, under Wine"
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

test: test-linux test-windows

test-linux: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# ---- The Windows build -------------------------------------------------------
# The toolchain and Wine (scripts/install-deps.sh windows), then mbed TLS and
# GoogleTest built for the target (scripts/build-windows-deps.sh), then the
# cross-build with CMake's toolchain file.
WINDOWS_DEPS ?= $(abspath $(WINDOWS_DIR))/deps

windows-deps:
	@bash scripts/install-deps.sh windows
	@bash scripts/build-windows-deps.sh $(WINDOWS_DEPS)

$(WINDOWS_DIR)/build.ninja: | windows-deps
	cmake -S . -B $(WINDOWS_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/mingw-w64-x86_64.cmake) \
	  -DQUILLON_WINDOWS_DEPS=$(WINDOWS_DEPS)/prefix \
	  -DQUILLON_LINUX_BIN=$(abspath $(BUILD_DIR))/bin

windows: windows-deps $(WINDOWS_DIR)/build.ninja
	cmake --build $(WINDOWS_DIR) -j $(JOBS)

# The end-to-end tests of the Windows host need the Linux simulator and the
# demo packages, so the Linux build comes first.
test-windows: build windows
	@bash scripts/wine-prefix.sh $(abspath $(WINDOWS_DIR))/wine
	cd $(WINDOWS_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900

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
	rm -rf build build-asan build-tsan build-windows
