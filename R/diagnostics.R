# Convergence diagnostics of Vehtari, Gelman, Simpson, Carpenter and
# Buerkner (2021), "Rank-normalization, folding, and localization: an
# improved R-hat for assessing convergence of MCMC", Bayesian Analysis 16:
# the rank-normalised split R-hat (the larger of the bulk and the tail
# versions), the bulk effective sample size (of the rank-normalised split
# chains) and the tail effective sample size (the smaller of those of the
# indicators of the 5 % and 95 % quantiles).  Every function takes a matrix
# of draws of one parameter, iterations in rows and chains in columns.

# Each chain cut into its first and second half (the middle draw of an odd
# length left out), so that a trend within a chain shows as a difference
# between chains.
split_chains <- function(x) {
  n <- nrow(x)
  if (n < 2L) return(x)
  half <- n / 2
  cbind(x[seq_len(floor(half)), , drop = FALSE],
        x[seq.int(ceiling(half + 1), n), , drop = FALSE])
}

# Normal scores of the ranks over all chains pooled (Blom's offset 3/8),
# average ranks for ties.
z_scale <- function(x) {
  r <- rank(x, ties.method = "average")
  out <- stats::qnorm((r - 3 / 8) / (length(r) - 2 * 3 / 8 + 1))
  dim(out) <- dim(x)
  out
}

# Absolute deviation from the median: its R-hat and ESS look at the tails.
fold_draws <- function(x) abs(x - stats::median(x))

# Draws from which no diagnostic can be computed: too few, not finite, or
# all equal.
diag_degenerate <- function(x) {
  nrow(x) < 3L || anyNA(x) || any(!is.finite(x)) || abs(max(x) - min(x)) < .Machine$double.eps
}

# The classic potential scale reduction of equal-length chains.
rhat_basic <- function(x) {
  n <- nrow(x)
  means <- colMeans(x)
  vars <- apply(x, 2L, stats::var)
  between <- n * stats::var(means)
  within <- mean(vars)
  sqrt((between / within + n - 1) / n)
}

# Autocovariances at lags 0 .. n-1 by the fast Fourier transform (zero
# padded to twice a highly composite length), scaled so that lag 0 is the
# biased variance (divided by n), the estimate Geyer (1992) recommends.
autocovariance <- function(x) {
  n <- length(x)
  v <- stats::var(x)
  if (v == 0) return(rep(0, n))
  m <- stats::nextn(n)
  yc <- c(x - mean(x), rep.int(0, 2L * m - n))
  ac <- Re(stats::fft(abs(stats::fft(yc))^2, inverse = TRUE)[seq_len(n)])
  ac / ac[1L] * v * (n - 1) / n
}

# Effective sample size of several chains from their autocorrelations
# combined with the between-chain variance, truncated by Geyer's initial
# positive sequence and made monotone (Vehtari et al. 2021, section 3.2).
ess_basic <- function(x) {
  chains <- ncol(x)
  n <- nrow(x)
  if (n < 3L || diag_degenerate(x)) return(NA_real_)
  acov <- vapply(seq_len(chains), function(i) autocovariance(x[, i]), double(n))
  dim(acov) <- c(n, chains)
  mean_var <- mean(acov[1L, ]) * n / (n - 1)
  var_plus <- mean_var * (n - 1) / n
  if (chains > 1L) var_plus <- var_plus + stats::var(colMeans(x))
  rho <- rep.int(0, n)
  t <- 0L
  rho_even <- 1
  rho[t + 1L] <- rho_even
  rho_odd <- 1 - (mean_var - mean(acov[t + 2L, ])) / var_plus
  rho[t + 2L] <- rho_odd
  while (t < n - 5L && !is.nan(rho_even + rho_odd) && rho_even + rho_odd > 0) {
    t <- t + 2L
    rho_even <- 1 - (mean_var - mean(acov[t + 1L, ])) / var_plus
    rho_odd <- 1 - (mean_var - mean(acov[t + 2L, ])) / var_plus
    if (rho_even + rho_odd >= 0) {
      rho[t + 1L] <- rho_even
      rho[t + 2L] <- rho_odd
    }
  }
  max_t <- t
  if (rho_even > 0) rho[max_t + 1L] <- rho_even
  t <- 0L
  while (t <= max_t - 4L) {
    t <- t + 2L
    if (rho[t + 1L] + rho[t + 2L] > rho[t - 1L] + rho[t]) {
      rho[t + 1L] <- (rho[t - 1L] + rho[t]) / 2
      rho[t + 2L] <- rho[t + 1L]
    }
  }
  total <- chains * n
  tau <- -1 + 2 * sum(rho[seq_len(max_t)]) + rho[max_t + 1L]
  tau <- max(tau, 1 / log10(total))
  total / tau
}

