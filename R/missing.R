# Missing outcomes: the observed-data likelihood of partly observed outcome
# vectors, summed exactly over the outcomes that were not observed
# (src/ext/engine/missing.h), and what the fits report about them.

# The `na.outcomes` argument: "marginalize" or "omit".
check_na_outcomes <- function(v) {
  ok <- c("marginalize", "omit")
  if (!is.character(v) || length(v) < 1L || is.na(v[1L])) {
    qv_abort("na.outcomes", paste0("must be \"marginalize\" or \"omit\", not ", describe_kind(v)))
  }
  if (length(v) > 1L && identical(v, ok)) return(ok[1L])
  if (length(v) != 1L || !(v %in% ok)) {
    qv_abort("na.outcomes", paste0("must be \"marginalize\" or \"omit\", not \"",
                                   paste(v, collapse = "\", \""), "\""))
  }
  v
}

# The engine's data for y with missing outcomes (NA): the complete-data
# groups by distinct covariate row and the partial groups by covariates,
# missing set and observed values; engine_eval dispatches on `partial`.
# Its cost is checked as engine_data checks it, the partial groups counted
# as further rows (each costs at most what a distinct row costs).
partial_engine_data <- function(shape, d, w, k, name) {
  groups <- .ext_call(missing_groups, shape, as.integer(d$y), as.double(assoc_rows(d$x, d)), w)
  threads <- check_engine_cost(shape, length(groups$w) + length(groups$pw), k, qv_threads(),
                               name)
  list(shape = shape, groups = groups, k = k, partial = TRUE, threads = threads)
}

# list(value, gradient, information, complete_information) at beta; the
# information is the observed (Louis) one, the complete-data information
# sum_i w_i D_i' Cov_i(t) D_i beside it.
partial_eval <- function(e, beta, what) {
  .ext_call(missing_loglik, e$shape, e$groups, as.double(beta), as.integer(what), e$threads)
}

# The evaluator Newton-Raphson climbs with.  Complete data: the engine as it
# is.  Missing outcomes: the observed information need not be positive
# definite away from the maximum (the observed-data log-likelihood is not
# concave there); where it is not, the step uses the complete-data
# information, which is, and the step halving keeps the ascent.  With
# `from_start` (the marginal start, far from the maximum) the first step
# uses it too: there the observed information can be nearly singular or
# indefinite (bench/R/missing.R's data, 30% of the cells missing: smallest
# eigenvalue 1.6 beside a largest of 2300 at m = 8, -0.01 at m = 12), and
# its step overshoots to where the likelihood falls, to be halved back
# (three halvings at m = 8), while the complete-data step, an EM-like
# ascent, lands near enough for Newton's own steps.  The optimum does not
# depend on the steps.  The evaluator counts the steps taken on the
# complete-data information (attribute "state" of the closure, read by
# newton_fallbacks()).
newton_evaluator <- function(e, from_start = FALSE) {
  if (is.null(e$partial)) return(function(b, what) engine_eval(e, b, what))
  state <- new.env(parent = emptyenv())
  state$count <- 0L
  state$last <- FALSE
  state$first <- from_start
  f <- function(b, what) {
    r <- engine_eval(e, b, what)
    if (what >= 2L) {
      pd <- !state$first && all(is.finite(r$information)) &&
        !is.null(tryCatch(chol(r$information), error = function(err) NULL))
      state$first <- FALSE
      state$last <- !pd
      if (!pd) {
        state$count <- state$count + 1L
        r$information <- r$complete_information
      }
    }
    r
  }
  attr(f, "state") <- state
  f
}

# How many evaluations of evaluate (newton_evaluator) stood in the
# complete-data information for an indefinite observed one, and whether
# the last did; NULL for complete data.
newton_fallbacks <- function(evaluate) {
  state <- attr(evaluate, "state")
  if (is.null(state)) return(NULL)
  list(count = state$count, at_end = state$last)
}

