# Reliability targets: sanitizer builds with clang, libFuzzer runs, the R
# tests under valgrind and R's own bounds check, the alternate
# floating-point builds and the aarch64 cross build under qemu.
REL_FUZZ_SHORT_SECONDS ?= 30
REL_FUZZ_LONG_SECONDS ?= 1800
REL_SAN_ENV = ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: reliability-test clang-asan-test fuzz-build fuzz-short fuzz fuzz-corpus valgrind-r bounds-r \
  alt-fp-test aarch64-test

# What `make test` needs from here: the clang sanitizer build and the short
# fuzz runs (the memory gate itself runs inside every native test build).
reliability-test: clang-asan-test fuzz-short

# detect_odr_violation=0: the exports test loads a second copy of the
# library on purpose, which clang's AddressSanitizer reports as an ODR clash
# of the seed block.
clang-asan-test:
	cmake -S . -B build/rel-clang-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
	  -DQUORVEL_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build/rel-clang-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:detect_odr_violation=0 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir build/rel-clang-asan --output-on-failure -j $(JOBS)

fuzz-build:
	cmake -S . -B build/rel-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DQUORVEL_FUZZ=ON -DQUORVEL_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build/rel-fuzz -j $(JOBS)

# Each harness REL_FUZZ_SHORT_SECONDS, all seven at once: bounded, for CI.
fuzz-short: fuzz-build
	bash fuzz/run.sh build/rel-fuzz $(REL_FUZZ_SHORT_SECONDS) build/rel-fuzz/short

# The long local campaign; its figures go into the closing note.
fuzz: fuzz-build
	bash fuzz/run.sh build/rel-fuzz $(REL_FUZZ_LONG_SECONDS) build/rel-fuzz/long

# Folds the long campaign's corpora into the committed seeds, keeping only
# inputs that add coverage (libFuzzer's -merge=1).
fuzz-corpus:
	for h in likelihood logpost sampler linalg random hpd engine nuts; do \
	  build/rel-fuzz/fuzz/fuzz_$$h -merge=1 fuzz/corpus/$$h build/rel-fuzz/long/$$h/corpus \
	    >build/rel-fuzz/long/$$h/merge.log 2>&1 || exit 1; \
	done; du -sh fuzz/corpus

# The R tests with R itself under valgrind's memcheck; zero errors wanted.
# The script ends in an unconditional quit(): forked workers of the parallel
# tests share R's offset in the script file, and R must not read on.
valgrind-r:
	@set -e; work=$$(mktemp -d); trap 'rm -rf "$$work"' EXIT; \
	root=$(CURDIR); \
	( cd "$$work" && R CMD build --no-build-vignettes --no-manual "$$root" >build.log 2>&1 \
	  && mkdir lib && R CMD INSTALL --library=lib quorvel_*.tar.gz >install.log 2>&1 ) \
	  || { cat "$$work"/*.log; exit 1; }; \
	printf '%s\n' '.libPaths(c(Sys.getenv("QUORVEL_TEST_LIB"), .libPaths()))' \
	  'res <- testthat::test_dir(file.path(Sys.getenv("QUORVEL_SOURCE_ROOT"), "tests", "testthat"),' \
	  '  package = "quorvel", load_package = "installed", stop_on_failure = FALSE,' \
	  '  reporter = testthat::SummaryReporter$$new(show_praise = FALSE))' \
	  'df <- as.data.frame(res)' \
	  'cat(sprintf("R tests under valgrind: %d passed, %d failed\n", sum(df$$passed), sum(df$$failed) + sum(df$$error)))' \
	  'quit(save = "no", status = as.integer(any(df$$failed > 0) || any(df$$error)))' \
	  > "$$work/run.R"; \
	rc=0; QUORVEL_TEST_LIB="$$work/lib" QUORVEL_SOURCE_ROOT="$$root" QUORVEL_UNDER_VALGRIND=yes \
	  R -d "valgrind --tool=memcheck --track-origins=yes --log-file=$$work/vg.%p.log" \
	  --vanilla --quiet -f "$$work/run.R" || rc=$$?; \
	errors=$$(awk '/ERROR SUMMARY/ {s += $$4} END {print s + 0}' "$$work"/vg.*.log); \
	echo "valgrind: $$errors errors in $$(ls "$$work"/vg.*.log | wc -l) R process(es)"; \
	if [ "$$errors" != 0 ]; then grep -h -B2 -A30 'Invalid\|uninitialised\|Mismatched' "$$work"/vg.*.log | head -200; exit 1; fi; \
	exit $$rc

# The R tests with R's guard bytes around every .Fortran argument.
bounds-r:
	R_C_BOUNDS_CHECK=yes bash tools/dev/test-r.sh

# The native suite (known answers included) built with x87 arithmetic and
# with FMA instructions available; -ffp-contract=off stays in force.  With
# x87 arithmetic every Double intermediate is carried in 80 bits and rounded
# to Double only when stored, which the contract allows ("results may then
# differ only in rare last-bit cases"): the tests that pin a Double result
# to the last bit of strict Double arithmetic (and the probe that detects
# contraction, which extended precision mimics) are left out of that leg.
# Every rounding point to Real is still met: all Real known answers hold.
# HpdSort.RadixSortOfLongSamplesEqualsStdSort is left out for its own
# arithmetic: its generator tests a product for zero in 80 bits and stores
# it as a Double that underflows to -0, so its sample holds both zeros.
REL_X87_DOUBLE_BIT_TESTS = HpdSort\.RadixSortOfLongSamplesEqualsStdSort|BitIdentity|Cholesky\.FusedMultiplyAddProbe|Cholesky\.TableOfExactCases|LuDecompose\.TableOfExactCases|Density\.FollowsTheStatedOrderOfOperations|MvNormal\.MvncholIsMuPlusUTransposeZ
alt-fp-test:
	cmake -S . -B build/rel-x87 -DQUORVEL_EXTRA_FLAGS=-mfpmath=387 $(CMAKE_FLAGS) >/dev/null
	cmake --build build/rel-x87 -j $(JOBS)
	ctest --test-dir build/rel-x87 --output-on-failure -j $(JOBS) -E '$(REL_X87_DOUBLE_BIT_TESTS)'
	cmake -S . -B build/rel-fma -DQUORVEL_EXTRA_FLAGS=-mfma $(CMAKE_FLAGS) >/dev/null
	cmake --build build/rel-fma -j $(JOBS)
	ctest --test-dir build/rel-fma --output-on-failure -j $(JOBS)

# The native suite cross-compiled for aarch64 and run under qemu-aarch64;
# GoogleTest is built for the target from Debian's googletest sources.
REL_A64_GTEST = $(CURDIR)/build/rel-aarch64-gtest
aarch64-test:
	cmake -S /usr/src/googletest -B $(REL_A64_GTEST) -DBUILD_GMOCK=OFF \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/tools/dev/aarch64-toolchain.cmake \
	  -DCMAKE_INSTALL_PREFIX=$(REL_A64_GTEST)/install >/dev/null
	cmake --build $(REL_A64_GTEST) -j $(JOBS) --target install >/dev/null
	cmake -S . -B build/rel-aarch64 -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/tools/dev/aarch64-toolchain.cmake \
	  -DGTest_DIR=$(REL_A64_GTEST)/install/lib/cmake/GTest $(CMAKE_FLAGS) >/dev/null
	cmake --build build/rel-aarch64 -j $(JOBS)
	ctest --test-dir build/rel-aarch64 --output-on-failure -j $(JOBS)
