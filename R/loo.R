# Pointwise log-likelihoods of posterior draws, and the loo package's
# leave-one-out cross-validation and WAIC of chains, registered on that
# package's generics when it is loaded, without a dependency on it.

#' Pointwise log-likelihoods of posterior draws
#'
#' The matrix of log P(y_i | x_i, beta_s) for every draw s (rows: the
#' draws of all chains, chain 1 first, as [as.matrix()] pools them) and
#' every observation i (columns), which leave-one-out cross-validation and
#' WAIC need.  With missing outcomes it is the observed-data
#' log-likelihood log P(y_i,O | x_i, beta_s) of what row i observed.  `loo::loo(chains)` and `loo::waic(chains)` use it, with the
#' relative effective sample sizes of `loo::relative_eff()` computed chain
#' by chain.
#'
#' With frequency weights a row of weight w is w observations, as
#' [qv_sample()] counts it: its column appears w times (and a row of weight
#' 0 not at all), so the matrix, and `loo()` and `waic()` of it, are those
#' of the data with every row repeated as its weight says.  The values come
#' from the engine, one draw at a time, each distinct row (covariates and
#' outcomes) once.
#'
#' @param chains Chains of [qv_sample()].
#' @param x Chains of [qv_sample()].
#' @param r_eff Relative effective sample sizes of `exp(log_lik)`, one per
#'   observation; `NULL` computes them from the chains.
#' @param ... Passed on to the loo package's matrix method.
#' @return `qv_log_lik()`: a draws x n matrix.  `loo()`, `waic()`: the loo
#'   package's `"psis_loo"` and `"waic"` objects.
#' @examples
#' set.seed(3)
#' d <- data.frame(x1 = rnorm(60))
#' d$y1 <- rbinom(60, 1, plogis(d$x1))
#' d$y2 <- rbinom(60, 1, 0.4)
#' ch <- qv_sample(cbind(y1, y2) ~ x1, data = d, n_iter = 500, n_burn = 100,
#'                 n_chains = 2)
#' ll <- qv_log_lik(ch)
#' dim(ll)
#' if (requireNamespace("loo", quietly = TRUE)) loo::loo(ch)
#' @export
qv_log_lik <- function(chains) {
  if (!inherits(chains, "qv_mcmc")) {
    qv_abort("chains", paste0("must be a result of qv_sample(), not ", describe_kind(chains)))
  }
  d <- attr(chains, "data")
  draws <- as.matrix(chains)
  # observations with the same covariates and outcomes have the same
  # log-likelihood: each distinct one is evaluated once
  rows <- distinct_rows(cbind(d$x, d$assoc$w, d$y))
  x <- d$x[rows$first, , drop = FALSE]
  y <- d$y[rows$first, , drop = FALSE]
  aw <- d$assoc$w[rows$first, , drop = FALSE]
  ll <- if (anyNA(y)) partial_row_loglik(attr(chains, "form"), t(draws), x, y, aw)
        else model_rows(attr(chains, "form"), ncol(d$y), x, t(draws), "log_likelihood", y = y,
                        w = aw)
  at <- rows$index
  if (!is.null(d$weights)) at <- rep.int(at, as.integer(d$weights))
  ll[, at, drop = FALSE]
}

#' Distinct rows of a matrix
#'
#' `distinct_rows(a)` is list(first, index): the positions of the first
#' occurrences of the distinct rows, and for every row the number of its
#' distinct row, so that a[first, ][index, ] is a.  Rows are the same when
#' every element is the same double (compared through its exact
#' hexadecimal form; 0 and -0 count as different, which only costs time).
#' @noRd
distinct_rows <- function(a) {
  keys <- do.call(paste, lapply(seq_len(ncol(a)), function(j) sprintf("%a", as.double(a[, j]))))
  if (ncol(a) == 0L) keys <- rep("", nrow(a))
  first <- which(!duplicated(keys))
  list(first = first, index = match(keys, keys[first]))
}

# Chain of every pooled draw, and the relative effective sample sizes.
chain_r_eff <- function(x, ll) {
  chain_id <- rep(seq_len(coda::nchain(x)), each = coda::niter(x))
  loo::relative_eff(exp(ll), chain_id = chain_id)
}

#' @rdname qv_log_lik
#' @exportS3Method loo::loo
loo.qv_mcmc <- function(x, ..., r_eff = NULL) {
  ll <- qv_log_lik(x)
  if (is.null(r_eff)) r_eff <- chain_r_eff(x, ll)
  loo::loo(ll, r_eff = r_eff, ...)
}

#' @rdname qv_log_lik
#' @exportS3Method loo::waic
waic.qv_mcmc <- function(x, ...) {
  loo::waic(qv_log_lik(x), ...)
}
