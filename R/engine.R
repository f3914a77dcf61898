# The derivative engine of quorvel_ext: exact log-likelihood, score and
# information of the three forms, with frequency weights, over the distinct
# covariate rows of the data (src/ext/engine/engine.h).

form_code <- function(form) match(form, c("A", "B", "C")) - 1L

#' Threads of the engine
#'
#' The engine's sums over observations (log-likelihood, score, information,
#' per-observation scores) run on several threads.  The rows are cut into
#' blocks of a fixed size, which does not depend on the number of threads,
#' and the blocks' partial sums are combined in block order, so every
#' result is the same to the last bit whatever the number of threads.  The
#' per-row values (pointwise log-likelihoods, predictions, simulation) and
#' the grouping of many rows by distinct covariate row (a sort, from 65,536
#' rows on) run on them too, with the same results on any number.
#'
#' The number of threads is `getOption("quorvel.threads")` when that is
#' set (one positive whole number); otherwise every core the platform offers,
#' bounded by the environment variable `OMP_THREAD_LIMIT` and, while R
#' checks a package with its cores limited (`_R_CHECK_LIMIT_CORES_`, as
#' `R CMD check --as-cran` sets it), by 2.  A build without OpenMP runs on
#' one thread.  The threads are the engine's own, kept between evaluations
#' (asleep when idle); they take the blocks as they come free, so when
#' other processes keep some cores busy a thread that waits for its core
#' holds up an evaluation by one block at most, and every core stays the
#' better default.
#'
#' @return `qv_threads()`: the number of threads the next evaluation runs
#'   on, one integer.
#' @examples
#' old <- options(quorvel.threads = 2)
#' qv_threads()
#' options(old)
#' @export
qv_threads <- function() {
  n <- getOption("quorvel.threads")
  available <- .ext_call(engine_available_threads)
  if (is.null(n)) {
    limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
    if (nzchar(limit) && !identical(toupper(limit), "FALSE")) available <- min(available, 2L)
    return(as.integer(available))
  }
  if (!is.numeric(n) || length(n) != 1L || !is.finite(n) || n < 1 || n != round(n))
    qv_abort("options(quorvel.threads)", "must be one positive whole number")
  as.integer(min(n, available))
}

# The data of checked d (y, x) with checked weights, grouped once by
# distinct covariate row: what every evaluation of one fit reads, and the
# threads they run on (check_engine_cost: the evaluations' cost is checked
# here, naming `name`, the argument that gave the outcomes).
engine_data <- function(form, d, weights = NULL, name = "y") {
  n <- nrow(d$y)
  w <- if (is.null(weights)) rep(1, n) else as.double(weights)
  shape <- as.integer(assoc_shape(c(form_code(form), ncol(d$y), ncol(d$x)), d))
  if (anyNA(d$y)) {
    k <- form_dim(form, ncol(d$y), ncol(d$x), assoc_count(d))
    return(partial_engine_data(shape, d, w, k, name))
  }
  threads <- qv_threads()
  groups <- .ext_call(engine_groups, shape, as_integers(d$y), as_doubles(assoc_rows(d$x, d)),
                      w, threads)
  k <- form_dim(form, ncol(d$y), ncol(d$x), assoc_count(d))
  threads <- check_engine_cost(shape, length(groups$w), k, threads, name)
  list(shape = shape, groups = groups, k = k, threads = threads)
}

# The values of a checked matrix as the native routines read them (a
# vector of the storage type, its dim kept): as.integer() and as.double()
# copy a matrix to drop its attributes, which at 10^6 rows costs a copy of
# the data per call.
as_integers <- function(v) if (is.integer(v)) v else as.integer(v)
as_doubles <- function(v) if (is.double(v)) v else as.double(v)

# list(value, gradient, information) of the log-likelihood at beta; `what`
# 0: the value alone, 1: and the gradient, 2: and the information.
engine_eval <- function(e, beta, what = 2L) {
  if (!is.null(e$partial)) return(partial_eval(e, beta, what))
  .ext_call(engine_loglik, e$shape, e$groups, as.double(beta), as.integer(what), e$threads)
}

