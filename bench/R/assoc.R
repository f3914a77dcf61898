# assoc.R - the cost of associations that depend on a covariate: qv_fit
# (Newton, exact derivatives) with assoc = ~ x against assoc = ~ 1 on the
# same data, m = 6, 10, 14 outcomes, n = 2000 distinct rows, form B with an
# intercept and one continuous covariate x (which assoc = ~ x reuses).
# The engine runs on qv_threads() threads (options(quorvel.threads), or
# the environment variable QUORVEL_BENCH_THREADS for this script); the
# table records the count.  Writes <out>/assoc.csv and <out>/assoc.md; the
# ratio of the two fit times is the figure of the README.
#
# Usage: Rscript bench/R/assoc.R <out dir> [quick]
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args) >= 1) args[[1]] else "out/bench"
quick <- length(args) >= 2 && args[[2]] == "quick"
dir.create(out, showWarnings = FALSE, recursive = TRUE)

suppressPackageStartupMessages({
  library(quorvel)
  library(bench)
})

threads <- Sys.getenv("QUORVEL_BENCH_THREADS")
if (nzchar(threads)) options(quorvel.threads = as.integer(threads))
n <- 2000
sizes <- if (quick) c(6, 10) else c(6, 10, 14)
rows <- lapply(sizes, function(m) {
  set.seed(m)
  d <- data.frame(x = rnorm(n))
  u <- rnorm(n)
  for (j in seq_len(m)) d[[paste0("y", j)]] <- rbinom(n, 1, plogis(-0.5 + 0.3 * d$x + 0.8 * u))
  f <- stats::as.formula(paste0("cbind(", paste0("y", seq_len(m), collapse = ", "), ") ~ x"))
  const <- qv_fit(f, data = d, form = "B")
  byx <- qv_fit(f, data = d, form = "B", assoc = ~ x)
  iters <- if (m >= 14) 3L else 5L
  t <- bench::mark(const = qv_fit(f, data = d, form = "B"),
                   assoc_x = qv_fit(f, data = d, form = "B", assoc = ~ x),
                   iterations = iters, check = FALSE, memory = FALSE)
  med <- as.numeric(t$median)
  data.frame(m = m, n = n, threads = qv_threads(), k_const = length(coef(const)), k_assoc = length(coef(byx)),
             newton_const = const$iterations, newton_assoc = byx$iterations,
             fit_const_s = med[1], fit_assoc_s = med[2], ratio = med[2] / med[1])
})
tab <- do.call(rbind, rows)
utils::write.csv(tab, file.path(out, "assoc.csv"), row.names = FALSE)
md <- c("| m | threads | parameters (~1 / ~x) | Newton iterations (~1 / ~x) | fit ~1 | fit ~x | ratio |",
        "|---|---|---|---|---|---|---|",
        sprintf("| %d | %d | %d / %d | %d / %d | %.3g s | %.3g s | %.2f |", tab$m, tab$threads,
                tab$k_const,
                tab$k_assoc, tab$newton_const, tab$newton_assoc, tab$fit_const_s,
                tab$fit_assoc_s, tab$ratio))
writeLines(md, file.path(out, "assoc.md"))
cat(md, sep = "\n")
