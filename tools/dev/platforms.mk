# Builds for other platforms than this machine's, and the probes that choose
# between them.
#
# `make configure-test`: the package's configure run once for every branch
# its probes can take here (GNU ld; linkers that refuse the version script,
# simulated by compiler-driver wrappers; a compiler that refuses
# -ffp-contract=off; configure.win's --windows mode with mingw-w64, and the
# two DLLs built from its Makevars.win by a model of R's Windows make
# rules), see tools/dev/configure-test.sh.
#
# `make windows-test`: the library cross-built for 64-bit Windows with
# mingw-w64 as quorvel.dll, linked against the recording test host built as
# R.dll (the stand-in for R's DLL, which supplies intpr_ and rchkusr_), and
# GoogleTest built for the target from Debian's sources.  Checks that the
# export table holds exactly the names of tools/quorvel.map and that the two
# host routines are imported from R.dll, then runs the whole native suite
# under wine: the known-answer tables (model, random, linear algebra), the
# FMA probe, the memory gate and the Windows exports tests.  A second leg
# builds the same with FMA instructions available (-mfma; -ffp-contract=off
# stays in force) and runs the suite again, so that the probe and the known
# answers show that mingw-w64's compiler fuses nothing.  The wine prefix
# lives in a temporary directory, removed at the end.
WIN_BUILD ?= build/windows
WIN_GTEST ?= /usr/src/googletest
WIN_OBJDUMP ?= x86_64-w64-mingw32-objdump

.PHONY: windows-test configure-test

configure-test:
	JOBS=$(JOBS) bash tools/dev/configure-test.sh

windows-test:
	@set -e; prefix=$$(mktemp -d); \
	trap 'QUORVEL_WINEPREFIX="$$prefix" sh tools/dev/wine-run.sh --wait || true; rm -rf "$$prefix"' EXIT; \
	export QUORVEL_WINEPREFIX="$$prefix"; \
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/tools/dev/mingw-toolchain.cmake \
	  -DQUORVEL_GTEST_SOURCE=$(WIN_GTEST) $(CMAKE_FLAGS) >/dev/null; \
	cmake --build $(WIN_BUILD) -j $(JOBS); \
	sh tools/exports.sh names tools/quorvel.map | sort > $(WIN_BUILD)/exports.want; \
	$(WIN_OBJDUMP) -p $(WIN_BUILD)/quorvel.dll \
	  | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$$/s/^[[:space:]]*\[ *[0-9]*\] //p' \
	  | sort > $(WIN_BUILD)/exports.got; \
	if cmp -s $(WIN_BUILD)/exports.want $(WIN_BUILD)/exports.got; then \
	  echo "windows: export table of quorvel.dll: $$(wc -l < $(WIN_BUILD)/exports.got) names, exactly tools/quorvel.map's"; \
	else \
	  echo "windows: export table of quorvel.dll differs from tools/quorvel.map (< wanted, > found):"; \
	  diff $(WIN_BUILD)/exports.want $(WIN_BUILD)/exports.got || true; exit 1; \
	fi; \
	imports=$$($(WIN_OBJDUMP) -p $(WIN_BUILD)/quorvel.dll \
	  | awk '/DLL Name:/ { dll = $$3 } /^[[:space:]]*$$/ { dll = "" } dll == "R.dll" && NF == 3 && $$3 ~ /_$$/ { print $$3 }' | sort | tr '\n' ' ' | sed 's/ $$//'); \
	if [ "$$imports" = "intpr_ rchkusr_" ]; then \
	  echo "windows: quorvel.dll imports from R.dll: $$imports"; \
	else \
	  echo "windows: quorvel.dll imports from R.dll '$$imports', not intpr_ and rchkusr_"; exit 1; \
	fi; \
	ctest --test-dir $(WIN_BUILD) --output-on-failure -j $(JOBS); \
	echo "windows: native suite under wine: passed"; \
	cmake -S . -B $(WIN_BUILD)-fma -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/tools/dev/mingw-toolchain.cmake \
	  -DQUORVEL_GTEST_SOURCE=$(WIN_GTEST) -DQUORVEL_EXTRA_FLAGS=-mfma $(CMAKE_FLAGS) >/dev/null; \
	cmake --build $(WIN_BUILD)-fma -j $(JOBS); \
	ctest --test-dir $(WIN_BUILD)-fma --output-on-failure -j $(JOBS); \
	echo "windows: native suite under wine, built with -mfma: passed"
