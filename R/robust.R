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
#' @param x A fit of [qv_fit()].
#' @param ... Not used.
#' @return `estfun()`: an n x k matrix with the parameter names as column
#'   names.  `bread()`: a k x k matrix.
#' @name qv_fit-robust
#' @examples
#' fit <- qv_fit(cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke,
#'               data = wheeze, form = "A")
#' if (requireNamespace("sandwich", quietly = TRUE)) {
#'   cbind(model = sqrt(diag(vcov(fit))),
#'         robust = sqrt(diag(sandwich::sandwich(fit))),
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
