# A simulation study of fits with missing outcomes (test-missing-study.R
# runs a small one; bench/R/missing-study.R a larger one from this file).
# Outcomes are drawn from form "C" by brute force over the 2^m patterns,
# written here from the model's definition; cells are then removed
#   "mcar":  every cell with probability `share`, completely at random;
#   "mar_x": cells of outcomes 2..m with a probability that rises with the
#            covariate (always observed), share on average;
# (so share (m - 1) / m of all cells for the last two);
#   "mar_y": cells of outcomes 2..m with probability 3 share / 2 after an
#            outcome 1 of 1 and share / 2 after a 0 (outcome 1 always
#            observed): missing at random given the earlier outcome, so
#            the complete cases are a selected sample.

study_beta <- function(m) {
  c(seq(-0.6, 0.6, length.out = m), 0.8, rep(c(0.5, 0.2), length.out = m * (m - 1) / 2))
}

study_data <- function(n, m, beta, mechanism, share) {
  x <- cbind(1, rnorm(n))
  z <- as.matrix(expand.grid(rep(list(0:1), m)))
  pairs <- t(utils::combn(m, 2L))
  theta <- utils::tail(beta, nrow(pairs))
  eta <- outer(x[, 2] * beta[m + 1L], beta[seq_len(m)], "+")
  zz <- z[, pairs[, 1L], drop = FALSE] * z[, pairs[, 2L], drop = FALSE]
  s <- eta %*% t(z) + matrix(drop(zz %*% theta), n, nrow(z), byrow = TRUE)
  p <- exp(s - apply(s, 1L, max))
  cum <- t(apply(p / rowSums(p), 1L, cumsum))
  y <- z[pmin(rowSums(stats::runif(n) > cum) + 1L, nrow(z)), , drop = FALSE]
  full <- y
  later <- seq_len(m)[-1L]
  lost <- switch(mechanism,
    mcar = matrix(stats::runif(n * m) < share, n, m),
    mar_x = cbind(FALSE, matrix(stats::runif(n * (m - 1L)), n) <
                    2 * share * stats::plogis(1.5 * x[, 2])),
    mar_y = cbind(FALSE, matrix(stats::runif(n * (m - 1L)), n) <
                    ifelse(y[, 1L] == 1, 1.5 * share, 0.5 * share)))
  y[lost] <- NA
  list(y = y, x = x, full = full)
}

# R replicates: estimates and standard errors of the fit that sums over the
# missing outcomes and (complete = TRUE) the estimates of the complete-case
# fit and of the fit to the data before any cell was removed (the
# maximum likelihood estimate's own small-sample bias), and the share
# missing.
run_study <- function(reps, n, m, mechanism, share, seed, complete = TRUE) {
  set.seed(seed)
  beta <- study_beta(m)
  k <- length(beta)
  out <- list(beta = beta, est = matrix(NA, reps, k), se = matrix(NA, reps, k),
              cc = matrix(NA, reps, k), full = matrix(NA, reps, k), missing = double(reps))
  for (r in seq_len(reps)) {
    d <- study_data(n, m, beta, mechanism, share)
    fit <- qv_fit(y = d$y, x = d$x, form = "C")
    out$est[r, ] <- coef(fit)
    out$se[r, ] <- sqrt(diag(vcov(fit)))
    if (complete) {
      out$cc[r, ] <- coef(qv_fit(y = d$y, x = d$x, form = "C", na.outcomes = "omit"))
      out$full[r, ] <- coef(qv_fit(y = d$full, x = d$x, form = "C"))
    }
    out$missing[r] <- mean(is.na(d$y))
  }
  out
}

# Per parameter: bias of both fits, its Monte Carlo standard error, Wald
# coverage; pooled coverage of the 95% intervals.
summarise_study <- function(st) {
  reps <- nrow(st$est)
  truth <- matrix(st$beta, reps, length(st$beta), byrow = TRUE)
  covered <- abs(st$est - truth) <= stats::qnorm(0.975) * st$se
  list(bias = colMeans(st$est) - st$beta,
       mc_se = apply(st$est, 2L, stats::sd) / sqrt(reps),
       cc_bias = colMeans(st$cc) - st$beta,
       cc_mc_se = apply(st$cc, 2L, stats::sd) / sqrt(reps),
       full_bias = colMeans(st$full) - st$beta,
       full_mc_se = apply(st$full, 2L, stats::sd) / sqrt(reps),
       coverage = colMeans(covered), pooled = mean(covered),
       missing = mean(st$missing))
}