#' Missing outcomes of a fit's data
#'
#' `missing_outcomes(y, na.outcomes, na.action)` returns list(cells, rows,
#' dropped, how): the number of missing outcome cells in the rows used,
#' the number of rows partly observed, the rows dropped for a missing
#' outcome by complete-case analysis (NA when that is not known), and the
#' choice made.
#' @noRd
missing_outcomes <- function(y, na.outcomes) {
  if (!anyNA(y)) return(list(cells = 0L, rows = 0L, how = na.outcomes))
  nas <- is.na(y)
  list(cells = sum(nas), rows = sum(rowSums(nas) > 0L), how = na.outcomes)
}

# The line of print and summary saying how the missing outcomes entered.
missing_line <- function(x) {
  mo <- x$missing_outcomes
  if (is.null(mo) || mo$cells == 0L) return(character(0))
  sprintf(paste("(%s missing in %s partly observed: the likelihood sums over",
                "the missing outcomes)"),
          count_of(mo$cells, "outcome cell"), count_of(mo$rows, "row"))
}

# The line saying Newton-Raphson ended where the observed information is
# not positive definite.
fallback_line <- function(x) {
  fb <- x$newton_fallbacks
  if (is.null(fb) || !isTRUE(fb$at_end)) return(character(0))
  paste("(the observed information is not positive definite at the estimate: the last",
        "Newton steps used the complete-data information)")
}

# Per observation of y with missing outcomes, at beta: with scores = TRUE
# the n x k matrix whose row i is the score w_i D_i' (E_i[t | y_O] - E_i t);
# otherwise the n x S matrix of l_i, row i's observed-data log-likelihood,
# at each of the S columns of beta.  One pass of the engine a column.
partial_obs_terms <- function(shape, y, x, w, beta, scores = FALSE) {
  r <- .ext_call(missing_obs_terms, shape, as.integer(y), as.double(x), as.double(w),
                 as.double(beta), scores, qv_threads())
  if (scores) r$scores else r$loglik
}

# Refuses missing outcomes for the random walk: the library's samplers
# have none; the no-U-turn sampler runs on the marginal posterior.
check_sampler_outcomes <- function(sampler, y) {
  if (sampler == "rwmh" && anyNA(y)) {
    qv_abort("sampler", sprintf(paste("\"rwmh\" runs the library's random walk, which takes no",
                                      "missing outcomes (%s here): use sampler = \"nuts\", which",
                                      "samples the posterior of the observed outcomes, or drop",
                                      "the incomplete rows"),
                                count_of(sum(is.na(y)), "missing cell")))
  }
  invisible(sampler)
}

# log P(y_i,O | x_i) of every row of y (missing outcomes NA) at each column
# of beta (k x draws): a draws x n matrix.  aw: the rows' association
# values (n x r), NULL for constant associations.
partial_row_loglik <- function(form, beta, x, y, aw = NULL) {
  beta <- as.matrix(beta)
  shape <- as.integer(c(form_code(form), ncol(y), ncol(x), if (!is.null(aw)) ncol(aw)))
  t(partial_obs_terms(shape, y, cbind(x, aw), rep(1, nrow(y)), beta))
}

# Type "conditional" of predict.qv_fit where outcomes are missing: in each
# row with an NA, P(y_j = 1 | the observed y_k, k != j, x) from the
# engine's conditional means, cell j made missing in turn; `full` is the
# complete-row formula's result, kept for the other rows; aw the rows'
# association values (NULL for constant associations).
impute_conditional <- function(object, rows, y, full, aw = NULL) {
  partial <- which(rowSums(is.na(y)) > 0L)
  if (length(partial) == 0L || !is.null(rows$offset)) return(full)
  x <- cbind(rows$x, aw)[partial, , drop = FALSE]
  yp <- y[partial, , drop = FALSE]
  ok <- rowSums(!is.finite(x)) == 0L
  m <- ncol(y)
  shape <- as.integer(c(form_code(object$form), m, ncol(rows$x), if (!is.null(aw)) ncol(aw)))
  for (j in seq_len(m)) {
    yj <- yp[ok, , drop = FALSE]
    yj[, j] <- NA
    storage.mode(yj) <- "integer"
    means <- .ext_call(missing_means, shape, yj, as.double(x[ok, , drop = FALSE]),
                       as.double(object$coefficients), qv_threads())
    full[partial[ok], j] <- means[, j]
  }
  full[partial[!ok], ] <- NA_real_
  full
}
