# Quantities of each row of the model, from the engine (row_values in
# src/ext/engine/engine.h): the pointwise log-likelihood, the pattern,
# marginal and conditional probabilities and the linear predictors.  The
# methods of fits and chains (predict, fitted, residuals, qv_log_lik, loo)
# ask here; R holds no copy of the model's arithmetic.

row_kinds <- c(log_likelihood = 0L, pattern = 1L, marginal = 2L, conditional = 3L, link = 4L,
               marginal_se = 5L, link_se = 6L)

# `what` of the rows of x (n x p) at beta (k, or k x draws: one column per
# draw), for a model of `form` with m outcomes; y (n x m of 0/1, NA
# allowed) for "log_likelihood" and "conditional".  One beta: an n x
# columns matrix; several: for "log_likelihood" a draws x n matrix,
# otherwise an n x columns x draws array.  A row with an NA covariate
# gets NA; so does a conditional probability given an NA outcome, and the
# log-likelihood of a row with one.  "marginal_se" and "link_se": the
# delta-method standard errors of the marginals and the link with the
# parameters' covariance `vcov` (k x k).  `w`: the rows' association
# values (n x r, R/assoc.R), NULL for constant associations.
model_rows <- function(form, m, x, beta, what, y = NULL, vcov = NULL, w = NULL) {
  n <- nrow(x)
  beta <- as.matrix(beta)
  shape <- as.integer(c(form_code(form), m, ncol(x), if (!is.null(w)) ncol(w)))
  if (!is.null(w)) x <- cbind(x, w)
  yi <- if (is.null(y)) NULL else {
    v <- matrix(as.integer(y), n, m)
    v[is.na(v)] <- 0L
    v
  }
  out <- .ext_call(engine_rows, shape, as.double(n), as.double(x), yi, as.double(beta),
                   row_kinds[[what]], if (is.null(vcov)) NULL else as.double(vcov),
                   qv_threads())
  draws <- ncol(beta)
  bad_x <- !stats::complete.cases(x)
  if (what == "log_likelihood") {
    bad <- bad_x | (if (is.null(y)) FALSE else !stats::complete.cases(y))
    if (any(bad)) out[, bad] <- NA_real_
    return(out)
  }
  if (any(bad_x)) out[bad_x, , ] <- NA_real_
  if (what == "conditional" && anyNA(y)) {
    na <- is.na(y)
    others <- (rowSums(na) - na) > 0
    for (d in seq_len(draws)) out[, , d][others] <- NA_real_
  }
  if (draws == 1L) dim(out) <- dim(out)[1:2]
  out
}

# The names of the 2^m patterns, "00..0" to "11..1" in qv_patterns' order.
pattern_names <- function(m) apply(qv_patterns(m), 1L, paste0, collapse = "")