#' Exact score of the log-likelihood
#'
#' `qv_score()` returns the gradient of the log-likelihood of [qv_loglik()]
#' at `beta`, computed exactly (the model is a canonical exponential
#' family: the score is the sum over observations of
#' w_i D_i' (t(y_i) - E_i t), with t the outcomes and their pairwise
#' products and D_i the Jacobian of the linear predictors).  Hand it to an
#' optimiser together with [qv_loglik()].  With `hessian = TRUE` the
#' information matrix (minus the Hessian, which for this model does not
#' depend on the outcomes) is attached as attribute "information".
#'
#' @inheritParams qv_loglik
#' @param weights Frequency weights, one non-negative number per row of
#'   `y`; `NULL` is 1 for every row.  A row of weight 2 counts as two
#'   identical rows, as for [qv_loglik()].
#' @param hessian `TRUE` to attach the information matrix.
#' With missing outcomes (`NA` in `y`) it is the score of the observed-data
#' log-likelihood, the sum of w_i D_i' (E_i(t | observed) - E_i t), and
#' the information is the observed (Louis) information, which need not be
#' positive definite away from the maximum.
#' @param assoc Associations that depend on covariates, as in [qv_fit()]:
#'   `NULL` or `~ 1` for constant ones, a one-sided formula whose variables
#'   are vectors of the length of `y` in its environment, or a numeric
#'   matrix with a row per row of `y` (its columns used as they are).  With
#'   missing outcomes each row's completions take its own associations.
#' @return A named numeric vector of the length of `beta`.
#' @seealso [qv_loglik()], [qv_fit()].
#' @examples
#' y <- cbind(c(1, 0, 1, 1), c(1, 0, 0, 1))
#' x <- cbind(1, c(0.5, -1, 0.2, 1.5))
#' qv_score(c(0.2, 0.4, 0.8), y, x, form = "A")
#' # the same by central differences of the log-likelihood
#' f <- function(b) qv_loglik(b, y, x, form = "A")
#' b <- c(0.2, 0.4, 0.8)
#' sapply(1:3, function(j) {
#'   h <- 1e-6 * (seq_along(b) == j)
#'   (f(b + h) - f(b - h)) / 2e-6
#' })
#' @export
qv_score <- function(beta, y, x = NULL, form = "A", weights = NULL, hessian = FALSE,
                     assoc = NULL) {
  form <- check_form(form)
  weights <- check_weights(weights, NROW(y))
  d <- design_data(y = y, x = x, weights = weights, formula_ok = FALSE, engine = TRUE,
                   na.outcomes = "marginalize", assoc = assoc_arg(assoc, FALSE))
  check_form_x(form, d$x)
  pn <- param_names(form, d$ynames, d$xnames, d$assoc$wnames)
  beta <- check_beta(beta, form, ncol(d$y), ncol(d$x), pn = pn, r = assoc_count(d))
  weights <- d$weights
  hessian <- check_flag(hessian, "hessian")
  r <- engine_eval(engine_data(form, d, weights), beta, if (hessian) 2L else 1L)
  if (!all(is.finite(r$gradient)) || hessian && !all(is.finite(r$information))) {
    qv_abort("beta", sprintf(paste("gives a score that is not finite (largest |beta| %s):",
                                   "the pattern scores overflow; use moderate values"),
                             format(max(abs(beta)), digits = 3L)))
  }
  out <- stats::setNames(r$gradient, pn)
  if (hessian) attr(out, "information") <- structure(r$information, dimnames = list(pn, pn))
  out
}

#' Per-observation scores
#'
#' `qv_obs_scores(fit)` or `qv_obs_scores(beta = , y = , x = , form = ,
#' weights = )`: the n x k matrix whose row i is w_i D_i' (t(y_i) - E_i t),
#' the contribution of observation i to the score (sandwich's estfun); its
#' column sums are the score.
#' @noRd
qv_obs_scores <- function(fit = NULL, beta = NULL, y = NULL, x = NULL, form = NULL,
                          weights = NULL, assoc = NULL) {
  if (!is.null(fit)) {
    beta <- fit$coefficients
    y <- fit$y
    x <- fit$x
    form <- fit$form
    weights <- fit$weights
    assoc <- fit$assoc
  }
  n <- nrow(y)
  w <- if (is.null(weights)) rep(1, n) else as.double(weights)
  d <- list(assoc = assoc, y = y)
  shape <- as.integer(assoc_shape(c(form_code(form), ncol(y), ncol(x)), d))
  out <- if (anyNA(y)) partial_obs_terms(shape, y, assoc_rows(x, d), w, beta, scores = TRUE)
         else .ext_call(engine_obs_scores, shape, as.integer(y), as.double(assoc_rows(x, d)), w,
                        as.double(beta), qv_threads())
  colnames(out) <- names(beta)
  out
}

# The library's negative log-likelihood of checked d at a checked beta, as
# native_negll gives it, but interruptible: a long call (2^20 pattern scores
# or more) runs on a worker thread of quorvel_ext over copies of the
# arguments while R waits in slices of 0.1 s and checks for interrupts in
# between.  The routine and its inputs are those of the .Fortran call, so
# are the bits.
library_negll <- function(form, beta, d) {
  m <- ncol(d$y)
  n <- nrow(d$y)
  if (as.double(n) * 2^m < 2^20) return(native_negll(form, beta, d))
  routine <- switch(form, A = "cloga_", B = "clogb_", C = "clogc_")
  dims <- as.integer(c(m, n, ncol(d$x), m * (m - 1) / 2))
  job <- .ext_call(library_negll_start, .glue_address(routine), dims, as.integer(d$y),
                   as.double(d$x), as.double(beta))
  repeat {
    out <- .ext_call(library_negll_wait, job)
    if (!is.null(out)) return(out)
  }
}
