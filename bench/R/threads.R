# threads.R - the engine on one thread and on all cores, in one run:
#   fit_m      qv_fit, form B, n = 2000 distinct rows, p = 3, m = 12..20:
#              the median of 3 runs, 5 at m = 16 (runs of 1 thread and of
#              all cores alternate, each after a garbage collection), and
#              the speed-up of each pair of runs;
#   fit_n      qv_fit, form B, m = 6, p = 3, n = 10^3..10^6 rows (all
#              distinct), from matrices and from a formula on a data frame
#              of the same data: the median of 3 runs (runs of 1 thread and
#              of all cores alternate, each after a garbage collection), and
#              the peak resident memory (VmHWM) of a fresh R process that
#              fits n = 10^6 on all cores, by each interface;
#   busy       the m = 16 fit of fit_m while another process keeps one core
#              busy, on 1 thread, all cores and all cores but one (unix);
#   loo        loo::loo of 4 chains x 1000 draws at m = 10 (n = 537, form
#              B): qv_log_lik from the engine against the pointwise
#              log-likelihood of the earlier R code (a pattern-score matrix
#              per draw), reproduced here as the "before".
# Writes <out>/threads.csv and <out>/threads.md.
#
# Usage: Rscript bench/R/threads.R <out dir> [quick | full] [tasks]
#   tasks: a comma-separated subset of fit_m,fit_n,memory,busy,loo (all by
#   default),
#   e.g. `Rscript bench/R/threads.R out/bench full fit_n,memory`.
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args) >= 1) args[[1]] else "out/bench"
quick <- length(args) >= 2 && args[[2]] == "quick"
tasks <- c("fit_m", "fit_n", "memory", "busy", "loo")
if (length(args) >= 3) tasks <- strsplit(args[[3]], ",")[[1]]
dir.create(out, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(quorvel))

all_cores <- local({
  old <- options(quorvel.threads = NULL)
  on.exit(options(old))
  qv_threads()
})
rows <- list()
record <- function(task, size, threads, seconds, note = "") {
  rows[[length(rows) + 1L]] <<- data.frame(task = task, size = size, threads = threads,
                                           seconds = seconds, note = note)
  cat(sprintf("%-6s %-22s %3d threads %9.3f s %s\n", task, size, threads, seconds, note))
}
elapsed <- function(expr) system.time(expr)[["elapsed"]]

sim <- function(m, n, seed) {
  set.seed(seed)
  x <- cbind(1, matrix(rnorm(n * 2), n, 2))
  y <- matrix(rbinom(n * m, 1, 0.3), n, m)
  list(y = y, x = x)
}

ms <- if (!"fit_m" %in% tasks) numeric(0) else if (quick) c(12, 14) else c(12, 14, 16, 18, 20)
# `runs` runs of fit() on each of `threads`, the counts alternating, each
# after a garbage collection: the seconds, a row per count
alternating <- function(threads, fit, runs = 3L) {
  times <- matrix(NA_real_, length(threads), runs)
  for (r in seq_len(runs)) {
    for (i in seq_along(threads)) {
      options(quorvel.threads = threads[i])
      invisible(gc())
      times[i, r] <- elapsed(fit())
    }
  }
  times
}
runs <- function(t) paste(sprintf("%.3f", t), collapse = ", ")
threads_all <- unique(c(1L, all_cores))

# m = 16 (the speed-up goal) gets 5 runs.  The one-thread time moves with
# the core the thread lands on (on this shared machine by up to 2x within
# minutes), so beside the medians each all-cores row gives the speed-up of
# every run against the one-thread run just before it, and their median.
for (m in ms) {
  d <- sim(m, 2000, m)
  times <- alternating(threads_all, function() f <<- qv_fit(y = d$y, x = d$x, form = "B"),
                       runs = if (m == 16) 5L else 3L)
  for (i in seq_along(threads_all)) {
    speedup <- if (threads_all[i] == 1L) ""
               else sprintf("; speed-up per run %s, median %.1f",
                            paste(sprintf("%.1f", times[1, ] / times[i, ]), collapse = ", "),
                            stats::median(times[1, ] / times[i, ]))
    record("fit_m", sprintf("m = %d, n = 2000", m), threads_all[i], stats::median(times[i, ]),
           sprintf("%d iterations; runs %s s%s", f$iterations, runs(times[i, ]), speedup))
  }
}

