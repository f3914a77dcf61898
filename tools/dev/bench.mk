# Benchmarks.  `make bench` builds the library in Release, runs the native
# Google Benchmark suite, builds and installs the R package into a private
# library, runs the R comparison (bench::mark) and writes the tables
# (CSV and Markdown) and the plot of time against m to $(BENCH_OUT).
# bench/R/nuts.R then compares the samplers (NUTS, random walk, Stan) in
# effective draws per second, bench/R/fit-scale.R times Newton's fits
# at up to 10^6 rows and weights of 10^8, bench/R/threads.R times fits on
# one thread and on all cores (m = 12..20, n = 10^3..10^6) and loo at
# m = 10, bench/R/missing.R times fits with missing outcomes against
# complete data and runs the full simulation study, and bench/R/pseudo.R
# times the pseudo-likelihood fits (m = 10 .. 200) against nodewise glm and
# glmnet; bench/R/assoc.R times fits whose associations depend on a
# covariate against constant ones.
# BENCH_ARGS passes options to the native runner (e.g.
# --benchmark_filter=ratio); BENCH_QUICK=1 shortens the R side; BENCH_CPU=n
# pins both runs to processor n (taskset), steadier on a shared machine.
BENCH_OUT ?= out/bench
BENCH_BUILD ?= build/bench
BENCH_ARGS ?=
BENCH_QUICK ?=
BENCH_CPU ?=
BENCH_PIN = $(if $(BENCH_CPU),taskset -c $(BENCH_CPU),)

.PHONY: bench bench-native bench-r

bench: bench-native bench-r

bench-native:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON \
	  -DQUORVEL_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	mkdir -p $(BENCH_OUT)
	@echo "bench: load before the native run: $$(cat /proc/loadavg)"
	$(BENCH_PIN) $(BENCH_BUILD)/bench/quorvel_bench --benchmark_out=$(BENCH_OUT)/native.json \
	  --benchmark_out_format=json $(BENCH_ARGS) >$(BENCH_OUT)/native.txt 2>&1 \
	  || { cat $(BENCH_OUT)/native.txt; exit 1; }
	cat $(BENCH_OUT)/native.txt

bench-r:
	rm -rf $(BENCH_BUILD)/r && mkdir -p $(BENCH_BUILD)/r/lib $(BENCH_OUT)
	cd $(BENCH_BUILD)/r && R CMD build --no-build-vignettes --no-manual $(CURDIR) >build.log 2>&1 \
	  || { cat build.log; exit 1; }
	cd $(BENCH_BUILD)/r && R CMD INSTALL --library=lib quorvel_*.tar.gz >install.log 2>&1 \
	  || { cat install.log; exit 1; }
	@echo "bench: load before the R run: $$(cat /proc/loadavg)"
	R_LIBS="$(CURDIR)/$(BENCH_BUILD)/r/lib" $(BENCH_PIN) Rscript bench/R/bench.R $(BENCH_OUT) \
	  $(BENCH_OUT)/native.json $(if $(BENCH_QUICK),quick,)
	R_LIBS="$(CURDIR)/$(BENCH_BUILD)/r/lib" Rscript bench/R/nuts.R $(BENCH_OUT) \
	  $(if $(BENCH_QUICK),quick,)
	R_LIBS="$(CURDIR)/$(BENCH_BUILD)/r/lib" Rscript bench/R/fit-scale.R $(BENCH_OUT) \
	  $(if $(BENCH_QUICK),quick,)
	R_LIBS="$(CURDIR)/$(BENCH_BUILD)/r/lib" Rscript bench/R/threads.R $(BENCH_OUT) \
	  $(if $(BENCH_QUICK),quick,)
	R_LIBS="$(CURDIR)/$(BENCH_BUILD)/r/lib" $(BENCH_PIN) Rscript bench/R/missing.R $(BENCH_OUT) \
	  $(if $(BENCH_QUICK),quick,)
	R_LIBS="$(CURDIR)/$(BENCH_BUILD)/r/lib" $(BENCH_PIN) Rscript bench/R/pseudo.R $(BENCH_OUT) \
	  $(if $(BENCH_QUICK),quick,)
	R_LIBS="$(CURDIR)/$(BENCH_BUILD)/r/lib" $(BENCH_PIN) Rscript bench/R/assoc.R $(BENCH_OUT) \
	  $(if $(BENCH_QUICK),quick,)
