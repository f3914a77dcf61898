# The habits of glm fits: the deviance, the residual degrees of freedom,
# the terms and extractAIC (what drop1(), add1() and step() read), and the
# residual types that have a meaning for a joint model.

#' Deviance, degrees of freedom and AIC of a fit, for drop1(), add1() and step()
#'
#' `deviance()` is -2 times the log-likelihood of the fit.  For binary
#' outcomes the saturated model gives every observed outcome vector
#' probability 1 (log-likelihood 0), so this is the deviance in glm's sense,
#' as for a logistic regression of 0/1 data.  `df.residual()` is `nobs()`
#' (the sum of the frequency weights) minus the number of parameters.
#' `extractAIC()` gives the number of parameters and -2 log L + k times
#' it, and `terms()` the terms of the whole formula, so that [drop1()],
#' [add1()] and [step()] compare fits that drop or add covariate terms,
#' with `test = "Chisq"` as likelihood-ratio tests.  The form is kept: to
#' compare forms, see [anova.qv_fit()].
#'
#' @param object,fit,x A fit of [qv_fit()].
#' @param scale Not used (the model has no dispersion).
#' @param k The penalty per parameter (2 for AIC, `log(nobs(fit))` for BIC).
#' @param ... Not used.
#' @return `deviance()`, `df.residual()`: one number.  `extractAIC()`: the
#'   number of parameters and the criterion.  `terms()`: a terms object,
#'   `NULL` for a fit from matrices.
#' @examples
#' fit <- qv_fit(cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke + factor(city),
#'               data = transform(wheeze, city = id %% 3), form = "B")
#' deviance(fit)
#' drop1(fit, test = "Chisq")
#' step(fit, trace = 0)$call
#' @name qv_fit-glm
NULL

#' @rdname qv_fit-glm
#' @importFrom stats deviance
#' @export
deviance.qv_fit <- function(object, ...) -2 * object$loglik

#' @rdname qv_fit-glm
#' @importFrom stats df.residual
#' @export
df.residual.qv_fit <- function(object, ...) object$nobs - length(object$coefficients)

#' @rdname qv_fit-glm
#' @importFrom stats extractAIC
#' @export
extractAIC.qv_fit <- function(fit, scale = 0, k = 2, ...) {
  npar <- length(fit$coefficients)
  c(npar, -2 * fit$loglik + k * npar)
}

#' @rdname qv_fit-glm
#' @importFrom stats terms
#' @export
terms.qv_fit <- function(x, ...) {
  f <- formula.qv_fit(x)
  if (is.null(f)) return(NULL)
  stats::terms(f, data = NULL)
}

# The residual types beyond "response" and "pearson" (residuals.qv_fit):
# "working", (y_ij - mu_ij) / (mu_ij (1 - mu_ij)), the response residual
# over the derivative of the marginal mean in its own linear predictor
# (the marginal variance, eta_j being the natural parameter of z_j), an
# n x m matrix as glm's working residuals; and "deviance", one per
# observation, sqrt(-2 w_i log P(y_i | x_i)), whose squares sum to
# deviance(): the deviance belongs to the outcome vector of an
# observation, not to each outcome, so there is no sign.
residuals_more <- function(object, type) {
  if (type == "working") {
    mu <- fitted.qv_fit(object)
    r <- (stats::naresid(object$na.action, object$y) - mu) / (mu * (1 - mu))
    dimnames(r) <- list(NULL, object$ynames)
    return(r)
  }
  # (with missing outcomes, each row's observed-data log-likelihood)
  ll <- if (anyNA(object$y)) {
    drop(partial_row_loglik(object$form, unname(object$coefficients), object$x, object$y,
                            object$assoc$w))
  } else {
    drop(model_rows(object$form, ncol(object$y), object$x, object$coefficients,
                    "log_likelihood", y = object$y, w = object$assoc$w))
  }
  stats::naresid(object$na.action, sqrt(pmax(0, -2 * fit_weights(object) * ll)))
}
