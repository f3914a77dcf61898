# broom's augment(): the data of a fit with its fitted values and residuals
# as columns, registered on the generics package's generic when it is
# loaded, without a dependency on it.

#' Data augmented with fitted values and residuals
#'
#' A method for the generic `augment()` (of the generics package, which
#' broom re-exports).  One row per observation of the fit (or of
#' `newdata`): the columns of `data` (by default the outcomes and the
#' covariate matrix of the fit), then for every outcome `y` the columns
#' `.fitted_y` (from [predict.qv_fit()] with `type = type.predict`) and,
#' for the fit's own rows, `.resid_y` (from [residuals.qv_fit()] with
#' `type = type.residuals`), and `.deviance`, the deviance residual of the
#' observation's whole outcome vector (see [residuals.qv_fit()]).  With
#' `newdata` there are no outcomes to compare with, so only the fitted
#' columns are added.  Leverages and Cook's distances, which broom gives
#' for a glm, have no single-predictor meaning for a joint model and are
#' not given.
#'
#' @param x A fit of [qv_fit()].
#' @param data A data frame of one row per observation of the fit (e.g. the
#'   data it was fitted to, when no rows were dropped); `NULL` for the
#'   fit's outcomes and covariates.
#' @param newdata New rows to predict, as for [predict.qv_fit()].
#' @param type.predict `"marginal"`, `"link"` or `"conditional"`.
#' @param type.residuals `"response"`, `"pearson"` or `"working"`.
#' @param ... Not used.
#' @return A tibble (a data frame when the tibble package is not installed).
#' @examples
#' fit <- qv_fit(cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke,
#'               data = wheeze, form = "A")
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   head(generics::augment(fit, data = wheeze))
#' }
#' @name qv-augment
#' @exportS3Method generics::augment
augment.qv_fit <- function(x, data = NULL, newdata = NULL,
                           type.predict = c("marginal", "link", "conditional"),
                           type.residuals = c("response", "pearson", "working"), ...) {
  type.predict <- choose_one(type.predict, c("marginal", "link", "conditional"),
                             "type.predict")
  type.residuals <- choose_one(type.residuals, c("response", "pearson", "working"),
                               "type.residuals")
  if (!is.null(newdata)) {
    fitted <- predict.qv_fit(x, newdata, type = type.predict)
    base <- if (is.data.frame(newdata)) newdata else as.data.frame(newdata)
    return(as_tidy_frame(cbind(base, fit_columns(".fitted_", fitted, x$ynames))))
  }
  fitted <- predict.qv_fit(x, type = type.predict)
  n <- nrow(fitted)
  if (is.null(data)) {
    data <- as.data.frame(cbind(stats::naresid(x$na.action, x$y),
                                stats::naresid(x$na.action, x$x)))
    names(data) <- c(x$ynames, x$xnames)
  } else if (!is.data.frame(data) || nrow(data) != n) {
    qv_abort("data", sprintf(paste("must be a data frame of one row per observation of the",
                                   "fit (%d), not %s"), n,
                             if (is.data.frame(data)) sprintf("%d rows", nrow(data))
                             else describe_kind(data)))
  }
  resid <- residuals.qv_fit(x, type = type.residuals)
  out <- cbind(data, fit_columns(".fitted_", fitted, x$ynames),
               fit_columns(".resid_", resid, x$ynames))
  out$.deviance <- residuals.qv_fit(x, type = "deviance")
  rownames(out) <- NULL
  as_tidy_frame(out)
}

# The columns of an n x m matrix as a data frame named prefix + outcome.
fit_columns <- function(prefix, a, ynames) {
  out <- as.data.frame(unclass(a), row.names = NULL)
  names(out) <- paste0(prefix, ynames)
  out
}
