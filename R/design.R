# The data of a model: outcomes and covariates from a formula with a data
# frame, in the style of glm, or from matrices.

#' Outcomes and covariates from a formula or from matrices
#'
#' `design_data(formula, data, y, x)` returns list(y, x, ynames, xnames):
#' `y` the integer n x m outcome matrix, `x` the double n x p covariate
#' matrix, and the names of their columns.
#'
#' * Formula: `cbind(y1, y2, y3) ~ x1 + x2`, variables looked up in `data`
#'   and then in the formula's environment; the covariate matrix is
#'   [model.matrix()] of the right-hand side, so it has an intercept column
#'   unless the formula says `- 1`, and factors become indicator columns.
#'   Incomplete rows are not dropped: a missing value is an error.
#' * Matrices: `y` (n x m, or a vector for one outcome) and `x` (n x p) as
#'   they are; `x = NULL` is the intercept alone.  Columns without names are
#'   called y1, y2, ... and x1, x2, ..., except that an unnamed first column
#'   of ones in `x` is called "(Intercept)", as in the formula interface.
#' @noRd
design_data <- function(formula = NULL, data = NULL, y = NULL, x = NULL) {
  if (!is.null(formula)) {
    if (!is.null(y)) {
      qv_abort("y", "must be NULL when 'formula' is given: give a formula with 'data', or the matrices 'y' and 'x'")
    }
    if (!is.null(x)) {
      qv_abort("x", "must be NULL when 'formula' is given: give a formula with 'data', or the matrices 'y' and 'x'")
    }
    d <- design_from_formula(formula, data)
  } else {
    if (is.null(y)) {
      qv_abort("formula", "is missing: give a formula such as cbind(y1, y2) ~ x1 with 'data', or the matrices 'y' and 'x'")
    }
    if (!is.null(data)) {
      qv_abort("data", "is only used with 'formula'; with the matrices 'y' and 'x' leave it NULL")
    }
    d <- design_from_matrices(y, x)
  }
  check_patterns_cost(ncol(d$y), nrow(d$y))
  d
}

design_from_formula <- function(formula, data) {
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
  vars <- setdiff(all.vars(formula), ".")
  found <- vapply(vars, function(v) (!is.null(data) && v %in% names(data)) ||
                    exists(v, envir = env), logical(1))
  if (!all(found)) {
    where <- if (is.null(data)) "in the formula's environment" else "in 'data'"
    qv_abort("formula", sprintf("refers to %s not found %s: %s",
                                if (sum(!found) == 1L) "a variable" else "variables",
                                where, paste(vars[!found], collapse = ", ")))
  }
  mf <- tryCatch(
    stats::model.frame(formula, data = data, na.action = stats::na.pass,
                       drop.unused.levels = TRUE),
    error = function(e) qv_abort("formula", paste0("cannot be evaluated: ",
                                                   conditionMessage(e))))
  y <- stats::model.response(mf)
  if (is.factor(y) || is.character(y) || is.list(y)) {
    qv_abort("formula", paste0("has a response that is ", describe_kind(y),
                               "; the outcomes must be 0/1 numeric or logical columns"))
  }
  if (!is.matrix(y)) {
    y <- matrix(y, ncol = 1L, dimnames = list(NULL, deparse1(formula[[2L]])))
  }
  if (is.null(colnames(y))) colnames(y) <- paste0("y", seq_len(ncol(y)))
  missing_value <- function(v) is.na(v) & !is.nan(v)
  for (j in seq_len(ncol(y))) {
    nas <- which(missing_value(y[, j]))
    if (length(nas) > 0L) report_missing("data", colnames(y)[j], nas)
  }
  tt <- attr(mf, "terms")
  for (v in names(mf)[-1L]) {
    col <- mf[[v]]
    nas <- which(if (is.matrix(col)) rowSums(missing_value(col)) > 0 else missing_value(col))
    if (length(nas) > 0L) report_missing("data", v, nas)
  }
  x <- stats::model.matrix(tt, mf)
  contrasts <- attr(x, "contrasts")
  attr(x, "assign") <- NULL
  attr(x, "contrasts") <- NULL
  d <- check_design(y, x, ylab = "formula", xlab = "formula",
                    ywhat = "response", xwhat = "covariate matrix")
  ynames <- colnames(y)
  if (anyDuplicated(ynames)) {
    qv_abort("formula", paste0("has the outcome '", ynames[anyDuplicated(ynames)],
                               "' twice on its left"))
  }
  c(d, list(ynames = ynames, xnames = colnames(x), terms = stats::delete.response(tt),
            xlevels = stats::.getXlevels(tt, mf), contrasts = contrasts))
}

report_missing <- function(arg, variable, rows) {
  shown <- paste(utils::head(rows, 5L), collapse = ", ")
  if (length(rows) > 5L) shown <- paste0(shown, ", ...")
  qv_abort(arg, sprintf(paste("has %d missing value%s (NA) in variable '%s' (row%s %s);",
                              "incomplete rows are not dropped: remove them first,",
                              "for example with na.omit()"),
                        length(rows), if (length(rows) > 1L) "s" else "", variable,
                        if (length(rows) > 1L) "s" else "", shown))
}

design_from_matrices <- function(y, x) {
  if (is.null(x)) {
    n <- if (is.null(dim(y))) length(y) else nrow(y)
    x <- matrix(1, n, 1L, dimnames = list(NULL, "(Intercept)"))
  }
  ynames0 <- if (is.data.frame(y)) names(y) else colnames(y)
  xnames0 <- if (is.data.frame(x)) names(x) else colnames(x)
  d <- check_design(y, x)
  ynames <- fill_names(ynames0, ncol(d$y), "y")
  xnames <- fill_names(xnames0, ncol(d$x), "x")
  if (ncol(d$x) >= 1L && (is.null(xnames0) || !nzchar(xnames0[1L])) && all(d$x[, 1L] == 1)) {
    xnames[1L] <- "(Intercept)"
  }
  if (anyDuplicated(ynames)) {
    qv_abort("y", paste0("has the column name '", ynames[anyDuplicated(ynames)], "' twice"))
  }
  if (anyDuplicated(xnames)) {
    qv_abort("x", paste0("has the column name '", xnames[anyDuplicated(xnames)], "' twice"))
  }
  c(d, list(ynames = ynames, xnames = xnames))
}

fill_names <- function(nm, k, prefix) {
  default <- paste0(prefix, seq_len(k))
  if (is.null(nm)) return(default)
  nm[is.na(nm) | !nzchar(nm)] <- default[is.na(nm) | !nzchar(nm)]
  nm
}
