# missing.R - fits with missing outcomes:
#   cost   qv_fit (form B, n = 2000, p = 3: an intercept and two normal
#          columns, outcomes simulated from the model) with 30% of the
#          outcome cells removed completely at random, against the fit of
#          the complete data, m = 8 and 12: the whole fit (bench::mark
#          medians, paired rounds) and one evaluation of value, score and
#          information at the same parameters, with the Newton iterations
#          of each fit;
#   study  the simulation study of tests/testthat/helper-missing-study.R at
#          full size: m = 4 (500 replicates) and m = 6 (200), n = 400, each
#          of MCAR, MAR given the covariate and MAR given an earlier
#          outcome, about 25% of the cells missing: the largest bias in
#          Monte Carlo standard errors (and, for that parameter, the bias of
#          the fit to the data before the cells were removed: the maximum
#          likelihood estimate's own small-sample bias), the pooled Wald
#          coverage, and the complete-case fit's largest bias (at m = 6 the
#          complete cases are about 70 rows for 22 parameters, and some
#          replicates separate).
# Writes <out>/missing.csv, <out>/missing-study.csv and <out>/missing.md.
# BENCH_THREADS=n sets options(quorvel.threads) for the run.
#
# Usage: Rscript bench/R/missing.R <out dir> [quick|full] [cost|study|all]
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args) >= 1) args[[1]] else "out/bench"
quick <- length(args) >= 2 && args[[2]] == "quick"
sections <- if (length(args) >= 3) args[[3]] else "all"
dir.create(out, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages({
  library(quorvel)
  library(bench)
})
source("tests/testthat/helper-missing-study.R")
ns <- asNamespace("quorvel")
if (nzchar(Sys.getenv("BENCH_THREADS"))) {
  options(quorvel.threads = as.integer(Sys.getenv("BENCH_THREADS")))
}

# Complete outcomes of form B at beta (drawn by the package's simulate()
# from a fit that carries beta), n x p covariates.
simulated <- function(m, n, seed) {
  set.seed(seed)
  x <- cbind(1, matrix(rnorm(2 * n), n))
  k <- m * 3 + m * (m - 1) / 2
  y0 <- matrix(rbinom(n * m, 1, 0.5), n)
  fit <- suppressWarnings(qv_fit(y = y0, x = x, form = "B", control = list(maxit = 1)))
  fit$coefficients[] <- c(rep(c(-0.3, 0.4, -0.2), m), rep(0.25, m * (m - 1) / 2))
  list(y = simulate(fit, seed = seed)$sim_1, x = x)
}

rounds <- if (quick) 2 else 5
if (sections %in% c("cost", "all")) {
  rows <- list()
  for (m in c(8L, 12L)) {
    d <- simulated(m, 2000L, 20 + m)
    ym <- d$y
    set.seed(m)
    ym[sample(length(ym), round(0.3 * length(ym)))] <- NA
    full <- qv_fit(y = d$y, x = d$x, form = "B")
    part <- qv_fit(y = ym, x = d$x, form = "B")
    ef <- ns$engine_data("B", list(y = d$y, x = d$x))
    ep <- ns$engine_data("B", list(y = ym, x = d$x))
    b <- unname(coef(part))
    tf <- tp <- ef_t <- ep_t <- numeric(rounds)
    for (r in seq_len(rounds)) {
      mk <- bench::mark(complete = qv_fit(y = d$y, x = d$x, form = "B"),
                        missing = qv_fit(y = ym, x = d$x, form = "B"),
                        check = FALSE, min_iterations = if (m == 12L) 2 else 5,
                        memory = FALSE, time_unit = "s")
      tf[r] <- as.numeric(mk$median[[1]])
      tp[r] <- as.numeric(mk$median[[2]])
      mk <- bench::mark(complete = ns$engine_eval(ef, b, 2L), missing = ns$engine_eval(ep, b, 2L),
                        check = FALSE, min_iterations = 5, memory = FALSE, time_unit = "s")
      ef_t[r] <- as.numeric(mk$median[[1]])
      ep_t[r] <- as.numeric(mk$median[[2]])
    }
    row <- data.frame(m = m, n = 2000L, k = length(b), threads = qv_threads(),
                      missing_share = mean(is.na(ym)),
                      partial_rows = sum(rowSums(is.na(ym)) > 0),
                      fit_complete_s = median(tf), fit_missing_s = median(tp),
                      fit_ratio = median(tp / tf),
                      iterations_complete = full$iterations, iterations_missing = part$iterations,
                      eval_complete_s = median(ef_t), eval_missing_s = median(ep_t),
                      eval_ratio = median(ep_t / ef_t))
    print(row)
    rows[[length(rows) + 1L]] <- row
}
cost <- do.call(rbind, rows)
utils::write.csv(cost, file.path(out, "missing.csv"), row.names = FALSE)
}

if (sections %in% c("study", "all")) {
  cases <- expand.grid(mechanism = c("mcar", "mar_x", "mar_y"), m = c(4L, 6L),
                       stringsAsFactors = FALSE)
  study <- do.call(rbind, lapply(seq_len(nrow(cases)), function(i) {
    m <- cases$m[i]
    mech <- cases$mechanism[i]
    reps <- if (quick) 50L else if (m == 4L) 500L else 200L
    share <- if (mech == "mcar") 0.25 else 0.25 * m / (m - 1)
    t0 <- proc.time()[[3]]
    st <- suppressWarnings(run_study(reps, 400L, m, mech, share, seed = 100 + i))
    s <- summarise_study(st)
    data.frame(m = m, mechanism = mech, replicates = reps, missing_share = s$missing,
               max_abs_bias_in_mc_se = max(abs(s$bias / s$mc_se)), pooled_coverage = s$pooled,
               min_coverage = min(s$coverage), max_coverage = max(s$coverage),
               worst = which.max(abs(s$bias / s$mc_se)),
               full_data_bias_there_in_mc_se =
                 (s$full_bias / s$full_mc_se)[which.max(abs(s$bias / s$mc_se))],
               cc_max_abs_bias_in_mc_se = max(abs(s$cc_bias / s$cc_mc_se)),
               seconds = proc.time()[[3]] - t0)
  }))
  print(study)
  utils::write.csv(study, file.path(out, "missing-study.csv"), row.names = FALSE)
}
md <- c(if (exists("cost")) c("## Fits with 30% of the outcome cells missing against complete data",
                              "", knitr::kable(cost, digits = 3), ""),
        if (exists("study")) c("## Simulation study (n = 400)", "",
                               knitr::kable(study, digits = 3)))
writeLines(md, file.path(out, "missing.md"))
