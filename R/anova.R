# Likelihood-ratio tests of nested maximum likelihood fits, tabulated and
# printed as anova.glm(test = "Chisq") prints its analysis of deviance.

#' Likelihood-ratio tests of nested fits
#'
#' With one fit of a formula, `anova(fit)` is the sequential table of
#' `anova.glm()`: the terms of the formula are added one at a time, first to
#' last, to the model of the intercept alone (or of the first term, without
#' an intercept), each refitted in the same form, and each row gives the
#' change of degrees of freedom and of deviance (-2 log L) that its term
#' brings, the residual degrees of freedom and deviance after it, and the
#' likelihood-ratio test of the term given those before it.
#'
#' With several fits it compares two or more fits of [qv_fit()] to the same outcomes, each
#' nested in the next (or in the one before): the change of -2 log L from
#' one fit to the next is referred to the chi-squared distribution with the
#' change in the number of parameters as its degrees of freedom, as
#' `anova.glm(test = "Chisq")` does with deviances.
#'
#' A fit is nested in another when every set of linear predictors and
#' interactions it can give, the other can give too.  So on the same
#' covariates form A is nested in form C and form C in form B; and within
#' one form a fit on a subset of the covariates is nested in the fit on all
#' of them.  The check is exact: the design of the one fit (from its
#' parameters to the n x m linear predictors and the interactions) must lie
#' in the column space of the other's.  Fits to different outcomes, rows or
#' weights, or that are not nested, are refused, naming the argument.
#'
#' @param object,... Fits of [qv_fit()], from the smallest model to the
#'   largest (or the reverse).
#' @param test `"Chisq"` (or `"LRT"`) for the p-values, `FALSE` or `NULL`
#'   for none.
#' @return An object of class `c("anova", "data.frame")`, one row per fit:
#'   `Npar` (number of parameters), `-2 logLik`, `Df` and `Deviance` (the
#'   changes from the fit before) and `Pr(>Chi)`.  For one fit, one row per
#'   term after the first row `NULL`: `Df`, `Deviance`, `Resid. Df`,
#'   `Resid. Dev` and `Pr(>Chi)`, as [anova.glm()] gives them.
#' @seealso `lmtest::lrtest()`, which works with these fits too.
#' @examples
#' f <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke
#' fA <- qv_fit(f, data = wheeze, form = "A")
#' fC <- qv_fit(f, data = wheeze, form = "C")
#' fB <- qv_fit(f, data = wheeze, form = "B")
#' anova(fA, fC, fB)
#' anova(qv_fit(cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke + factor(id %% 2),
#'              data = wheeze, form = "B"))
#' @importFrom stats anova
#' @export
anova.qv_fit <- function(object, ..., test = "Chisq") {
  fits <- c(list(object), list(...))
  # the arguments as the caller wrote them (fits passed by do.call() are
  # values, not names: those are called by their position)
  labels <- vapply(as.list(substitute(list(object, ...)))[-1L],
                   function(e) paste(deparse(e, width.cutoff = 500L), collapse = " "), "")
  long <- nchar(labels) > 60L
  labels[long] <- sprintf("fit %d", which(long))
  if (!(is.null(test) || isFALSE(test) ||
        is.character(test) && length(test) == 1L && test %in% c("Chisq", "LRT"))) {
    qv_abort("test", "must be \"Chisq\", \"LRT\", FALSE or NULL")
  }
  if (length(fits) < 2L) return(anova_sequential(object, test))
  for (i in seq_along(fits)) {
    if (!inherits(fits[[i]], "qv_fit")) {
      qv_abort(labels[i], paste0("is not a fit of qv_fit(), but ", describe_kind(fits[[i]])))
    }
  }
  per_row <- any(vapply(fits, function(f) !is.null(f$assoc), logical(1)))
  designs <- lapply(fits, fit_design, per_row = per_row)
  for (i in seq_along(fits)[-1L]) {
    why <- different_data(fits[[1L]], fits[[i]])
    if (!is.null(why)) {
      qv_abort(labels[i], sprintf("is fitted to different data than '%s': %s",
                                  labels[1L], why))
    }
    a <- fits[[i - 1L]]
    b <- fits[[i]]
    da <- designs[[i - 1L]]
    db <- designs[[i]]
    if (!design_nested(da, db) && !design_nested(db, da)) {
      qv_abort(labels[i], sprintf(paste("is not nested with '%s' (form \"%s\" on %s against",
                                        "form \"%s\" on %s): neither model contains the other"),
                                  labels[i - 1L], b$form, paste(b$xnames, collapse = ", "),
                                  a$form, paste(a$xnames, collapse = ", ")))
    }
  }
  npar <- vapply(fits, function(f) length(f$coefficients), integer(1))
  dev <- vapply(fits, function(f) -2 * f$loglik, double(1))
  table <- data.frame(npar, dev, c(NA, diff(npar)), c(NA, -diff(dev)))
  dimnames(table) <- list(seq_along(fits), c("Npar", "-2 logLik", "Df", "Deviance"))
  if (!is.null(test) && !isFALSE(test)) {
    table <- stats::stat.anova(table, test = "Chisq", scale = 1, df.scale = Inf,
                               n = nrow(object$y))
  }
  notes <- vapply(fits, describe_fit, "")
  heading <- c("Analysis of Deviance Table (likelihood-ratio tests)\n",
               paste0("Model ", format(seq_along(fits)), ": ", notes, collapse = "\n"))
  structure(table, heading = heading, class = c("anova", "data.frame"))
}

