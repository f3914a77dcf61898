# Posterior predictions of chains: every prediction of predict.qv_fit
# evaluated at every posterior draw, summarised by its posterior mean and a
# credible interval.

#' Posterior predictions from chains
#'
#' Evaluates a prediction of [predict.qv_fit()] (`"marginal"`, `"pattern"`,
#' `"conditional"` or `"link"`) at every draw of the chains and gives, for
#' each row and column, its posterior mean and a credible interval at level
#' `level`: the highest-posterior-density interval or the equal-tail one,
#' both by [qv_interval()].
#'
#' `newdata` is a data frame for chains of a formula, whose terms, factor
#' levels and contrasts build its covariates, or a covariate matrix with
#' the columns of the chains' data (intercept column included) for chains
#' of matrices.  `NULL` predicts the chains' own rows.
#'
#' @param object Chains of [qv_sample()].
#' @param newdata `NULL`, or the rows to predict (see Details).
#' @param type As for [predict.qv_fit()].
#' @param level Level of the credible intervals.
#' @param interval `"hpd"` or `"equal-tail"`.
#' @param draws `TRUE` to return the predictions at every draw as well.
#' @param outcomes For type `"conditional"` with `newdata`: the 0/1 outcomes
#'   of its rows.
#' @param ... Not used.
#' @return A list of `fit` (posterior means), `lower` and `upper` (the
#'   interval), matrices with one row per row predicted and one column per
#'   outcome (per pattern for `"pattern"`), `level`, `interval`, and with
#'   `draws = TRUE` `draws`, an array draws x rows x columns.
#' @examples
#' set.seed(3)
#' d <- data.frame(x1 = rnorm(60))
#' d$y1 <- rbinom(60, 1, plogis(d$x1))
#' d$y2 <- rbinom(60, 1, 0.4)
#' ch <- qv_sample(cbind(y1, y2) ~ x1, data = d, n_iter = 500, n_burn = 100,
#'                 n_chains = 2)
#' p <- predict(ch, newdata = data.frame(x1 = c(-1, 0, 1)))
#' p$fit
#' p$lower
#' @export
predict.qv_mcmc <- function(object, newdata = NULL,
                            type = c("marginal", "pattern", "conditional", "link"),
                            level = 0.95, interval = c("hpd", "equal-tail"),
                            draws = FALSE, outcomes = NULL, ...) {
  type <- choose_one(type, c("marginal", "pattern", "conditional", "link"), "type")
  interval <- choose_one(interval, c("hpd", "equal-tail"), "interval")
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) || level <= 0 ||
      level >= 1) {
    qv_abort("level", "must be one number between 0 and 1")
  }
  check_flag(draws, "draws")
  like <- chains_as_fit(object)
  rows <- prediction_rows(like, newdata)
  y <- if (type == "conditional") prediction_outcomes(like, rows, outcomes) else NULL
  m <- length(like$ynames)
  beta <- t(as.matrix(object))
  w <- assoc_prediction_w(like, rows, newdata)
  # rows with the same covariates (and outcomes) have the same predictions
  distinct <- distinct_rows(cbind(rows$x, w, y))
  x <- rows$x[distinct$first, , drop = FALSE]
  if (!is.null(y)) y <- y[distinct$first, , drop = FALSE]
  if (!is.null(w)) w <- w[distinct$first, , drop = FALSE]
  n <- nrow(x)
  q <- if (type == "pattern") 2L^m else m
  cols <- if (type == "pattern") pattern_names(m) else like$ynames
  mean <- lower <- upper <- matrix(NA_real_, n, q, dimnames = list(NULL, cols))
  all <- if (draws) array(NA_real_, c(ncol(beta), n, q), list(NULL, NULL, cols)) else NULL
  alpha <- 1 - level
  # the engine's values at every draw for a chunk of rows at a time, so that
  # the rows x columns x draws array stays within about 2^23 doubles
  chunk <- max(1L, floor(2^23 / (q * ncol(beta))))
  for (c0 in seq(1L, n, by = chunk)) {
    at_rows <- c0:min(n, c0 + chunk - 1L)
    vals <- model_rows(like$form, m, x[at_rows, , drop = FALSE], beta, type,
                        y = if (is.null(y)) NULL else y[at_rows, , drop = FALSE],
                        w = if (is.null(w)) NULL else w[at_rows, , drop = FALSE])
    dim(vals) <- c(length(at_rows), q, ncol(beta))
    for (r in seq_along(at_rows)) {
      i <- at_rows[r]
      v <- t(matrix(vals[r, , ], q, ncol(beta)))
      mean[i, ] <- colMeans(v)
      if (all(is.finite(v))) {
        iv <- qv_interval(v, alpha = alpha)
        lower[i, ] <- iv[, if (interval == "hpd") "hpd_lower" else "et_lower"]
        upper[i, ] <- iv[, if (interval == "hpd") "hpd_upper" else "et_upper"]
      }
      if (draws) all[, i, ] <- v
    }
  }
  at <- distinct$index
  out <- list(fit = mean[at, , drop = FALSE], lower = lower[at, , drop = FALSE],
              upper = upper[at, , drop = FALSE], level = level, interval = interval)
  if (draws) out$draws <- all[, at, , drop = FALSE]
  out
}

# What prediction_rows() and prediction_outcomes() read of a fit, from the
# chains' data.
chains_as_fit <- function(object) {
  d <- attr(object, "data")
  terms <- attr(object, "terms")
  if (is.null(terms)) terms <- d$terms
  list(form = attr(object, "form"), x = d$x, y = d$y, ynames = d$ynames,
       xnames = d$xnames, terms = terms,
       xlevels = if (is.null(attr(object, "xlevels"))) d$xlevels else attr(object, "xlevels"),
       contrasts = if (is.null(attr(object, "contrasts"))) d$contrasts
                   else attr(object, "contrasts"),
       call = attr(object, "call"), assoc = d$assoc)
}
