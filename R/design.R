# The data of a model: outcomes, covariates and weights from a formula with a
# data frame, in the style of glm, or from matrices.

#' Outcomes and covariates from a formula or from matrices
#'
#' `design_data(formula, data, y, x, weights, na.action, env)` returns
#' list(y, x, ynames, xnames, weights, na.action, terms, xlevels,
#' contrasts): `y` the integer n x m outcome matrix, `x` the double n x p
#' covariate matrix, the names of their columns, and `weights` the double
#' vector of the n observation weights (all 1 when none are given).
#'
#' * Formula: `cbind(y1, y2, y3) ~ x1 + x2`, variables looked up in `data`
#'   and then in the formula's environment, through [model.frame()] as
#'   [glm()] does; the covariate matrix is [model.matrix()] of the
#'   right-hand side, so it has an intercept column unless the formula says
#'   `- 1`, and factors become indicator columns.  `weights` is the
#'   unevaluated argument of the caller, evaluated in `data` and then in the
#'   formula's environment (so `weights = Freq` names a column).  Rows with
#'   a missing value go to `na.action` (NULL: `getOption("na.action")`);
#'   [na.fail()] refuses them naming the variable and the rows.  `terms` are
#'   the right-hand side's terms, `xlevels` and `contrasts` those of the
#'   factors, `na.action` what the action dropped (NULL if nothing), all for
#'   predictions on new data.
#' * Matrices: `y` (n x m, or a vector for one outcome) and `x` (n x p) as
#'   they are; `x = NULL` is the intercept alone; `weights` evaluated in
#'   `env`.  An unnamed column j is called yj (or xj), or yj.1, yj.2, ...
#'   when the caller gave that name to another column, except that an
#'   unnamed first column of ones in `x` is called "(Intercept)", as in the
#'   formula interface.  `terms`, `xlevels` and `contrasts` are NULL; a
#'   missing covariate is an error, and so is a missing outcome unless
#'   `na.outcomes` is given; `na.action` records the rows dropped.
#'
#' `na.outcomes`: NULL (a missing outcome is a missing row, as for any
#' variable), "marginalize" (a missing outcome is kept as NA, to be summed
#' over; only rows whose outcomes are all missing go to na.action, or with
#' matrices are dropped) or "omit" (complete-case analysis: rows with a
#' missing outcome go to na.action, or with matrices are dropped).
#' `assoc` (checked by check_assoc: NULL for constant associations) gives
#' element `assoc`, the association design of R/assoc.R: on the model
#' frame's rows for a formula (its variables' missing values drop rows as
#' the formula's do), in the formula's environment or as a matrix for
#' matrices.
#'
#' `subset` (the caller's unevaluated argument, evaluated as `weights` is)
#' keeps the rows it selects, before missing values are looked for.
#'
#' `formula_ok = FALSE` is for the functions that take matrices only.
#' `engine = TRUE` is for the functions that evaluate the model through the
#' engine: the number of outcomes is checked against the engine's limit,
#' and the cost of the evaluations by [engine_data()] once the rows are
#' grouped; otherwise against the library's pattern table.
#' `exact = FALSE` is for the pseudo-likelihood, which sums over no
#' patterns: it takes up to `max_pseudo_outcomes` outcomes.
#' @noRd
design_data <- function(formula = NULL, data = NULL, y = NULL, x = NULL, weights = NULL,
                        na.action = NULL, env = parent.frame(), formula_ok = TRUE,
                        subset = NULL, na.outcomes = NULL, engine = FALSE, exact = TRUE,
                        assoc = NULL) {
  if (!is.null(formula)) {
    if (!is.null(y)) {
      qv_abort("y", "must be NULL when 'formula' is given: give a formula with 'data', or the matrices 'y' and 'x'")
    }
    if (!is.null(x)) {
      qv_abort("x", "must be NULL when 'formula' is given: give a formula with 'data', or the matrices 'y' and 'x'")
    }
    d <- design_from_formula(formula, data, weights, na.action, env, subset, na.outcomes, assoc)
    ylab <- "formula"
  } else {
    if (is.null(y)) {
      if (formula_ok) {
        qv_abort("formula", "is missing: give a formula such as cbind(y1, y2) ~ x1 with 'data', or the matrices 'y' and 'x'")
      }
      qv_abort("y", "must be a matrix of 0/1 outcomes (one column per outcome), not NULL")
    }
    if (!is.null(data)) {
      qv_abort("data", "is only used with 'formula'; with the matrices 'y' and 'x' leave it NULL")
    }
    if (!is.null(na.action)) {
      qv_abort("na.action", paste("is only used with 'formula'; with the matrices 'y' and 'x'",
                                  "remove incomplete rows first"))
    }
    d <- design_from_matrices(y, x, na.outcomes)
    d$weights <- check_weights(eval_weights(weights, NULL, env), nrow(d$y))
    d$assoc <- assoc_from_env(assoc, nrow(d$y))
    keep <- subset_rows(eval_weights(subset, NULL, env, name = "subset"), nrow(d$y))
    if (!is.null(keep)) {
      d$y <- d$y[keep, , drop = FALSE]
      d$x <- d$x[keep, , drop = FALSE]
      d$weights <- d$weights[keep]
      if (!is.null(d$assoc)) d$assoc$w <- d$assoc$w[keep, , drop = FALSE]
    }
    d <- drop_unobserved_rows(d, na.outcomes)
    d <- c(d, list(terms = NULL, xlevels = NULL, contrasts = NULL))
    ylab <- "y"
  }
  if (!exact) check_pseudo_outcomes(ncol(d$y), name = ylab)
  else if (engine) check_engine_outcomes(ncol(d$y), name = ylab)
  else check_patterns_cost(ncol(d$y), nrow(d$y), name = ylab)
  d
}

