# fit-scale.R - Newton-Raphson of qv_fit at large n and large weights:
# m = 4 outcomes of form B with one normal covariate z (and a shared
# random effect), n = 10^4, 10^5, 10^6 rows, weights 1 and 10^8 per row,
# the covariate as drawn (z), as a calendar year (2005 + 8 z) and in other
# units (z / 10^6).  Per case: the wall time of the whole qv_fit call
# (median of 3 runs, 1 at n = 10^6), the iterations, the convergence code,
# the norm of the score at the estimate and the difference of the
# log-likelihood from that of the fit with z standardised, relative to its
# size.  Writes <out>/fit-scale.csv and <out>/fit-scale.md.
#
# Usage: Rscript bench/R/fit-scale.R <out dir> [quick]   (quick: n <= 10^5)
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args) >= 1) args[[1]] else "out/bench"
quick <- length(args) >= 2 && args[[2]] == "quick"
dir.create(out, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(quorvel))

simulate <- function(n, seed = 5) {
  set.seed(seed)
  z <- rnorm(n)
  u <- rnorm(n)
  y <- sapply(1:4, function(j) rbinom(n, 1, plogis(-0.5 + 0.2 * j + (0.3 + 0.1 * j) * z + u)))
  list(y = y, z = z)
}

sizes <- if (quick) c(1e4, 1e5) else c(1e4, 1e5, 1e6)
covariates <- list(z = function(z) z, year = function(z) 2005 + 8 * z,
                   micro = function(z) z / 1e6)
rows <- list()
for (n in sizes) {
  d <- simulate(n)
  standard <- (d$z - mean(d$z)) / sd(d$z)
  for (scale in c(1, 1e8)) {
    w <- rep(scale, n)
    ref <- qv_fit(y = d$y, x = cbind(1, z = standard), form = "B", weights = w)
    for (cv in names(covariates)) {
      x <- cbind(1, z = covariates[[cv]](d$z))
      times <- numeric(if (n >= 1e6) 1L else 3L)
      for (r in seq_along(times)) {
        times[r] <- system.time(fit <- qv_fit(y = d$y, x = x, form = "B", weights = w))[["elapsed"]]
      }
      rows[[length(rows) + 1L]] <- data.frame(
        n = n, weight = scale, covariate = cv, seconds = median(times),
        iterations = fit$iterations, convergence = fit$optim$convergence,
        gradient_norm = fit$gradient_norm,
        loglik_rel_diff = abs(fit$loglik - ref$loglik) / abs(ref$loglik))
      cat(sprintf("n %8.0e  weight %5.0e  %-6s %7.2f s  %2d iterations  code %d  |g| %.2e  rel. diff %.1e\n",
                  n, scale, cv, median(times), fit$iterations, fit$optim$convergence,
                  fit$gradient_norm, abs(fit$loglik - ref$loglik) / abs(ref$loglik)))
    }
  }
}
tab <- do.call(rbind, rows)
utils::write.csv(tab, file.path(out, "fit-scale.csv"), row.names = FALSE)
md <- c("| n | weight | covariate | seconds | iterations | code | score norm | log-lik. rel. diff. |",
        "|---:|---:|:--|---:|---:|---:|---:|---:|",
        sprintf("| %.0e | %.0e | %s | %.2f | %d | %d | %.1e | %.1e |", tab$n, tab$weight,
                tab$covariate, tab$seconds, tab$iterations, tab$convergence, tab$gradient_norm,
                tab$loglik_rel_diff))
writeLines(md, file.path(out, "fit-scale.md"))
