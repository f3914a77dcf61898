# Tidy summaries for the broom package: tidy() and glance() of a fit and
# tidy() of chains, registered on the generics package's generics when it
# is loaded, without a dependency on it.

# A data frame as a tibble when the tibble package is there (as broom's
# methods return), as a plain data frame otherwise.
as_tidy_frame <- function(df) {
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(df) else df
}

#' Tidy summaries of fits and chains
#'
#' Methods for the generics `tidy()` and `glance()` (of the generics
#' package, which broom re-exports).
#'
#' `tidy()` of a fit of [qv_fit()] has one row per parameter: `term`,
#' `estimate`, `std.error`, `statistic` (the Wald z) and `p.value`, and with
#' `conf.int = TRUE` the interval `conf.low`, `conf.high` of `confint()`
#' (profile likelihood; `conf.method = "Wald"` for Wald intervals).
#' `glance()` has one row: `form`, `npar`, `logLik`, `AIC`, `BIC`,
#' `deviance`, `df.residual` (see [deviance.qv_fit()]), `nobs`,
#' `converged` (`FALSE` when the optimiser did not converge or the maximum
#' lies at infinity) and `separation` (`TRUE` when it lies at infinity: the
#' fit is not to be trusted).
#'
#' `tidy()` of chains of [qv_sample()] has one row per parameter: `term`,
#' `estimate` (posterior mean), `std.error` (posterior standard deviation),
#' with `conf.int = TRUE` `conf.low`, `conf.high` (the HPD interval, or the
#' equal-tail interval with `conf.method = "quantile"`), the effective
#' sample size `ess` (the smaller of the bulk and tail effective sample
#' sizes of [summary.qv_mcmc()], the one its warning reads) and `rhat`.
#' `glance()` of chains has one row: `sampler`, `form`, `chains`, `draws`
#' (kept per chain), `npar`, `nobs`, `acceptance` (the mean over the
#' chains of the acceptance rate, or of the no-U-turn sampler's mean
#' acceptance statistic), `divergent` (divergent transitions, `NA` for the
#' random walk), `max_rhat` and `min_ess` (over the parameters).
#'
#' @param x A fit of [qv_fit()] or chains of [qv_sample()].
#' @param conf.int `TRUE` to add intervals.
#' @param conf.level Their level.
#' @param conf.method For a fit: `"profile"` or `"Wald"`; for chains:
#'   `"HPDinterval"` or `"quantile"`.
#' @param ... Not used.
#' @return A tibble (a data frame when the tibble package is not installed).
#' @name qv-tidy
#' @examples
#' fit <- qv_fit(cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke,
#'               data = wheeze, form = "A")
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   print(generics::tidy(fit, conf.int = TRUE))
#'   print(generics::glance(fit))
#' }
NULL

#' @rdname qv-tidy
#' @exportS3Method generics::tidy
tidy.qv_fit <- function(x, conf.int = FALSE, conf.level = 0.95,
                        conf.method = c("profile", "Wald"), ...) {
  conf.method <- choose_one(conf.method, c("profile", "Wald"), "conf.method")
  check_level(conf.level, "conf.level")
  s <- summary.qv_fit(x)$coefficients
  out <- data.frame(term = rownames(s), estimate = s[, 1L], std.error = s[, 2L],
                    statistic = s[, 3L], p.value = s[, 4L], row.names = NULL,
                    stringsAsFactors = FALSE)
  if (check_flag(conf.int, "conf.int")) {
    ci <- confint.qv_fit(x, level = conf.level, method = conf.method)
    out$conf.low <- unname(ci[, 1L])
    out$conf.high <- unname(ci[, 2L])
  }
  as_tidy_frame(out)
}

#' @rdname qv-tidy
#' @exportS3Method generics::glance
glance.qv_fit <- function(x, ...) {
  ll <- stats::logLik(x)
  as_tidy_frame(data.frame(form = x$form, npar = length(x$coefficients),
                           logLik = as.numeric(ll), AIC = stats::AIC(x),
                           BIC = stats::BIC(x), deviance = deviance.qv_fit(x),
                           df.residual = df.residual.qv_fit(x), nobs = stats::nobs(x),
                           converged = (is.null(x$optim$convergence) ||
                             x$optim$convergence == 0L) && length(x$separation) == 0L,
                           separation = length(x$separation) > 0L,
                           stringsAsFactors = FALSE))
}

#' @rdname qv-tidy
#' @exportS3Method generics::tidy
tidy.qv_mcmc <- function(x, conf.int = FALSE, conf.level = 0.95,
                         conf.method = c("HPDinterval", "quantile"), ...) {
  conf.method <- choose_one(conf.method, c("HPDinterval", "quantile"), "conf.method")
  check_level(conf.level, "conf.level")
  t <- summary.qv_mcmc(x, alpha = 1 - conf.level)$table
  out <- data.frame(term = rownames(t), estimate = t$mean, std.error = t$sd,
                    row.names = NULL, stringsAsFactors = FALSE)
  if (check_flag(conf.int, "conf.int")) {
    hpd <- conf.method == "HPDinterval"
    out$conf.low <- if (hpd) t$hpd_lower else t$et_lower
    out$conf.high <- if (hpd) t$hpd_upper else t$et_upper
  }
  out$ess <- pmin(t$ess_bulk, t$ess_tail)
  out$rhat <- t$rhat
  as_tidy_frame(out)
}

# A confidence level: one number strictly between 0 and 1.
check_level <- function(level, arg) {
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) || level <= 0 ||
      level >= 1) {
    qv_abort(arg, "must be one number between 0 and 1")
  }
  invisible(level)
}

#' @rdname qv-tidy
#' @exportS3Method generics::glance
glance.qv_mcmc <- function(x, ...) {
  dg <- chain_diagnostics(x)
  info <- nuts_run_info(x)
  d <- attr(x, "data")
  w <- if (is.null(d$weights)) rep(1, nrow(d$y)) else d$weights
  sampler <- attr(x, "sampler")
  as_tidy_frame(data.frame(sampler = if (is.null(sampler)) "rwmh" else sampler,
                           form = attr(x, "form"), chains = length(x),
                           draws = nrow(as.matrix(x[[1L]])), npar = ncol(as.matrix(x[[1L]])),
                           nobs = sum(w), acceptance = mean(attr(x, "acceptance")),
                           divergent = if (is.null(info)) NA_real_ else sum(info$divergent),
                           max_rhat = max(dg[, "rhat"]),
                           min_ess = min(pmin(dg[, "ess_bulk"], dg[, "ess_tail"])),
                           stringsAsFactors = FALSE))
}