design_from_formula <- function(formula, data, weights, na.action, caller = parent.frame(),
                                subset = NULL, na.outcomes = NULL, assoc = NULL) {
  if (!inherits(formula, "formula")) {
    qv_abort("formula", paste0("must be a formula such as cbind(y1, y2) ~ x1, not ",
                               describe_kind(formula)))
  }
  if (length(formula) != 3L) {
    qv_abort("formula", "must have the outcomes on its left, as in cbind(y1, y2) ~ x1")
  }
  if (!is.null(data) && !is.list(data)) {
    qv_abort("data", paste0("must be a data frame, not ", describe_kind(data)))
  }
  env <- environment(formula)
  if (is.null(env)) env <- parent.frame()
  model_formula <- formula
  formula <- assoc_frame_formula(formula, assoc)
  vars <- setdiff(all.vars(formula), ".")
  found <- vapply(vars, function(v) (!is.null(data) && v %in% names(data)) ||
                    exists(v, envir = env), logical(1))
  if (!all(found)) {
    where <- if (is.null(data)) "in the formula's environment" else "in 'data'"
    qv_abort("formula", sprintf("refers to %s not found %s: %s",
                                if (sum(!found) == 1L) "a variable" else "variables",
                                where, paste(vars[!found], collapse = ", ")))
  }
  data_lab <- if (is.null(data)) "formula" else "data"
  data <- outcome_factors(formula, data, env)
  # The model frame with its missing values passed (the formula's errors),
  # or given to the action (then the action's errors: the formula has been
  # evaluated once already).
  frame <- function(w, action, keep = NULL) {
    lab <- if (identical(action, stats::na.pass)) "formula" else "na.action"
    tryCatch(
      do.call(stats::model.frame,
              list(formula, data = data, weights = w, na.action = action,
                   subset = keep, drop.unused.levels = TRUE)),
      error = function(e) qv_abort(lab, paste0(if (lab == "formula") "cannot be evaluated: "
                                               else "fails on the model frame: ",
                                               conditionMessage(e))))
  }
  full <- frame(NULL, stats::na.pass)
  tt <- attr(full, "terms")
  if (!is.null(attr(tt, "offset"))) {
    offsets <- vapply(attr(tt, "variables")[1L + attr(tt, "offset")], deparse1, "")
    qv_abort("formula", sprintf(paste("has the term %s: quorvel fits no offsets; drop it,",
                                      "or give the variable as a covariate"),
                                paste(offsets, collapse = ", ")))
  }
  # NULL when no weights are given: then the frame of every row is `full`
  w <- eval_weights(weights, data, caller, env)
  if (!is.null(w)) w <- check_weights(w, nrow(full))
  keep <- subset_rows(eval_weights(subset, data, caller, env, name = "subset"), nrow(full))
  rows <- if (is.null(keep)) seq_len(nrow(full)) else keep
  action <- resolve_na_action(na.action)
  # the frame of the rows `subset` keeps, with the weights and the missing
  # values passed: `full` itself when it is that
  passed <- function() if (is.null(w) && is.null(keep)) full else frame(w, stats::na.pass, keep)
  if (identical(na.outcomes, "marginalize")) {
    mf <- outcome_aware_frame(passed(), action, data_lab)
  } else if (is.null(action) || identical(action, stats::na.fail)) {
    mf <- passed()
    report_missing_frame(mf, data_lab, "na.fail")
  } else {
    mf <- frame(w, action, keep)
    report_missing_frame(mf, data_lab, "the na.action given")
  }
  if (nrow(mf) == 0L) {
    qv_abort(data_lab, sprintf(paste("has no rows left once na.action has dropped the",
                                     "incomplete ones (%d of %d have a missing value)"),
                               sum(!stats::complete.cases(passed())), length(rows)))
  }
  # done with the na.pass frame of every row: when `mf` is another frame,
  # the two hold a copy of the outcomes each
  full <- NULL
  frame_both <- mf
  if (!is.null(assoc)) {
    # the formula's own frame on the rows kept, for its terms and design
    # (positions in the data: those of `subset`, less the rows dropped)
    dropped <- attr(mf, "na.action")
    if (length(dropped) > 0L) rows <- rows[-as.integer(dropped)]
    mf <- do.call(stats::model.frame,
                  list(model_formula, data = data, weights = w, subset = rows,
                       na.action = stats::na.pass, drop.unused.levels = TRUE))
    attr(mf, "na.action") <- dropped
  }
  # the response as model.response() gives it, without the row names it
  # would attach (a copy of the outcomes and n strings)
  y <- mf[[1L]]
  if (is.matrix(y) && ncol(y) == 1L) dim(y) <- NULL
  if (is.factor(y) || is.character(y) || is.list(y)) {
    qv_abort("formula", paste0("has a response that is ", describe_kind(y),
                               "; the outcomes must be 0/1 numeric or logical columns"))
  }
  if (!is.matrix(y)) {
    y <- matrix(y, ncol = 1L, dimnames = list(NULL, deparse1(formula[[2L]])))
  }
  # named in place only where a name is missing: y is the model frame's own
  # matrix, which renaming copies
  ynames <- fill_names(colnames(y), ncol(y), "y")
  if (!identical(colnames(y), ynames)) colnames(y) <- ynames
  tt <- attr(mf, "terms")
  # the right-hand side's terms: model.matrix() turns every variable of the
  # terms it is given into doubles, the outcomes too
  rhs <- stats::delete.response(tt)
  x <- stats::model.matrix(rhs, mf)
  contrasts <- attr(x, "contrasts")
  d <- check_design(y, x, ylab = "formula", xlab = "formula",
                    ywhat = "response", xwhat = "covariate matrix",
                    na_ok = identical(na.outcomes, "marginalize"))
  ynames <- colnames(y)
  if (anyDuplicated(ynames)) {
    qv_abort("formula", paste0("has the outcome '", ynames[anyDuplicated(ynames)],
                               "' twice on its left"))
  }
  c(d, list(ynames = ynames, xnames = colnames(x),
            weights = if (is.null(w)) rep(1, nrow(mf)) else as.double(stats::model.weights(mf)),
            na.action = attr(mf, "na.action"),
            terms = rhs,
            xlevels = stats::.getXlevels(tt, mf),
            contrasts = contrasts, assoc = assoc_design(assoc, frame_both)))
}

