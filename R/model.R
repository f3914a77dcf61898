# Model evaluation: the pattern table, the log-likelihood and the log
# posterior of the three forms, through the native routines permuta_,
# cloga_/clogb_/clogc_ and logposta_/logpostb_/logpostc_.

#' Table of all binary patterns
#'
#' The likelihood of m binary outcomes normalises over all 2^m outcome
#' patterns.  `qv_patterns()` returns the table of those patterns in the
#' order the library uses: row r holds the binary digits of r - 1, column 1
#' the most significant, so the first row is all zeros and the last all ones.
#'
#' @param m Number of outcomes, a whole number from 1 to 20.
#' @return An integer matrix with 2^m rows and m columns.
#' @examples
#' qv_patterns(3)
#' @export
qv_patterns <- function(m) {
  m <- check_count(m, "m", min = 1)
  check_patterns_cost(m, 1, name = "m")
  out <- .Fortran("permuta", nvar = as.integer(m), patterns = integer(2^m * m),
                  PACKAGE = "quorvel")
  matrix(out$patterns, 2^m, m)
}

#' Log-likelihood and log posterior at a parameter vector
#'
#' `qv_loglik()` evaluates the joint log-likelihood
#' \deqn{\ell(\beta) = \sum_i [s_i(y_i) - \log S_i]}{l(beta) = sum_i [s_i(y_i) - log S_i]}
#' of model form "A", "B" or "C" at the parameter vector `beta`;
#' `qv_logpost()` adds the log density of a multivariate normal prior on
#' `beta`, giving the unnormalised log posterior.
#'
#' The parameter vector is laid out as follows, for m outcomes and p columns
#' of `x` ([qv_fit()] names the elements the same way):
#' * form "A": p coefficients shared by all outcomes;
#' * form "B": p coefficients of outcome 1, then of outcome 2, ...;
#' * form "C": m intercepts (one per outcome, in place of column 1 of `x`,
#'   which must then be the column of ones), then p - 1 slopes of columns
#'   2 ... p shared by all outcomes;
#'
#' each followed by the m(m - 1)/2 interactions of the pairs (1,2), (1,3),
#' ..., (1,m), (2,3), ..., (m-1,m).
#'
#' @param beta Parameter vector, of the length the form needs (see Details):
#'   in the order of Details, or named as [qv_fit()] names the parameters
#'   (after the columns of `y` and `x`), in any order.
#' @param y Outcomes: an n x m matrix (or data frame) of 0 and 1, or a
#'   vector for one outcome.  `NA` marks an outcome that was not observed:
#'   `qv_loglik()` then gives the observed-data log-likelihood, each row
#'   contributing log P(observed outcomes | x), the model summed over the
#'   outcomes it does not know (computed by the package's engine, not the
#'   library routine, which has no missing values); rows whose outcomes are
#'   all missing contribute nothing.  `qv_logpost()` takes no missing
#'   outcomes.
#' @param x Covariates: an n x p numeric matrix (or data frame), used as it
#'   is (add the intercept column yourself); `NULL` is the intercept alone.
#' @param form Model form, "A", "B" or "C".
#' @param assoc Associations that depend on covariates, as for
#'   [qv_score()]; `NULL` (constant associations) evaluates the library's
#'   own routine, anything else the engine's weighted sum.
#' @param weights `qv_loglik()`: frequency weights, one non-negative number
#'   per row of `y`; `NULL` is 1 for every row.  A row of weight 2 counts as
#'   two identical rows.  With weights the value is the derivative engine's
#'   sum over the distinct rows (that of [qv_score()], which equals the
#'   library's routine on the repeated rows to rounding); without, it is
#'   the library's routine itself.
#' @param prior_mean Prior mean, a vector of the length of `beta`, or one
#'   number for all; `NULL` is 0.
#' @param prior_cov Prior covariance, a symmetric positive definite matrix,
#'   or one number for a common variance with no correlation; `NULL` is
#'   100 times the identity.
#' @return One number.  For `qv_logpost()` it is
#'   (T_lin - T_norm) + T_int plus the prior log density, where the
#'   negative log-likelihood behind `qv_loglik()` is
#'   T_norm - (T_lin + T_int); the two may therefore differ from each other
#'   in the last bits beyond the prior term.
#' @seealso [qv_fit()] for maximum likelihood, [qv_patterns()].
#' @examples
#' y <- cbind(c(1, 0, 1, 1), c(1, 0, 0, 1))
#' x <- cbind(1, c(0.5, -1, 0.2, 1.5))
#' qv_loglik(c(0.2, 0.4, 0.8), y, x, form = "A")
#' qv_logpost(c(0.2, 0.4, 0.8), y, x, form = "A",
#'            prior_mean = 0, prior_cov = diag(4, 3))
#' # form "C": an intercept per outcome, one shared slope, one interaction
#' qv_loglik(c(-0.1, 0.3, 0.4, 0.8), y, x, form = "C")
#' @export
qv_loglik <- function(beta, y, x = NULL, form = "A", weights = NULL, assoc = NULL) {
  form <- check_form(form)
  if (!is.null(weights)) weights <- check_weights(weights, NROW(y))
  d <- design_data(y = y, x = x, weights = weights, formula_ok = FALSE,
                   na.outcomes = "marginalize", assoc = assoc_arg(assoc, FALSE))
  check_form_x(form, d$x)
  beta <- check_beta(beta, form, ncol(d$y), ncol(d$x), r = assoc_count(d),
                     pn = param_names(form, d$ynames, d$xnames, d$assoc$wnames))
  if (is.null(weights) && !anyNA(d$y) && is.null(d$assoc)) {
    return(-library_negll(form, beta, d))
  }
  engine_eval(engine_data(form, d, d$weights), beta, 0L)$value
}

