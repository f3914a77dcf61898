# Predictions of a maximum likelihood fit: the probability of every outcome
# pattern, the marginal probability of each outcome, the conditional
# probability of one outcome given the others, and the linear predictors,
# with delta-method standard errors; all from the engine (R/rows.R).  Here:
# the rows and outcomes to predict, read from newdata as glm reads them.

# Covariates of the rows to predict.
prediction_rows <- function(object, newdata) {
  if (is.null(newdata)) return(list(x = object$x, new = FALSE))
  if (is.null(object$terms)) {
    p <- length(object$xnames)
    if (is.data.frame(newdata)) newdata <- as.matrix(newdata)
    if (is.null(dim(newdata)) && is.numeric(newdata) && length(newdata) == p) {
      newdata <- matrix(newdata, 1L, p, dimnames = list(NULL, names(newdata)))
    }
    if (!is.numeric(newdata) || !is.matrix(newdata) || ncol(newdata) != p) {
      qv_abort("newdata", sprintf(paste("must be a numeric covariate matrix with %d",
                                        "column%s (%s), as the fit's 'x', not %s"),
                                  p, if (p == 1L) "" else "s",
                                  paste(object$xnames, collapse = ", "),
                                  if (is.matrix(newdata)) sprintf("a %d-column matrix",
                                                                  ncol(newdata))
                                  else describe_kind(newdata)))
    }
    cn <- colnames(newdata)
    if (!is.null(cn) && all(object$xnames %in% cn)) newdata <- newdata[, object$xnames,
                                                                         drop = FALSE]
    return(list(x = finite_rows(newdata), new = TRUE))
  }
  if (!is.list(newdata)) {
    qv_abort("newdata", paste0("must be a data frame holding the covariates of the fit, not ",
                               describe_kind(newdata)))
  }
  tt <- object$terms
  mf <- tryCatch(
    stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = object$xlevels),
    error = function(e) qv_abort("newdata", paste0("does not give the covariates of the fit: ",
                                                   conditionMessage(e))))
  cl <- attr(tt, "dataClasses")
  if (!is.null(cl)) {
    tryCatch(stats::.checkMFClasses(cl, mf),
             error = function(e) qv_abort("newdata", conditionMessage(e)))
  }
  x <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
  list(x = finite_rows(x), new = TRUE, data = newdata)
}

# A covariate matrix of new rows as a plain double matrix; NA is allowed (its
# row's predictions are NA), an infinite value is not.
finite_rows <- function(x) {
  x <- matrix(as.double(x), nrow(x), ncol(x))
  bad <- which(is.infinite(x))
  if (length(bad) > 0L) {
    qv_abort("newdata", paste0("must not hold infinite values: found ",
                               describe_position(x, bad[1L])))
  }
  x
}

# The observed outcomes of the rows to predict, for type "conditional".
prediction_outcomes <- function(object, rows, outcomes) {
  m <- length(object$ynames)
  n <- nrow(rows$x)
  if (is.null(outcomes)) {
    if (!rows$new) return(object$y)
    if (is.null(rows$data)) {
      qv_abort("outcomes", paste("is needed for type \"conditional\" with a covariate",
                                 "matrix as 'newdata': give the n x m 0/1 outcomes of its rows"))
    }
    f <- formula.qv_fit(object)
    # the outcomes as the formula's left-hand side reads them (outcome
    # factors of two levels as 0/1), or, where the model keeps no formula
    # (chains), the columns of the outcomes' names
    outcomes <- tryCatch(
      if (!is.null(f)) eval(f[[2L]], outcome_factors(f, rows$data, environment(f)),
                            environment(f))
      else as.matrix(as.data.frame(rows$data)[object$ynames]),
      error = function(e)
        qv_abort("newdata", paste0("must hold the outcomes for type \"conditional\" ",
                                   "(or give them as 'outcomes'): ", conditionMessage(e))))
  }
  if (is.data.frame(outcomes)) outcomes <- as.matrix(outcomes)
  if (is.null(dim(outcomes)) && m == 1L) outcomes <- matrix(outcomes, ncol = 1L)
  if (!(is.numeric(outcomes) || is.logical(outcomes)) || !is.matrix(outcomes) ||
      nrow(outcomes) != n || ncol(outcomes) != m) {
    qv_abort("outcomes", sprintf("must be a %d x %d matrix of 0 and 1, one row per row of 'newdata'",
                                 n, m))
  }
  v <- as.double(outcomes)
  if (any(!is.na(v) & v != 0 & v != 1)) {
    qv_abort("outcomes", "must hold only 0 and 1 (or NA)")
  }
  matrix(v, n, m)
}

