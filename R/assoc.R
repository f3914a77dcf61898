# Associations that depend on covariates: theta_jk(x) = gamma_jk0 +
# gamma_jk' w, with w the row of the model matrix of the `assoc` formula
# on the same data.  The model stays a canonical exponential family (its
# statistics z_j z_k w), so the engine's exact score and information serve
# it as they serve constant associations.
#
# Parameter layout: the linear predictors' coefficients as for constant
# associations, then one block of m(m-1)/2 per column of the association
# model matrix, in its column order, each block in pair order.  The block
# of the intercept is the constant association's, named "y1:y2", ...; the
# block of column "age" is named "y1:y2:age", ...  `assoc = ~ 1` is the
# constant association itself: no association columns, the engine's
# constant route, today's layout and bits.

#' The association formula
#'
#' `check_assoc(assoc)`: NULL for constant associations (`NULL` or a
#' formula with the intercept alone), otherwise the one-sided formula.
#' @noRd
check_assoc <- function(assoc) {
  if (is.null(assoc)) return(NULL)
  if (!inherits(assoc, "formula")) {
    qv_abort("assoc", paste0("must be a one-sided formula such as ~ age, not ",
                             describe_kind(assoc)))
  }
  if (length(assoc) != 2L) {
    qv_abort("assoc", "must be one-sided, as in ~ age: the outcomes' pairs are its left side")
  }
  tt <- stats::terms(assoc)
  labels <- attr(tt, "term.labels")
  if (length(labels) == 0L) {
    if (attr(tt, "intercept") == 1L) return(NULL)
    qv_abort("assoc", paste("has neither an intercept nor a term: every association would",
                            "be zero; use ~ 1 for constant associations"))
  }
  if (!is.null(attr(tt, "offset"))) {
    qv_abort("assoc", "has an offset() term: quorvel fits no offsets")
  }
  assoc
}

# The formula whose model frame holds the variables of both `formula` and
# `assoc`, so that missing values of either drop the same rows.
assoc_frame_formula <- function(formula, assoc) {
  if (is.null(assoc)) return(formula)
  out <- formula
  out[[3L]] <- call("+", formula[[3L]], assoc[[2L]])
  out
}

#' The association design on a model frame's rows
#'
#' `assoc_design(assoc, mf)`: list(w, wnames, terms, xlevels, contrasts),
#' `w` the double n x r model matrix of the one-sided formula `assoc` on
#' the model frame `mf` (which holds its variables), and what predictions
#' on new data need.  NULL for constant associations.
#' @noRd
assoc_design <- function(assoc, mf) {
  if (is.null(assoc)) return(NULL)
  tt <- stats::delete.response(stats::terms(assoc))
  # the calls that rebuild the variables on new data (poly()'s coefficients,
  # ...), as model.frame() records them for the terms of its formula
  vars <- attr(tt, "variables")
  predvars <- vars
  for (i in seq_along(vars)[-1L]) {
    v <- mf[[deparse1(vars[[i]])]]
    if (!is.null(v)) predvars[[i]] <- stats::makepredictcall(v, vars[[i]])
  }
  attr(tt, "predvars") <- predvars
  w <- tryCatch(stats::model.matrix(tt, mf),
                error = function(e) qv_abort("assoc", paste0("cannot be evaluated: ",
                                                             conditionMessage(e))))
  contrasts <- attr(w, "contrasts")
  attr(w, "assign") <- NULL
  attr(w, "contrasts") <- NULL
  check_assoc_matrix(w, "assoc")
  list(formula = assoc, w = w, wnames = colnames(w), terms = tt,
       xlevels = stats::.getXlevels(tt, mf), contrasts = contrasts)
}

#' The association design of the matrix interface
#'
#' `assoc_from_env(assoc, n)`: the one-sided formula evaluated in its own
#' environment (its variables vectors of length n), or a numeric n x r
#' matrix used as it is (add the intercept column yourself); NULL for
#' constant associations.
#' @noRd
assoc_from_env <- function(assoc, n) {
  if (is.matrix(assoc) || is.data.frame(assoc)) {
    w <- as.matrix(assoc)
    if (!is.numeric(w) || nrow(w) != n) {
      qv_abort("assoc", sprintf("must be a numeric matrix with %d rows (one per row of 'y')", n))
    }
    storage.mode(w) <- "double"
    colnames(w) <- fill_names(colnames(w), ncol(w), "w")
    if (all(w[, 1L] == 1) && colnames(w)[1L] == "w1") colnames(w)[1L] <- "(Intercept)"
    check_assoc_matrix(w, "assoc")
    return(list(formula = NULL, w = w, wnames = colnames(w), terms = NULL, xlevels = NULL,
                contrasts = NULL))
  }
  assoc <- check_assoc(assoc)
  if (is.null(assoc)) return(NULL)
  mf <- tryCatch(stats::model.frame(assoc, data = NULL, na.action = stats::na.pass),
                 error = function(e) qv_abort("assoc", paste0("cannot be evaluated: ",
                                                              conditionMessage(e))))
  if (nrow(mf) != n) {
    qv_abort("assoc", sprintf("has variables of %d rows, but 'y' has %d", nrow(mf), n))
  }
  assoc_design(assoc, mf)
}