# Outcomes of the formula's left side given as factors of two levels, as
# glm() takes them: the first level counts as 0, the second as 1.  Returns
# `data` with each such variable replaced by its 0/1 codes (NA kept); a
# variable found in the formula's environment only goes into an
# environment in front of it.  A factor of another number of levels is
# refused, naming it.
outcome_factors <- function(formula, data, env) {
  lhs <- formula[[2L]]
  parts <- if (is.call(lhs) && identical(lhs[[1L]], as.name("cbind"))) as.list(lhs)[-1L]
           else list(lhs)
  for (e in parts) {
    if (!is.name(e)) next
    v <- as.character(e)
    in_data <- !is.null(data) && v %in% names(data)
    val <- if (in_data) data[[v]] else get0(v, envir = env)
    if (!is.factor(val)) next
    lv <- levels(val)
    if (length(lv) != 2L) {
      qv_abort("formula", sprintf(paste("has the outcome '%s', a factor of %s: an outcome",
                                        "factor needs two levels (the first counts as 0,",
                                        "the second as 1)"),
                                  v, count_of(length(lv), "level")))
    }
    codes <- as.integer(val) - 1L
    if (is.null(data)) data <- new.env(parent = env)
    if (is.environment(data)) assign(v, codes, envir = data) else data[[v]] <- codes
  }
  data
}

