# Fitted values, residuals, the covariate matrix and the weights of a
# maximum likelihood fit, in the conventions of R's model objects: one row
# per row of the data, with the fit's na.action applied by naresid() and
# napredict().

# The frequency weights of a fit, all 1 when it has none.
fit_weights <- function(object) {
  w <- object$weights
  if (is.null(w)) rep(1, nrow(object$y)) else as.double(w)
}

# P(y_ij = 1 | x_i) of the fit's rows, from the engine.
fit_marginals <- function(object) {
  model_rows(object$form, length(object$ynames), object$x, object$coefficients, "marginal",
             w = object$assoc$w)
}

#' Fitted values, residuals, covariates and weights of a fit
#'
#' `fitted()` gives the n x m matrix of the fitted marginal probabilities
#' P(y_ij = 1 | x_i), as `predict(object, type = "marginal")`.
#' `residuals()` gives the n x m matrix of the response residuals
#' y_ij - mu_ij or the Pearson residuals
#' (y_ij - mu_ij) sqrt(w_i) / sqrt(mu_ij (1 - mu_ij)), with w_i the
#' frequency weight of the row (1 without weights), or the working
#' residuals (y_ij - mu_ij) / (mu_ij (1 - mu_ij)), the response residual
#' over the derivative of the marginal mean in its linear predictor, as
#' glm's.  `type = "deviance"` gives one residual per observation,
#' sqrt(-2 w_i log P(y_i | x_i)), whose squares sum to [deviance()]: the
#' deviance belongs to an observation's outcome vector, not to each
#' outcome, so it is a vector of length n and has no sign.
#' `model.matrix()` is the n x p covariate matrix the fit used, and `weights()` the frequency
#' weights of its rows, all 1 when it was given none (the prior weights, as
#' for [glm()]).
#'
#' The rows are those of the fit; when the fit dropped rows with missing
#' values under `na.action = na.exclude`, [naresid()] and [napredict()] put
#' `NA` rows back in their places, as for [glm()].
#'
#' @param object A fit of [qv_fit()].
#' @param type `"response"`, `"pearson"`, `"working"` or `"deviance"`.
#' @param ... Not used.
#' @return `fitted()`, `residuals()`: an n x m matrix, one column per
#'   outcome (for `type = "deviance"` a vector of length n).
#'   `model.matrix()`: the n x p covariate matrix.  `weights()`: a vector of
#'   length n.
#' @seealso [predict.qv_fit()].
#' @examples
#' fit <- qv_fit(cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke,
#'               data = wheeze, form = "A")
#' head(fitted(fit))
#' colSums(residuals(fit))
#' head(residuals(fit, type = "pearson"))
#' head(model.matrix(fit))
#' @importFrom stats fitted residuals model.matrix weights
#' @export
fitted.qv_fit <- function(object, ...) {
  mu <- fit_marginals(object)
  colnames(mu) <- object$ynames
  stats::napredict(object$na.action, mu)
}

#' @rdname fitted.qv_fit
#' @export
residuals.qv_fit <- function(object, type = c("response", "pearson", "working", "deviance"),
                             ...) {
  type <- choose_one(type, c("response", "pearson", "working", "deviance"), "type")
  if (type %in% c("working", "deviance")) return(residuals_more(object, type))
  mu <- fit_marginals(object)
  r <- object$y - mu
  if (type == "pearson") r <- r * sqrt(fit_weights(object)) / sqrt(mu * (1 - mu))
  dimnames(r) <- list(NULL, object$ynames)
  stats::naresid(object$na.action, r)
}

#' @rdname fitted.qv_fit
#' @export
model.matrix.qv_fit <- function(object, ...) {
  x <- object$x
  dimnames(x) <- list(NULL, object$xnames)
  x
}

#' @rdname fitted.qv_fit
#' @export
weights.qv_fit <- function(object, ...) object$weights