ns <- if (!"fit_n" %in% tasks) numeric(0) else if (quick) c(1e3, 1e4) else c(1e3, 1e4, 1e5, 1e6)
fit_by <- function(iface, d) {
  if (iface == "matrix") return(qv_fit(y = d$y, x = d$x, form = "B"))
  qv_fit(cbind(y1, y2, y3, y4, y5, y6) ~ x1 + x2, data = d$frame, form = "B")
}
for (n in ns) {
  d <- sim(6, n, 7)
  d$frame <- data.frame(d$y, d$x[, 2:3])
  names(d$frame) <- c(paste0("y", 1:6), "x1", "x2")
  for (iface in c("matrix", "formula")) {
    times <- alternating(threads_all, function() fit_by(iface, d))
    for (i in seq_along(threads_all)) {
      record("fit_n", sprintf("m = 6, n = %s", format(n, big.mark = ",", scientific = FALSE)),
             threads_all[i], stats::median(times[i, ]),
             sprintf("%s; runs %s s", iface, runs(times[i, ])))
    }
  }
}
if ("memory" %in% tasks && !quick && file.exists("/proc/self/status")) {
  # Peak resident memory of a fresh process that fits n = 10^6 on all cores.
  for (iface in c("matrix", "formula")) {
    prep <- if (iface == "matrix") ""
            else paste0("d <- data.frame(y, x[, 2:3]); names(d) <- c(paste0('y', 1:6), ",
                        "'x1', 'x2'); rm(x, y); ")
    fit <- if (iface == "matrix") "qv_fit(y = y, x = x, form = 'B')"
           else "qv_fit(cbind(y1, y2, y3, y4, y5, y6) ~ x1 + x2, data = d, form = 'B')"
    code <- paste0("suppressPackageStartupMessages(library(quorvel)); ",
                   "options(quorvel.threads = ", all_cores, "); set.seed(7); n <- 1e6; ",
                   "x <- cbind(1, matrix(rnorm(n * 2), n, 2)); ",
                   "y <- matrix(rbinom(n * 6, 1, 0.3), n, 6); ", prep,
                   "s0 <- readLines('/proc/self/status'); ",
                   "t <- system.time(f <- ", fit, ")[['elapsed']]; ",
                   "s <- readLines('/proc/self/status'); ",
                   "cat(s[grepl('^VmHWM', s)], '; before the fit', ",
                   "s0[grepl('^VmRSS', s0)], '; fit', t, 's')")
    hwm <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
    record("memory", "m = 6, n = 1,000,000", all_cores, NA_real_,
           paste(iface, "peak", gsub("\\s+", " ", paste(hwm, collapse = " "))))
  }
}

# The m = 16 fit while another process keeps one core busy (a forked R
# process that spins): on one thread, on every core, and on every core but
# one.
if ("busy" %in% tasks && .Platform$OS.type == "unix" && all_cores > 2L) {
  d <- sim(16, 2000, 16)
  spinner <- parallel::mcparallel(repeat NULL, silent = TRUE)
  Sys.sleep(0.5)
  threads_busy <- unique(c(1L, all_cores, all_cores - 1L))
  times <- alternating(threads_busy, function() f <<- qv_fit(y = d$y, x = d$x, form = "B"))
  tools::pskill(spinner$pid)
  parallel::mccollect(spinner, wait = FALSE)
  for (i in seq_along(threads_busy)) {
    record("busy", "m = 16, n = 2000, one core busy", threads_busy[i],
           stats::median(times[i, ]), sprintf("runs %s s", runs(times[i, ])))
  }
}

# loo at m = 10: the earlier R pointwise log-likelihood, one pattern-score
# matrix (rows x 2^m) per draw, against the engine's.
old_log_lik <- function(chains) {
  d <- attr(chains, "data")
  m <- ncol(d$y)
  p <- ncol(d$x)
  z <- qv_patterns(m)
  pairs <- utils::combn(m, 2L)
  zz <- z[, pairs[1L, ], drop = FALSE] * z[, pairs[2L, ], drop = FALSE]
  yy <- d$y[, pairs[1L, ], drop = FALSE] * d$y[, pairs[2L, ], drop = FALSE]
  draws <- as.matrix(chains)
  t(apply(draws, 1L, function(b) {
    eta <- d$x %*% matrix(b[seq_len(m * p)], p, m)
    theta <- b[m * p + seq_len(ncol(pairs))]
    s <- eta %*% t(z) + rep(drop(zz %*% theta), each = nrow(eta))
    top <- apply(s, 1L, max)
    rowSums(eta * d$y) + drop(yy %*% theta) - top - log(rowSums(exp(s - top)))
  }))
}
if ("loo" %in% tasks && requireNamespace("loo", quietly = TRUE)) {
  d <- sim(10, 537, 10)
  options(quorvel.threads = all_cores)
  ch <- qv_sample(y = d$y, x = d$x, form = "B", n_iter = if (quick) 100 else 1000,
                  n_burn = 200, n_chains = 4, seed = 1, progress = FALSE)
  ll_new <- NULL
  t_old <- elapsed(ll_old <- old_log_lik(ch))
  for (th in unique(c(1L, all_cores))) {
    options(quorvel.threads = th)
    t_new <- elapsed(ll_new <- qv_log_lik(ch))
    t_loo <- elapsed(suppressWarnings(loo::loo(ch)))
    record("loo", "m = 10, 4 x 1000 draws, n = 537", th, t_loo,
           sprintf("qv_log_lik %.3f s (the R code before: %.2f s; max difference %.1e)",
                   t_new, t_old, max(abs(ll_new - ll_old))))
  }
}

res <- do.call(rbind, rows)
utils::write.csv(res, file.path(out, "threads.csv"), row.names = FALSE)
md <- c("| task | size | threads | seconds | note |", "|---|---|---|---|---|",
        sprintf("| %s | %s | %d | %s | %s |", res$task, res$size, res$threads,
                ifelse(is.na(res$seconds), "", sprintf("%.3f", res$seconds)), res$note))
writeLines(md, file.path(out, "threads.md"))
cat(md, sep = "\n")