#' Predictions from a maximum likelihood fit
#'
#' The probabilities the fitted joint model gives each row of the data, or of
#' new data: of every outcome pattern, of each outcome, or of each outcome
#' given the others; or the linear predictors.
#'
#' * `"marginal"`: the n x m matrix of P(y_j = 1 | x), the sum of the
#'   probabilities of the patterns with z_j = 1 (what [fitted()] returns).
#' * `"pattern"`: the n x 2^m matrix of the probability of every pattern,
#'   columns in the order of [qv_patterns()] (column r is the pattern of the
#'   binary digits of r - 1, outcome 1 the most significant) and named by
#'   the pattern, "0000", "0001", ..., "1111"; every row sums to 1.
#' * `"conditional"`: P(y_j = 1 | y_k for k != j, x), the logistic function
#'   of eta_j + sum_k theta_jk y_k, with the other outcomes as observed:
#'   those of the fit's data, of `newdata`'s response variables or of
#'   `outcomes`.  Its log odds ratios are the interactions theta.  Where
#'   outcomes are missing (`NA`) it is P(y_j = 1 | the observed y_k, k != j,
#'   x), the model summed over the other missing outcomes: for a missing
#'   cell, its probability given what was observed (an imputation).
#' * `"link"`: the n x m matrix of the linear predictors eta.
#'
#' `newdata` is, for a formula fit, a data frame holding the covariates;
#' the covariate matrix is built from the fit's terms, with its factor
#' levels and contrasts (as [predict.glm()] does).  For a matrix fit it is
#' a covariate matrix of the fit's p columns (intercept column included).
#' Rows with missing covariates give `NA`.
#'
#' `se.fit = TRUE` adds delta-method standard errors from the fit's
#' covariance matrix, for types `"marginal"` (with the gradient
#' d mu_j / d eta_l = Cov(z_j, z_l), d mu_j / d theta_kl = Cov(z_j, z_k z_l))
#' and `"link"`.
#'
#' @param object A fit of [qv_fit()].
#' @param newdata `NULL` for the fit's own rows, or new rows (see Details).
#' @param type `"marginal"`, `"pattern"`, `"conditional"` or `"link"`.
#' @param se.fit `TRUE` to return standard errors as well.
#' @param outcomes For type `"conditional"` with `newdata`: the n x m 0/1
#'   outcomes of its rows, when `newdata` does not hold them.
#' @param ... Not used.
#' @return A matrix with one row per row of the data (or of `newdata`); with
#'   `se.fit = TRUE` a list of `fit` and `se.fit`, matrices of that shape.
#'   For the fit's own rows, [napredict()] with the fit's `na.action`
#'   applies.
#' @seealso [fitted.qv_fit()], [simulate.qv_fit()], [predict.qv_mcmc()].
#' @examples
#' fit <- qv_fit(cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke,
#'               data = wheeze, form = "C")
#' nd <- data.frame(smoke = c(0, 1))
#' predict(fit, nd)
#' predict(fit, nd, se.fit = TRUE)$se.fit
#' round(predict(fit, nd, type = "pattern"), 3)
#' # each age given the others, for a child who wheezed at 7, 8 and 9 but
#' # not at 10
#' predict(fit, data.frame(smoke = 0, wheeze7 = 1, wheeze8 = 1, wheeze9 = 1,
#'                         wheeze10 = 0), type = "conditional")
#' @importFrom stats predict formula
#' @export
predict.qv_fit <- function(object, newdata = NULL,
                           type = c("marginal", "pattern", "conditional", "link"),
                           se.fit = FALSE, outcomes = NULL, ...) {
  type <- choose_one(type, c("marginal", "pattern", "conditional", "link"), "type")
  check_flag(se.fit, "se.fit")
  if (se.fit && !(type %in% c("marginal", "link"))) {
    qv_abort("se.fit", sprintf("is available for types \"marginal\" and \"link\", not \"%s\"",
                               type))
  }
  rows <- prediction_rows(object, newdata)
  m <- length(object$ynames)
  y <- if (type == "conditional") prediction_outcomes(object, rows, outcomes) else NULL
  w <- assoc_prediction_w(object, rows, newdata)
  out <- model_rows(object$form, m, rows$x, object$coefficients, type, y = y, w = w)
  if (type == "conditional") out <- impute_conditional(object, rows, y, out, w)
  colnames(out) <- if (type == "pattern") pattern_names(m) else object$ynames
  if (rows$new) rownames(out) <- rownames(newdata)
  if (!se.fit) return(if (rows$new) out else stats::napredict(object$na.action, out))
  se <- model_rows(object$form, m, rows$x, object$coefficients, paste0(type, "_se"),
                   vcov = object$vcov, w = w)
  dimnames(se) <- dimnames(out)
  if (!rows$new) {
    out <- stats::napredict(object$na.action, out)
    se <- stats::napredict(object$na.action, se)
  }
  list(fit = out, se.fit = se)
}

# match.arg() with a message naming the argument.
choose_one <- function(v, choices, name) {
  if (identical(v, choices)) return(choices[1L])
  if (!is.character(v) || length(v) != 1L || is.na(v) || !(v %in% choices)) {
    shown <- if (is.character(v) && length(v) == 1L) paste0("\"", v, "\"")
             else describe_kind(v)
    qv_abort(name, paste0("must be one of ", paste0("\"", choices, "\"", collapse = ", "),
                          ", not ", shown))
  }
  v
}

#' @describeIn predict.qv_fit The formula of a formula fit (`NULL` for a
#'   matrix fit), as [update()] needs it.
#' @param x A fit of [qv_fit()].
#' @export
formula.qv_fit <- function(x, ...) {
  f <- x$call$formula
  if (is.null(f) || is.null(x$terms)) return(NULL)
  stats::as.formula(eval(f, environment(x$terms)), env = environment(x$terms))
}