# The na.action function: a function, or the name of one (as
# getOption("na.action") gives it); NULL when there is none.
resolve_na_action <- function(na.action) {
  if (is.null(na.action)) na.action <- getOption("na.action")
  if (is.null(na.action)) return(NULL)
  if (is.character(na.action) && length(na.action) == 1L && !is.na(na.action)) {
    fun <- get0(na.action, mode = "function")
    if (is.null(fun)) {
      qv_abort("na.action", sprintf("names no function: \"%s\"", na.action))
    }
    return(fun)
  }
  if (!is.function(na.action)) {
    qv_abort("na.action", paste0("must be a function such as na.omit or na.fail, or its ",
                                 "name, not ", describe_kind(na.action)))
  }
  na.action
}

# Stops, naming every variable of the model frame with a missing value
# (the outcomes of a matrix response one by one) and the rows of the first,
# when any is left.
report_missing_frame <- function(mf, arg, why) {
  missing_value <- function(v) is.na(v) & !is.nan(v)
  found <- list()
  for (v in names(mf)) {
    col <- mf[[v]]
    if (is.matrix(col) && v == names(mf)[1L] && !is.null(colnames(col))) {
      for (j in which(colSums(missing_value(col)) > 0)) {
        found[[colnames(col)[j]]] <- which(missing_value(col[, j]))
      }
      next
    }
    nas <- which(if (is.matrix(col)) rowSums(missing_value(col)) > 0 else missing_value(col))
    if (length(nas) > 0L) found[[v]] <- nas
  }
  if (length(found) > 0L) report_missing(arg, found, why)
}

# found: the rows with a missing value, by variable.
report_missing <- function(arg, found, why) {
  rows <- found[[1L]]
  shown <- paste(utils::head(rows, 5L), collapse = ", ")
  if (length(rows) > 5L) shown <- paste0(shown, ", ...")
  counts <- vapply(found, length, integer(1))
  where <- paste0("'", names(found), "' (", vapply(counts, format_count, ""), ")",
                  collapse = ", ")
  if (length(found) == 1L) where <- paste0("'", names(found), "'")
  qv_abort(arg, sprintf(paste("has %s (NA) in %s %s (%s %s%s); with %s",
                              "incomplete rows are not dropped: use na.action = na.omit,",
                              "or remove them first"),
                        count_of(sum(counts), "missing value"),
                        if (length(found) > 1L) "variables" else "variable",
                        where, if (length(rows) > 1L) "rows" else "row", shown,
                        if (length(found) > 1L) paste0(" in '", names(found)[1L], "'") else "",
                        why))
}

