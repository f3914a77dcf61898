#!/usr/bin/env bash
# Builds the R package tarball, installs it into a temporary library and
# runs the testthat tests against the installed package.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
R CMD build --no-build-vignettes --no-manual "$root" >build.log 2>&1 || { cat build.log; exit 1; }
tarball=$(ls quorvel_*.tar.gz)
mkdir lib
R CMD INSTALL --library=lib "$tarball" >install.log 2>&1 || { cat install.log; exit 1; }
QUORVEL_TEST_LIB="$work/lib" QUORVEL_SOURCE_ROOT="$root" Rscript -e '
  lib <- Sys.getenv("QUORVEL_TEST_LIB")
  .libPaths(c(lib, .libPaths()))
  library(testthat)
  res <- testthat::test_dir(file.path(Sys.getenv("QUORVEL_SOURCE_ROOT"), "tests", "testthat"),
                            package = "quorvel", load_package = "installed",
                            reporter = CheckReporter$new(),
                            stop_on_failure = FALSE)
  df <- as.data.frame(res)
  cat(sprintf("R tests: %d passed, %d failed, %d skipped, %d errors\n",
              sum(df$passed), sum(df$failed), sum(df$skipped), sum(df$error)))
  if (any(df$failed > 0) || any(df$error)) quit(status = 1)
'