#' @rdname qv_loglik
#' @export
qv_logpost <- function(beta, y, x = NULL, form = "A", prior_mean = NULL, prior_cov = NULL) {
  form <- check_form(form)
  d <- design_data(y = y, x = x, formula_ok = FALSE)
  check_form_x(form, d$x)
  beta <- check_beta(beta, form, ncol(d$y), ncol(d$x), pn = param_names(form, d$ynames, d$xnames))
  prior <- check_prior(prior_mean, prior_cov, length(beta))
  native_logpost(form, beta, d, prior)
}

# The native negative log-likelihood of the form; the routine's name is
# spelled out for each form so that R's checks can see it.
clog <- function(form, ...) {
  switch(form,
         A = .Fortran("cloga", ..., PACKAGE = "quorvel"),
         B = .Fortran("clogb", ..., PACKAGE = "quorvel"),
         C = .Fortran("clogc", ..., PACKAGE = "quorvel"))
}

logpost <- function(form, ...) {
  switch(form,
         A = .Fortran("logposta", ..., PACKAGE = "quorvel"),
         B = .Fortran("logpostb", ..., PACKAGE = "quorvel"),
         C = .Fortran("logpostc", ..., PACKAGE = "quorvel"))
}

# The negative log-likelihood of checked data d at a checked beta.
native_negll <- function(form, beta, d) {
  m <- ncol(d$y)
  out <- clog(form, nvar = as.integer(m), nobs = as.integer(nrow(d$y)),
              ncov = as.integer(ncol(d$x)), nint = as.integer(m * (m - 1) / 2),
              y = as.integer(d$y), x = as.double(d$x), beta = as.double(beta),
              patterns = integer(2^m * m), negll = double(1))
  out$negll
}

# The log posterior of checked data d at a checked beta under a checked
# prior list(mean, cov).
native_logpost <- function(form, beta, d, prior) {
  m <- ncol(d$y)
  k <- length(beta)
  patterns <- .Fortran("permuta", nvar = as.integer(m), patterns = integer(2^m * m),
                       PACKAGE = "quorvel")$patterns
  out <- logpost(form, ncov = as.integer(ncol(d$x)), nint = as.integer(m * (m - 1) / 2),
                 beta = as.double(beta), pmean = as.double(prior$mean),
                 pcov = as.double(prior$cov), nobs = as.integer(nrow(d$y)),
                 nvar = as.integer(m), y = as.integer(d$y), x = as.double(d$x),
                 patterns = as.integer(patterns), logpost = double(1),
                 vv = double(k), acopy = double(k * k), ainv = double(k * k),
                 diff = double(k), indx = integer(k))
  out$logpost
}
