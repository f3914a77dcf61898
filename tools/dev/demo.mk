# `make demo`: sets up what is missing (tools/dev/setup-debian.sh demo), builds
# the package without its vignettes and installs it into a temporary
# library, then runs the package's demo "wheeze" (demo/wheeze.R): maximum
# likelihood and four MCMC chains for each model form on the wheeze data,
# the comparison table on standard output, progress on standard error, and
# trace and density plots as PNG files in $(DEMO_OUT)/.
DEMO_OUT ?= out

.PHONY: demo
demo:
	bash tools/dev/setup-debian.sh demo
	@set -e; root=$$(pwd); work=$$(mktemp -d); trap 'rm -rf "$$work"' EXIT; \
	mkdir -p "$(DEMO_OUT)"; out=$$(cd "$(DEMO_OUT)" && pwd); \
	cd "$$work"; \
	echo "demo: building and installing quorvel into a temporary library"; \
	R CMD build --no-build-vignettes --no-manual "$$root" > build.log 2>&1 \
	  || { cat build.log; exit 1; }; \
	mkdir lib; \
	R CMD INSTALL --library=lib quorvel_*.tar.gz > install.log 2>&1 \
	  || { cat install.log; exit 1; }; \
	QUORVEL_DEMO_OUT="$$out" R_LIBS="$$work/lib" Rscript -e \
	  'demo("wheeze", package = "quorvel", ask = FALSE, echo = FALSE)'; \
	echo "demo: ran to its end"