# One line naming a fit's form and its model.
describe_fit <- function(fit) {
  f <- formula.qv_fit(fit)
  what <- if (!is.null(f)) {
    paste(deparse(f, width.cutoff = 500L), collapse = " ")
  } else {
    paste0("covariates ", paste(fit$xnames, collapse = ", "))
  }
  if (!is.null(fit$assoc)) {
    what <- paste0(what, ", assoc ", if (is.null(fit$assoc$formula)) "a matrix"
                   else paste(deparse(fit$assoc$formula, width.cutoff = 500L), collapse = " "))
  }
  sprintf("form %s, %s", fit$form, what)
}

# Why two fits are not fitted to the same data, or NULL when they are.
different_data <- function(a, b) {
  if (!identical(dim(a$y), dim(b$y))) {
    return(sprintf("%d x %d outcomes against %d x %d", nrow(b$y), ncol(b$y),
                   nrow(a$y), ncol(a$y)))
  }
  if (!identical(unname(a$y), unname(b$y))) return("the outcomes differ")
  if (!isTRUE(all.equal(fit_weights(a), fit_weights(b)))) return("the weights differ")
  NULL
}

# The linear map of a fit from its parameters to the n x m linear
# predictors and the interactions, as an (n m + nint) x k matrix; with
# per_row, the interactions of every row (n m + n nint rows), as fits whose
# associations depend on covariates need.
fit_design <- function(fit, per_row = FALSE) {
  k <- length(fit$coefficients)
  m <- length(fit$ynames)
  n <- nrow(fit$x)
  nint <- (m * (m - 1L)) %/% 2L
  vapply(seq_len(k), function(c) {
    e <- replace(double(k), c, 1)
    c(linear_predictors(fit$form, e, fit$x, m),
      if (per_row) row_interactions(fit, e) else interactions_of(e, m))
  }, double(n * m + if (per_row) n * nint else nint))
}

# TRUE when the model of design `ds` (fit_design()) lies within that of
# `db`: the columns of ds are in the column space of db, to a relative 1e-8.
design_nested <- function(ds, db) {
  if (ncol(ds) > ncol(db)) return(FALSE)
  res <- qr.resid(qr(db), ds)
  all(sqrt(colSums(res^2)) <= 1e-8 * pmax(1, sqrt(colSums(ds^2))))
}

# The sequential table of one formula fit: its terms added first to last,
# each model refitted (in the formula's environment, as drop1() refits) in
# the form of the fit.
anova_sequential <- function(object, test) {
  f <- formula.qv_fit(object)
  if (is.null(f)) {
    qv_abort("object", paste("is a fit from matrices 'y' and 'x': the sequential table adds",
                             "the terms of a formula; compare fits with anova(fit1, fit2)"))
  }
  tt <- stats::terms(f)
  labels <- attr(tt, "term.labels")
  intercept <- attr(tt, "intercept") == 1L
  if (length(labels) == 0L) {
    qv_abort("object", "has no terms to add: its formula has none on the right")
  }
  sizes <- if (intercept) 0:length(labels) else seq_along(labels)
  env <- environment(f)
  fits <- lapply(sizes, function(i) {
    if (i == length(labels)) return(object)
    rhs <- if (i == 0L) "1" else paste(labels[seq_len(i)], collapse = " + ")
    if (!intercept) rhs <- paste(rhs, "- 1")
    change <- stats::as.formula(paste(". ~", rhs))
    eval(update.qv_fit(object, change, evaluate = FALSE), env)
  })
  npar <- vapply(fits, function(g) length(g$coefficients), integer(1))
  dev <- vapply(fits, deviance.qv_fit, double(1))
  table <- data.frame(c(NA, diff(npar)), c(NA, -diff(dev)),
                      vapply(fits, df.residual.qv_fit, double(1)), dev)
  dimnames(table) <- list(c(if (intercept) "NULL", labels)[seq_along(fits)],
                          c("Df", "Deviance", "Resid. Df", "Resid. Dev"))
  if (!is.null(test) && !isFALSE(test)) {
    table <- stats::stat.anova(table, test = "Chisq", scale = 1, df.scale = Inf,
                               n = nrow(object$y))
  }
  heading <- c("Analysis of Deviance Table (likelihood-ratio tests)\n",
               sprintf("Form %s, %s\n", object$form,
                       paste(deparse(f[[2L]], width.cutoff = 500L), collapse = " ")),
               "Terms added sequentially (first to last)\n")
  structure(table, heading = heading, class = c("anova", "data.frame"))
}