#' Rank-normalised split R-hat and bulk and tail effective sample sizes
#'
#' `qv_rhat(x)`, `qv_ess_bulk(x)` and `qv_ess_tail(x)` for a matrix `x` of
#' draws of one parameter, one column per chain (a vector is one chain).
#' R-hat is the larger of the split R-hat of the rank-normalised draws and
#' of the rank-normalised folded draws; the bulk ESS is that of the
#' rank-normalised split chains; the tail ESS the smaller of those of the
#' indicators of the 5 % and 95 % quantiles (Vehtari et al. 2021).  `NA`
#' when the draws are too few (fewer than 3 per half chain) or constant;
#' an error when they are not finite.
#' @param x Draws: a matrix, iterations by chains, or a vector.
#' @return One number.
#' @references Vehtari, A., Gelman, A., Simpson, D., Carpenter, B. and
#'   Buerkner, P.-C. (2021). Rank-normalization, folding, and localization:
#'   an improved R-hat for assessing convergence of MCMC. Bayesian Analysis
#'   16, 667-718.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(4000), 1000, 4)
#' c(qv_rhat(x), qv_ess_bulk(x), qv_ess_tail(x))
#' @export
qv_rhat <- function(x) {
  x <- diag_matrix(x)
  if (diag_degenerate(x)) return(NA_real_)
  max(rhat_basic(z_scale(split_chains(x))), rhat_basic(z_scale(split_chains(fold_draws(x)))))
}

#' @rdname qv_rhat
#' @export
qv_ess_bulk <- function(x) {
  x <- diag_matrix(x)
  if (diag_degenerate(x)) return(NA_real_)
  ess_basic(z_scale(split_chains(x)))
}

#' @rdname qv_rhat
#' @export
qv_ess_tail <- function(x) {
  x <- diag_matrix(x)
  if (diag_degenerate(x)) return(NA_real_)
  min(ess_quantile(x, 0.05), ess_quantile(x, 0.95))
}

# ESS of the indicator of the prob quantile (of all draws), over the split
# chains.
ess_quantile <- function(x, prob) {
  ind <- x <= stats::quantile(x, prob, names = FALSE)
  storage.mode(ind) <- "double"
  ess_basic(split_chains(ind))
}

diag_matrix <- function(x) {
  if (!is.numeric(x)) qv_abort("x", paste0("must be numeric draws, not ", describe_kind(x)))
  if (length(x) == 0L) qv_abort("x", "holds no draws")
  if (anyNA(x) || any(!is.finite(x))) qv_abort("x", "must hold finite draws only")
  if (is.null(dim(x))) x <- matrix(x, ncol = 1L)
  if (length(dim(x)) != 2L) qv_abort("x", "must be a matrix, iterations by chains")
  storage.mode(x) <- "double"
  x
}

# The three diagnostics of every parameter of a qv_mcmc / mcmc.list:
# a k x 3 matrix (rhat, ess_bulk, ess_tail).
chain_diagnostics <- function(object) {
  draws <- lapply(object, as.matrix)
  k <- ncol(draws[[1L]])
  out <- t(vapply(seq_len(k), function(j) {
    x <- vapply(draws, function(d) d[, j], double(nrow(draws[[1L]])))
    dim(x) <- c(nrow(draws[[1L]]), length(draws))
    c(rhat = qv_rhat(x), ess_bulk = qv_ess_bulk(x), ess_tail = qv_ess_tail(x))
  }, double(3)))
  rownames(out) <- colnames(draws[[1L]])
  out
}
