# Developer entry points.  `make test` sets up what is missing and runs every
# test; `make demo` sets up and runs the demo.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: setup native native-test asan-test tsan-test r-test test demo clean

setup:
	bash tools/dev/setup-debian.sh test

# The release build compiles the benchmarks too, so that they keep building.
native:
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build/release -j $(JOBS)

native-test: native
	ctest --test-dir build/release --output-on-failure -j $(JOBS)

asan-test:
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir build/asan --output-on-failure -j $(JOBS)

# The threaded engine under ThreadSanitizer: clang with LLVM's OpenMP, whose
# barriers and tasks TSan sees through the archer tool (libomp-14-dev).
TSAN_OMP_TOOL ?= /usr/lib/llvm-14/lib/libarcher.so
tsan-test:
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
	  -DQUORVEL_TSAN=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build/tsan -j $(JOBS) --target quorvel_ext_tests
	OMP_TOOL_LIBRARIES=$(TSAN_OMP_TOOL) \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tools/dev/tsan.supp \
	  build/tsan/quorvel_ext_tests

r-test:
	bash tools/dev/test-r.sh

# Every test: native (gcc), gcc and clang sanitizer builds, the x87/FMA and
# aarch64 (qemu) builds, the Windows build (wine), configure's probes, short
# fuzz runs, the R tests, and R CMD check --as-cran on the package tarball.
test: setup
	bash tools/dev/test-all.sh

clean:
	rm -rf build

# Further targets (bench, fuzz, demo, check, ...) live in their own fragments.
-include tools/dev/*.mk
