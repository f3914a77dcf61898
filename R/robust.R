# The two pieces of a sandwich covariance for the sandwich package: the
# per-observation scores and the bread.  Registered on the sandwich package's
# generics when that package is loaded, without a dependency on it.

#' Scores and bread of a fit, for robust covariance matrices
#'
#' Methods for the generics `estfun()` and `bread()` of the sandwich
#' package, so that `sandwich::sandwich(fit)`, `sandwich::vcovCL(fit,
#' cluster = ...)` and the other robust covariances of that package work for
#' fits of [qv_fit()].
#'
#' `estfun()` is the n x k matrix of the per-observation scores, the
#' derivatives of the rows' log-likelihoods with respect to the parameters
#' at the estimate: for the linear predictors the residuals
#' y_ij - mu_ij, for the interaction of outcomes j and k the residual
#' y_ij y_ik - E(z_j z_k | x_i), each carried to the parameters through the
#' form's design.  `bread()` is n times the model-based covariance matrix
#' (the inverse of the observed information), so the sandwich is
#' V (sum_i s_i s_i') V.
#'
#' The model keeps only pairwise interactions: when the true distribution
#' of the outcome vectors has higher-order interactions, the estimates still
#' converge to the parameters of the closest model of this family, and the
#' sandwich covariance stays valid for them where the model-based one does
#' not.  Clustered observations (children of one school, visits of one
#' patient) need `vcovCL()`.
#'
#' With frequency weights, row i stands for w_i observations and its score
#' is their sum, w_i s_i: the robust covariances then treat the w_i
#' observations of a row as one cluster.
#'
#' `vcovHC()` takes `type = "HC0"`, the sandwich V (sum_i s_i s_i') V with
#' s_i the score of row i (the same as `sandwich::sandwich(fit)`), or
#' `"HC1"`, that times n / (n - k) for n rows and k parameters.  The other
#' types of the sandwich package rescale the residuals of a single linear
#' predictor by its leverages; a joint model has m linear predictors and
#' the interactions per row, and no such residuals, so they are refused.
#' `vcovCL(fit, cluster = )` sums the scores within clusters first (its
#' "HC0" and "HC1" adjustments apply).  `vcovBS(fit, cluster = , R = )` is
#' the covariance of the estimates over R refits to bootstrap samples of the
#' rows, or of the clusters when `cluster` (a vector of one value per row)
#' is given (the "xy" or case bootstrap); a sample is given to the fit as
#' frequency weights (each row's weight times the number of times it was
#' drawn), which is the fit of the repeated rows without repeating them.
#' It draws with R's random number generator, so `set.seed()` makes it
#' reproducible.
#'
#' @param x A fit of [qv_fit()].
#' @param type For `vcovHC()`: `"HC0"` or `"HC1"`.
#' @param cluster For `vcovBS()`: `NULL` (every row its own cluster) or a
#'   vector of one cluster label per row of the fit.
#' @param R For `vcovBS()`: the number of bootstrap samples.
#' @param ... Not used.
#' @return `estfun()`: an n x k matrix with the parameter names as column
#'   names.  `bread()`, `vcovHC()`: a k x k matrix.
#' @name qv_fit-robust
#' @examples
#' fit <- qv_fit(cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke,
#'               data = wheeze, form = "A")
#' if (requireNamespace("sandwich", quietly = TRUE)) {
#'   cbind(model = sqrt(diag(vcov(fit))),
#'         robust = sqrt(diag(sandwich::sandwich(fit))),
#'         HC1 = sqrt(diag(sandwich::vcovHC(fit, type = "HC1"))),
#'         clustered = sqrt(diag(sandwich::vcovCL(fit, cluster = wheeze$id %% 50))))
#' }
NULL

#' @rdname qv_fit-robust
#' @exportS3Method sandwich::estfun
estfun.qv_fit <- function(x, ...) {
  s <- qv_obs_scores(x)   # the engine's w_i D_i' (t(y_i) - E_i t)
  dimnames(s) <- list(NULL, names(x$coefficients))
  s
}

#' @rdname qv_fit-robust
#' @exportS3Method sandwich::bread
bread.qv_fit <- function(x, ...) {
  x$vcov * nrow(x$y)
}

#' @rdname qv_fit-robust
#' @exportS3Method sandwich::vcovHC
vcovHC.qv_fit <- function(x, type = "HC0", ...) {
  type <- choose_one(type, c("HC0", "HC1"), "type")
  s <- estfun.qv_fit(x)
  n <- nrow(s)
  v <- x$vcov %*% crossprod(s) %*% x$vcov
  if (type == "HC1") v <- v * n / (n - ncol(s))
  v
}

#' @rdname qv_fit-robust
#' @exportS3Method sandwich::vcovBS
vcovBS.qv_fit <- function(x, cluster = NULL, R = 250, ...) {
  n <- nrow(x$y)
  R <- check_count(R, "R", min = 2)
  if (is.null(cluster)) cluster <- seq_len(n)
  if (!is.atomic(cluster) || !is.null(dim(cluster)) || length(cluster) != n || anyNA(cluster)) {
    qv_abort("cluster", sprintf("must be a vector of one cluster label per row of the fit (%d)",
                                n))
  }
  groups <- split(seq_len(n), cluster)
  w <- fit_weights(x)
  fails <- 0L
  draws <- t(vapply(seq_len(R), function(r) {
    rows <- unlist(groups[sample.int(length(groups), length(groups), replace = TRUE)],
                   use.names = FALSE)
    wb <- w * tabulate(rows, n)
    warned <- FALSE
    b <- withCallingHandlers(
      coef(qv_fit(y = x$y, x = x$x, form = x$form, weights = wb, start = x$coefficients)),
      warning = function(cnd) {
        warned <<- TRUE
        invokeRestart("muffleWarning")
      })
    fails <<- fails + warned
    b
  }, double(length(x$coefficients))))
  if (fails > 0L) {
    warning(sprintf(paste("%s of the %d bootstrap fits warned (no convergence or",
                          "separation in the sample): the covariance is rough"),
                    format(fails), R), call. = FALSE)
  }
  v <- stats::cov(draws)
  dimnames(v) <- list(names(x$coefficients), names(x$coefficients))
  v
}