# The model frame (all rows, weights included) after na.action for a fit
# that marginalises over missing outcomes: the action sees a missing
# outcome only in the rows whose outcomes are all missing (they carry no
# information), and missing covariates and weights as always; the rows it
# keeps keep their missing outcomes.
outcome_aware_frame <- function(full, action, data_lab) {
  # nothing missing: the standard actions keep every row
  standard <- list(NULL, stats::na.fail, stats::na.omit, stats::na.exclude, stats::na.pass)
  if (!any(vapply(full, anyNA, logical(1))) &&
      any(vapply(standard, identical, logical(1), action))) {
    return(full)
  }
  y <- full[[1L]]
  proxy <- full
  if (is.matrix(y)) {
    seen <- rowSums(!is.na(y)) > 0L
    y[is.na(y) & seen] <- 0
    proxy[[1L]] <- y
  }
  if (is.null(action) || identical(action, stats::na.fail)) {
    report_missing_frame(proxy, data_lab, "na.fail")
    return(full)
  }
  kept <- tryCatch(action(proxy), error = function(e)
    qv_abort("na.action", paste0("fails on the model frame: ", conditionMessage(e))))
  if (!is.data.frame(kept)) {
    qv_abort("na.action", paste0("fails on the model frame: it returned ", describe_kind(kept),
                                 ", not the data frame of the rows it keeps"))
  }
  omitted <- attr(kept, "na.action")
  if (is.null(omitted) || length(omitted) == 0L) return(full)
  mf <- full[-as.integer(omitted), , drop = FALSE]
  for (v in names(mf)) if (is.factor(mf[[v]])) mf[[v]] <- droplevels(mf[[v]])
  attr(mf, "terms") <- attr(full, "terms")
  attr(mf, "na.action") <- omitted
  mf
}

# The caller's `weights` argument (an unevaluated expression, or the value
# itself when the call was built by do.call), evaluated in `data` and then
# in the caller's frame `env` (where `weights = tab$count` was written),
# or failing that in `fallback` (the formula's environment, where
# model.frame evaluates it for glm).
eval_weights <- function(expr, data, env, fallback = env, name = "weights") {
  if (is.null(expr)) return(NULL)
  if (!is.language(expr)) return(expr)
  where <- function(enclos) if (is.null(data)) enclos else data
  tryCatch(eval(expr, where(env), env), error = function(e) {
    tryCatch(eval(expr, where(fallback), fallback),
             error = function(e2) qv_abort(name, paste0("cannot be evaluated: ",
                                                        conditionMessage(e))))
  })
}

# The rows a `subset` keeps, as positions (repeats allowed, as a bootstrap
# sample gives them): a logical vector of one value per row (NA drops the
# row, as in model.frame()) or positions in 1..n; NULL keeps every row.
subset_rows <- function(s, n) {
  if (is.null(s)) return(NULL)
  if (is.logical(s) && is.null(dim(s))) {
    if (length(s) != n) {
      qv_abort("subset", sprintf("must have one value per row (%d), not %d", n, length(s)))
    }
    keep <- which(s)
  } else if (is.numeric(s) && is.null(dim(s))) {
    if (anyNA(s) || any(s != round(s)) || any(s < 1) || any(s > n)) {
      qv_abort("subset", sprintf("must give row positions between 1 and %d", n))
    }
    keep <- as.integer(s)
  } else {
    qv_abort("subset", paste0("must be a logical vector or row positions, not ",
                              describe_kind(s)))
  }
  if (length(keep) == 0L) qv_abort("subset", "selects no rows")
  keep
}