check_assoc_matrix <- function(w, lab) {
  bad <- which(!is.finite(w))
  if (length(bad) > 0L) {
    qv_abort(lab, sprintf(paste("gives a model matrix with a missing or infinite value",
                                "(row %d); with na.action = na.omit rows with missing",
                                "values are dropped"), (bad[1L] - 1L) %% nrow(w) + 1L))
  }
  if (ncol(w) > 0L) {
    q <- qr(w, tol = 1e-11)
    if (q$rank < ncol(w)) {
      aliased <- colnames(w)[q$pivot[seq.int(q$rank + 1L, ncol(w))]]
      qv_abort(lab, sprintf(paste("gives an association model matrix of rank %d with %d",
                                  "columns: %s is a linear combination of the others;",
                                  "drop it"),
                            q$rank, ncol(w), paste0("'", aliased, "'", collapse = ", ")))
    }
  }
  invisible(w)
}

# r, the association columns of checked data d: 0 for constant associations.
assoc_count <- function(d) if (is.null(d$assoc)) 0L else ncol(d$assoc$w)

# The names of the interaction parameters: "y1:y2", ... for the intercept
# block (and for constant associations), "y1:y2:age", ... for column "age".
assoc_param_names <- function(pairs, wnames) {
  if (is.null(wnames) || length(pairs) == 0L) return(pairs)
  unlist(lapply(wnames, function(v) {
    if (identical(v, "(Intercept)")) pairs else paste0(pairs, ":", v)
  }), use.names = FALSE)
}

# The engine's shape and rows of checked data d: integer(3) and x for
# constant associations; integer(4) with r and cbind(x, w) otherwise.
assoc_shape <- function(shape, d) {
  if (is.null(d$assoc)) shape else c(shape, assoc_count(d))
}

assoc_rows <- function(x, d) {
  if (is.null(d$assoc)) x else cbind(x, d$assoc$w)
}

# The association values of the rows a prediction of `object` is for
# (prediction_rows(object, newdata) gave `rows`): the fit's own, or the
# association formula's model matrix on `newdata`; NULL for constant
# associations.
assoc_prediction_w <- function(object, rows, newdata) {
  a <- object$assoc
  if (is.null(a)) return(NULL)
  if (!rows$new) return(a$w)
  if (is.null(a$terms)) {
    qv_abort("newdata", paste("cannot give the association values of a fit whose 'assoc'",
                              "was a matrix: predict its own rows (newdata = NULL)"))
  }
  mf <- tryCatch(stats::model.frame(a$terms, newdata, na.action = stats::na.pass,
                                    xlev = a$xlevels),
                 error = function(e) qv_abort("newdata", conditionMessage(e)))
  w <- stats::model.matrix(a$terms, mf, contrasts.arg = a$contrasts)
  attr(w, "assign") <- NULL
  attr(w, "contrasts") <- NULL
  w
}

# Fits (or the data of chains) with covariate-dependent associations:
# refused by the methods that compute pattern probabilities outside the
# engine.
refuse_assoc <- function(object, what, arg = "object") {
  if (!is.null(object$assoc)) {
    qv_abort(arg, sprintf(paste("has associations that depend on covariates",
                                     "(assoc = %s): %s is not available for such fits"),
                               if (is.null(object$assoc$formula)) "a matrix"
                               else deparse1(object$assoc$formula), what))
  }
  invisible(object)
}

# The `assoc` argument of the fitting functions: a checked formula (NULL for
# constant associations), or with matrices also a numeric matrix.
assoc_arg <- function(assoc, has_formula) {
  if ((is.matrix(assoc) || is.data.frame(assoc)) && !has_formula) return(assoc)
  check_assoc(assoc)
}

# The n x m(m-1)/2 interactions theta_jk(w_i) of a fit's rows at beta.
row_interactions <- function(fit, beta) {
  m <- length(fit$ynames)
  nint <- (m * (m - 1L)) %/% 2L
  n <- nrow(fit$x)
  if (is.null(fit$assoc)) return(matrix(rep(interactions_of(beta, m), each = n), n, nint))
  w <- fit$assoc$w
  gamma <- matrix(beta[length(beta) - ncol(w) * nint + seq_len(ncol(w) * nint)], nint, ncol(w))
  w %*% t(gamma)
}
