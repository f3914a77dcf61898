# alternate.R - the library's three likelihoods through .Fortran from two
# builds of quorvel.so loaded into one R session, called alternately on the
# same data (form A, B, C; n = 500, p = 3; m = 4, 8, 10 unless given).
#
# Usage: Rscript bench/compare/alternate.R BASE.so NEW.so [rounds] [m,m,...]
#
# Each shared object is loaded from a copy under its own name, so that R
# keeps both; the routines are called through their native symbol objects,
# every argument converted at the call as an R user writes it (argument
# copies included, as in bench/R/bench.R).  The two results are checked
# for identical bits first.  Each round times a fixed number of calls of
# each build with bench::mark (median per call), BASE first on odd rounds
# and NEW first on even ones; reported are the medians over the rounds of
# the per-call times and of the per-round ratio NEW / BASE, with the
# quartiles of that ratio.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2) stop("usage: alternate.R BASE.so NEW.so [rounds] [m,m,...]")
rounds <- if (length(args) >= 3) as.integer(args[[3]]) else 15L
ms <- if (length(args) >= 4) as.integer(strsplit(args[[4]], ",")[[1]]) else c(4L, 8L, 10L)

suppressPackageStartupMessages(library(bench))

load_copy <- function(path, label) {
  copy <- file.path(tempdir(), paste0("quorvel_", label, .Platform$dynlib.ext))
  if (!file.copy(path, copy, overwrite = TRUE)) stop("cannot copy ", path)
  dyn.load(copy, local = TRUE, now = TRUE)
}
builds <- list(base = load_copy(args[[1]], "base"), new = load_copy(args[[2]], "new"))

make_data <- function(form, m, n = 500, p = 3, seed = 1) {
  set.seed(seed + 100 * m)
  x <- cbind(1, matrix(rnorm(n * (p - 1)), n, p - 1))
  y <- matrix(rbinom(n * m, 1, 0.5), n, m)
  nint <- m * (m - 1) / 2
  k <- switch(form, A = p, B = p * m, C = m + p - 1) + nint
  beta <- c(0.3 * rnorm(k - nint), 0.2 * rnorm(nint))
  list(m = m, x = x, y = y, beta = beta)
}

negll <- function(symbol, d) {
  m <- d$m
  .Fortran(symbol, nvar = as.integer(m), nobs = as.integer(nrow(d$y)),
           ncov = as.integer(ncol(d$x)), nint = as.integer(m * (m - 1) / 2),
           y = as.integer(d$y), x = as.double(d$x), beta = as.double(d$beta),
           patterns = integer(2^m * m), negll = double(1))$negll
}

cat(sprintf("%-14s %12s %12s %9s %17s\n", "routine", "base (us)", "new (us)", "new/base",
            "ratio quartiles"))
for (form in c("A", "B", "C")) {
  name <- paste0("clog", tolower(form))
  symbols <- lapply(builds, function(dll) getNativeSymbolInfo(name, dll))
  for (m in ms) {
    d <- make_data(form, m)
    if (!identical(negll(symbols$base, d), negll(symbols$new, d)))
      stop(name, " at m = ", m, ": the builds' results differ")
    calls <- max(5L, as.integer(20000 / 2^m))
    time_of <- function(which) {
      b <- bench::mark(negll(symbols[[which]], d), iterations = calls, check = FALSE,
                       memory = FALSE, time_unit = "s")
      as.numeric(b$median)
    }
    t <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, c("base", "new")))
    for (r in seq_len(rounds)) {
      for (which in if (r %% 2 == 1) c("base", "new") else c("new", "base"))
        t[r, which] <- time_of(which)
    }
    ratio <- t[, "new"] / t[, "base"]
    q <- stats::quantile(ratio, c(0.25, 0.75), names = FALSE)
    cat(sprintf("%-14s %12.1f %12.1f %9.3f    %.3f .. %.3f\n", sprintf("%s_/m=%d", name, m),
                1e6 * median(t[, "base"]), 1e6 * median(t[, "new"]), median(ratio), q[1], q[2]))
  }
}
