# Refitting with changed arguments, as update() does for glm, but with
# qv_fit's argument `form` kept apart from update's `formula.`.

#' Refit with changed arguments
#'
#' Refits a fit of [qv_fit()] with some arguments changed: a new model form
#' (`form = "C"`), a change of the formula in the style of
#' [update.formula()] (`. ~ . + x2`, given first or as `formula.`), or any
#' other argument of [qv_fit()] (`data = `, `method = `, ...).  A one-sided
#' `assoc` changes the fit's association formula the same way
#' (`assoc = ~ . + age`; `~ 1` when the fit has constant associations).
#'
#' [stats::update()]'s default method would take `form = "C"` for its own
#' argument `formula.`, which `form` abbreviates; this method matches
#' `formula.` only by its full name or by position, so `form` always means
#' the model form.
#'
#' @param object A fit of [qv_fit()].
#' @param ... A formula change (first and unnamed, or named `formula.`) and
#'   the arguments of [qv_fit()] to change; an argument set to `NULL` is
#'   removed from the call.
#' @param evaluate `TRUE` to refit, `FALSE` for the call alone.
#' @return The new fit, or its call when `evaluate = FALSE`.
#' @examples
#' f <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke
#' fA <- qv_fit(f, data = wheeze, form = "A")
#' fC <- update(fA, form = "C")
#' fC$call
#' update(fA, . ~ . - smoke, evaluate = FALSE)
#' @importFrom stats update
#' @export
update.qv_fit <- function(object, ..., evaluate = TRUE) {
  call <- object$call
  if (is.null(call)) qv_abort("object", "has no call to update")
  changes <- match.call(expand.dots = FALSE)$...
  if (is.null(changes)) changes <- list()
  nm <- names(changes)
  if (is.null(nm)) nm <- rep("", length(changes))
  new_formula <- NULL
  if ("formula." %in% nm) {
    new_formula <- eval(changes[["formula."]], parent.frame())
    changes <- changes[nm != "formula."]
    nm <- nm[nm != "formula."]
  }
  unnamed <- which(!nzchar(nm))
  if (length(unnamed) > 0L) {
    if (length(unnamed) > 1L || !is.null(new_formula)) {
      qv_abort("...", "must give at most one formula change and name every other argument")
    }
    new_formula <- eval(changes[[unnamed]], parent.frame())
    changes <- changes[-unnamed]
    nm <- nm[-unnamed]
  }
  if (!is.null(new_formula)) {
    # step() gives the change of a formula fit as text, "~ . - x2"
    if (is.character(new_formula) && length(new_formula) == 1L &&
        !is.null(formula.qv_fit(object))) {
      new_formula <- tryCatch(stats::as.formula(new_formula), error = function(e) new_formula)
    }
    if (!inherits(new_formula, "formula")) {
      qv_abort("formula.", paste0("must be a formula such as . ~ . + x2, not ",
                                  describe_kind(new_formula)))
    }
    old <- formula.qv_fit(object)
    if (is.null(old)) {
      qv_abort("formula.", paste("cannot change a fit from matrices 'y' and 'x':",
                                 "give new 'y' or 'x' instead"))
    }
    call$formula <- stats::update.formula(old, new_formula)
  }
  if ("assoc" %in% nm) {
    # a change of the association formula in the style of update.formula
    new_assoc <- eval(changes[["assoc"]], parent.frame())
    if (inherits(new_assoc, "formula") && length(new_assoc) == 2L) {
      old_assoc <- if (is.null(object$assoc$formula)) ~ 1 else object$assoc$formula
      changes[["assoc"]] <- stats::update.formula(old_assoc, new_assoc)
    }
  }
  for (a in nm) {
    if (!is.null(changes[[a]])) call[[a]] <- changes[[a]]
    else if (a %in% names(call)) call[[a]] <- NULL
  }
  if (!evaluate) return(call)
  eval(call, parent.frame())
}