#' Observation weights
#'
#' `check_weights(w, n)` returns the n weights as a plain double vector:
#' non-negative finite numbers, not all zero; NULL gives all 1.  A weight
#' w_i counts observation i as w_i observations in the likelihood.
#' @noRd
check_weights <- function(w, n, name = "weights") {
  if (is.null(w)) return(rep(1, n))
  if (!is.numeric(w) || is.factor(w) || !is.null(dim(w)) && sum(dim(w) != 1L) > 1L) {
    qv_abort(name, paste0("must be a numeric vector of one weight per observation, not ",
                          describe_kind(w)))
  }
  w <- as.vector(w)
  if (length(w) != n) {
    qv_abort(name, sprintf("must have one value per observation (%d), not %d", n, length(w)))
  }
  pos <- first_nonfinite(w)
  if (!is.null(pos)) qv_abort(name, paste0("must be finite and not missing: found ", pos))
  if (any(w < 0)) {
    qv_abort(name, paste0("must not be negative: found ", describe_position(w, which(w < 0)[1L])))
  }
  if (all(w == 0)) qv_abort(name, "are all zero: at least one observation needs a positive weight")
  as.double(w)
}

design_from_matrices <- function(y, x, na.outcomes = NULL) {
  if (is.null(x)) {
    n <- if (is.null(dim(y))) length(y) else nrow(y)
    x <- matrix(1, n, 1L, dimnames = list(NULL, "(Intercept)"))
  }
  ynames0 <- if (is.data.frame(y)) names(y) else colnames(y)
  xnames0 <- if (is.data.frame(x)) names(x) else colnames(x)
  d <- check_design(y, x, na_ok = !is.null(na.outcomes))
  intercept <- ncol(d$x) >= 1L && (is.null(xnames0) || is.na(xnames0[1L]) ||
                                     !nzchar(xnames0[1L])) && all(d$x[, 1L] == 1)
  if (intercept) {
    if (is.null(xnames0)) xnames0 <- character(ncol(d$x))
    xnames0[1L] <- "(Intercept)"
  }
  ynames <- fill_names(ynames0, ncol(d$y), "y")
  xnames <- fill_names(xnames0, ncol(d$x), "x")
  if (anyDuplicated(ynames)) {
    qv_abort("y", paste0("has the column name '", ynames[anyDuplicated(ynames)], "' twice"))
  }
  if (anyDuplicated(xnames)) {
    qv_abort("x", paste0("has the column name '", xnames[anyDuplicated(xnames)], "' twice"))
  }
  c(d, list(ynames = ynames, xnames = xnames))
}

# Names of k columns: those given, and for each column without one the
# default prefix + position, made unique against the names given.
fill_names <- function(nm, k, prefix) {
  default <- paste0(prefix, seq_len(k))
  if (is.null(nm)) return(default)
  empty <- is.na(nm) | !nzchar(nm)
  taken <- nm[!empty]
  for (j in which(empty)) {
    name <- default[j]
    i <- 0L
    while (name %in% taken) {
      i <- i + 1L
      name <- paste0(default[j], ".", i)
    }
    nm[j] <- name
    taken <- c(taken, name)
  }
  nm
}

# The rows of matrix data without the ones that carry no information: with
# "marginalize" those whose outcomes are all missing, with "omit" those with
# any missing outcome (complete-case analysis).  The rows dropped are
# recorded as na.omit records them.
drop_unobserved_rows <- function(d, na.outcomes) {
  if (is.null(na.outcomes) || !anyNA(d$y)) return(c(d, list(na.action = NULL)))
  nas <- is.na(d$y)
  drop <- if (na.outcomes == "omit") rowSums(nas) > 0L else rowSums(!nas) == 0L
  d$na.action <- NULL
  if (!any(drop)) return(c(d, list(na.action = NULL)))
  if (all(drop)) {
    qv_abort("y", sprintf("has no row with %s left (%d of %d rows have a missing outcome)",
                          if (na.outcomes == "omit") "all outcomes observed"
                          else "an observed outcome", sum(rowSums(nas) > 0L), nrow(d$y)))
  }
  rows <- which(drop)
  d$y <- d$y[!drop, , drop = FALSE]
  d$x <- d$x[!drop, , drop = FALSE]
  d$weights <- d$weights[!drop]
  if (!is.null(d$assoc)) d$assoc$w <- d$assoc$w[!drop, , drop = FALSE]
  c(d, list(na.action = structure(rows, names = as.character(rows), class = "omit")))
}
