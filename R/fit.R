# Maximum likelihood: qv_fit and the methods of its class "qv_fit".

#' Maximum likelihood fit of a joint model for binary outcomes
#'
#' Fits model form "A", "B" or "C" (see [quorvel-package]) by maximum
#' likelihood: Newton-Raphson on the exact score and information, or one of
#' the methods of [optim()] with the exact gradient.  Give the outcomes and
#' covariates either as a formula with a data frame, in the style of
#' [glm()], or as matrices `y` and `x`.
#'
#' The formula `cbind(y1, y2, y3) ~ x1 + x2` puts the 0/1 outcomes on the
#' left; the right-hand side is expanded by [model.matrix()], so it has an
#' intercept unless it says `- 1`, and a factor gives indicator columns.
#' The formula is evaluated by [model.frame()] as [glm()] evaluates it:
#' `weights` and the variables are looked up in `data` first, rows with a
#' missing value go to `na.action` (by default `getOption("na.action")`,
#' normally [na.omit()], which drops them; `print` and `summary` say how
#' many), and [na.fail()] refuses them, naming the variable and the rows.
#' An `offset()` term is refused.  Covariates that are linear combinations
#' of each other (perfectly collinear, so their coefficients are not
#' identified) are refused, naming the aliased columns.
#' With matrices, `x` is used as it is (`NULL` for the intercept alone) and
#' a missing covariate is an error.
#'
#' A missing outcome (`NA` in one cell of the outcomes) is a missing cell,
#' not a missing row: by default (`na.outcomes = "marginalize"`) each
#' observation contributes the probability of what was observed, the model
#' summed exactly over the outcomes that were not, log P(y_O | x) (under
#' missingness at random this is the full-information maximum likelihood;
#' the score is E(t | y_O) - E(t) and the standard errors come from the
#' observed (Louis) information).  `na.action` then sees only missing
#' covariates and weights and the rows whose outcomes are all missing;
#' `print` and `summary` say how many outcome cells were missing in how
#' many rows.  `na.outcomes = "omit"` is complete-case analysis: a missing
#' outcome makes the row missing, for `na.action` to drop or refuse.  Far
#' from the maximum the observed-data log-likelihood need not be concave;
#' where its information is not positive definite Newton's step uses the
#' complete-data information instead (the step halving keeps the ascent),
#' and the fit says so when that happened at the estimate.
#' Form "C" needs the intercept as column 1: its per-outcome intercepts take
#' that column's place.
#'
#' The parameters are named after the outcomes and covariates: for form "A"
#' the covariate names (e.g. `x1`); for form "B" `outcome:covariate` (e.g.
#' `y1:x1`); for form "C" `y1:(Intercept)`, ... and the covariate names of
#' the slopes; and for the interactions of every form `y1:y2`, `y1:y3`, ...
#'
#' The model is a canonical exponential family, so its score and its
#' information (observed = expected) are exact and cheap; the
#' log-likelihood is concave.  `method = "Newton"` (the default) starts at
#' `start` (zero), halves each step until the log-likelihood does not fall,
#' and stops when half the squared Newton decrement (the gain the next step
#' predicts) is below `control$tol` (1e-10), or after `control$maxit` (100)
#' iterations.  The information costs little more than the score (every
#' moment comes from one transform of the pattern probabilities), so Newton
#' is used at every number of outcomes: a quasi-Newton method needs many
#' more score evaluations.  Observations with identical covariate rows are
#' evaluated once.  The other methods are those of [optim()] with the exact
#' gradient; unless `control` says otherwise `maxit = 1000`,
#' `reltol = 1e-12` ("BFGS", "CG"); `factr = 1e3`, `pgtol = 0`
#' ("L-BFGS-B"); `maxit = 10000`, `reltol = 1e-12` ("Nelder-Mead").  The
#' standard errors come from the inverse of the exact information at the
#' estimate.  The log-likelihood of a fit without weights is the library's
#' own (minus [qv_loglik()]'s negative log-likelihood routine at the
#' estimate) while that routine's one pass over the n x 2^m pattern scores
#' is cheap (at most 2^24 of them); with weights, or beyond that size, it
#' is the engine's sum over the distinct rows, which equals it to rounding.
#' The fit's `loglik_source` says which ("library" or "engine").
#' When the gradient at the estimate of an [optim()] method shows that it
#' stopped more than 0.01 standard errors from the optimum (as
#' "Nelder-Mead" can), the fit warns.
#'
#' `weights` are frequency weights: a row of weight 3 counts as three
#' identical rows, a row of weight 0 as no row at all, so data tabulated as
#' counts of each outcome pattern per covariate group give the fit of the
#' raw rows.  `nobs()` is then the sum of the weights.
#'
#' When the maximum lies at infinity in some direction (separation, as in
#' logistic regression) the fit warns, and its estimates and standard
#' errors are not to be trusted.  It is seen either as an observed outcome
#' pattern with fitted probability numerically 1 (within 1e-10), or as
#' estimates that run away (beyond 10 in size) where the information is
#' numerically singular.
#'
#' @param formula A two-sided formula, outcomes on the left, e.g.
#'   `cbind(y1, y2) ~ x1 + x2`.  Leave it out to give `y` and `x`.
#' @param data A data frame holding the variables of `formula`.
#' @param form Model form, "A", "B" or "C".
#' @param y,x Outcome matrix (n x m, 0/1) and covariate matrix (n x p), when
#'   no formula is given.
#' @param weights Observation weights: `NULL` (all 1), or a vector of n
#'   non-negative numbers (for a formula, the name of a column of `data`
#'   such as `weights = Freq` will do, as in [glm()]); observation i counts
#'   as `weights[i]` observations.
#' @param na.action What to do with rows of the formula's variables that
#'   hold a missing value: a function such as [na.omit()], [na.exclude()] or
#'   [na.fail()], or its name; by default `getOption("na.action")`.  Only
#'   for the formula interface.
#' @param start Start of the optimisation, a vector of the length of the
#'   parameter vector, named as the parameters or in their order; `NULL` is
#'   all zeros.
#' @param method "Newton" (Newton-Raphson), or a method of [optim()]:
#'   "BFGS", "Nelder-Mead", "CG" or "L-BFGS-B"; or "pseudo" for the
#'   pseudo-likelihood fit of [qv_pseudo-class] (any number of outcomes).
#' @param control Newton-Raphson: a list of `maxit` and `tol`; otherwise a
#'   list of [optim()] control settings (not `fnscale`).
#' @param na.outcomes "marginalize" (the default): a missing outcome is
#'   summed over, every observation with an observed outcome counts;
#'   "omit": complete-case analysis, a row with a missing outcome is a
#'   missing row for `na.action`.  `method = "pseudo"` sums over no missing
#'   outcome: it refuses them unless `na.outcomes = "omit"`.
#' @param assoc Associations that depend on covariates: a one-sided formula
#'   such as `~ age`, evaluated on the same data (factors, interactions and
#'   `poly()` as in any model formula), so that each interaction becomes
#'   theta_jk(x) = gamma_jk0 + gamma_jk' w with w the row of its model
#'   matrix; `NULL` or `~ 1` (constant interactions) is the model above.
#'   The interactions' parameters are then one block per column of that
#'   model matrix, each in pair order, named `y1:y2` for the intercept and
#'   `y1:y2:age` for the column `age`.  The model stays a canonical
#'   exponential family.  With matrices `y` and `x`, the formula's
#'   variables are looked up in its environment, or `assoc` is a numeric
#'   matrix with a row per observation.  [predict()] (new data through the
#'   association formula's terms), [fitted()], [residuals()],
#'   [simulate()], [anova()] and [update()] (`assoc = ~ . + x2`) take such
#'   fits.  For `new_qv_fit()`: the association design (`w`, its model
#'   matrix on the rows used, `wnames`, `formula`, `terms`, `xlevels`,
#'   `contrasts`), `NULL` for constant associations.
#' @return An object of class "qv_fit" with methods `print`, `summary`,
#'   `coef`, `vcov`, `logLik` (so [AIC()] and [BIC()] work), `confint`
#'   (Wald intervals) and `nobs`.  Its elements: `coefficients`, `vcov`,
#'   `hessian` (the information at the estimate), `loglik`, `loglik_source`
#'   (where `loglik` comes from: "library" or "engine"), `nobs` (the sum
#'   of the weights), `form`, `ynames`, `xnames`, `y`, `x` (the rows used),
#'   `weights` (one per row of `y`), `call`, `method`, `iterations`,
#'   `gradient_norm` (the Euclidean norm of the score at the estimate),
#'   `optim` (what [optim()] returned, or the same fields for
#'   Newton-Raphson), `na.action` (the rows dropped, as [na.omit()] marks
#'   them; `NULL` if none), and for a formula fit `terms` (of the right-hand
#'   side), `xlevels` and `contrasts` (of its factors), which are `NULL` for
#'   a fit from matrices; `missing_outcomes` (list of `cells`, `rows`,
#'   `how`: the missing outcome cells and partly observed rows among the
#'   rows used, and `na.outcomes`) and, for Newton-Raphson,
#'   `newton_fallbacks` (`NULL` without missing outcomes; else the number
#'   of steps that used the complete-data information, and whether the
#'   last did); and `assoc`, the association design (`NULL` for
#'   constant associations).
#' @seealso [qv_loglik()]; `qv_sample()` for Bayesian fitting.
#' @examples
#' fit <- qv_fit(cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke,
#'               data = wheeze, form = "A")
#' fit
#' summary(fit)
#' AIC(fit)
#' confint(fit)
#'
#' # the same fit from matrices
#' y <- as.matrix(wheeze[, c("wheeze7", "wheeze8", "wheeze9", "wheeze10")])
#' fit2 <- qv_fit(y = y, x = cbind(1, smoke = wheeze$smoke), form = "A")
#' all.equal(coef(fit), coef(fit2))
#' @export
qv_fit <- function(formula, data = NULL, form = "A", y = NULL, x = NULL, weights = NULL,
                   na.action, start = NULL, method = "Newton", control = list(),
                   na.outcomes = c("marginalize", "omit"), assoc = NULL) {
  call <- match.call()
  form <- check_form(form)
  na.outcomes <- check_na_outcomes(na.outcomes)
  has_formula <- !missing(formula)
  if (identical(method, "pseudo")) {
    if (!is.null(assoc) && !is.null(assoc_arg(assoc, has_formula))) {
      qv_abort("assoc", paste("gives associations that depend on covariates, which",
                              "method = \"pseudo\" does not fit: leave it NULL"))
    }
    return(pseudo_fit(if (has_formula) formula else NULL, data, form, y, x, substitute(weights),
                      if (missing(na.action)) NULL else na.action, start, control, call,
                      parent.frame(), na.outcomes = na.outcomes))
  }
  d <- design_data(if (has_formula) formula else NULL, data, y, x,
                   weights = substitute(weights),
                   na.action = if (missing(na.action)) NULL else na.action,
                   env = parent.frame(), na.outcomes = na.outcomes, engine = TRUE,
                   assoc = assoc_arg(assoc, has_formula))
  m <- ncol(d$y)
  p <- ncol(d$x)
  w <- d$weights
  weighted <- any(w != 1)
  xlab <- if (has_formula) "formula" else "x"
  check_form_x(form, d$x, xlab = xlab)
  check_rank(d$x, d$xnames, w, xlab)
  k <- form_dim(form, m, p, assoc_count(d))
  if (k < 1L) {
    qv_abort(xlab, "gives a model without parameters: add a covariate or a second outcome")
  }
  pn <- check_param_names(param_names(form, d$ynames, d$xnames, d$assoc$wnames), xlab)
  start <- if (is.null(start)) rep(0, k)
           else check_beta(start, form, m, p, "start", pn, assoc_count(d))
  method <- check_method(method)
  control <- check_control(control, k, method)

  e <- engine_data(form, d, w, name = if (has_formula) "formula" else "y")
  value0 <- engine_eval(e, start, 0L)$value
  if (!is.finite(value0)) {
    qv_abort("start", sprintf(paste("gives a negative log-likelihood of %s: choose a",
                                    "start with moderate values"), format(-value0)))
  }
  evaluate <- newton_evaluator(e)
  opt <- if (method == "Newton") newton_search(evaluate, start, control)
         else optim_search(e, start, method, control)
  if (opt$convergence != 0L) {
    warning(sprintf("%s did not converge (code %d%s); the estimates may be poor",
                    if (method == "Newton") "Newton-Raphson" else "optim",
                    opt$convergence, convergence_reason(opt)), call. = FALSE)
  }
  final <- engine_eval(e, opt$par, 2L)
  hess <- final$information
  check_separation(opt$par, form, d, w, hess)
  vc <- hessian_inverse(hess)
  if (method != "Newton") check_optimum(e, opt, vc, method)
  loglik_source <- if (weighted || anyNA(d$y) || !is.null(d$assoc) ||
                       nrow(d$y) * 2^m > library_loglik_max) "engine"
                   else "library"
  loglik <- if (loglik_source == "engine") final$value else -native_negll(form, opt$par, d)
  names(opt$par) <- pn
  dimnames(hess) <- list(pn, pn)
  dimnames(vc) <- list(pn, pn)
  d$y <- structure(d$y, dimnames = list(NULL, d$ynames))
  d$x <- structure(d$x, dimnames = list(NULL, d$xnames))
  fit <- new_qv_fit(coefficients = opt$par, vcov = vc, hessian = hess, loglik = loglik,
                    nobs = sum(w), form = form,
                    ynames = d$ynames, xnames = d$xnames, y = d$y, x = d$x, call = call,
                    optim = opt, weights = w, method = method, iterations = opt$iterations,
                    gradient_norm = sqrt(sum(final$gradient^2)), na.action = d$na.action,
                    terms = d$terms, xlevels = d$xlevels, contrasts = d$contrasts,
                    loglik_source = loglik_source, assoc = d$assoc)
  fit$missing_outcomes <- missing_outcomes(d$y, na.outcomes)
  if (method == "Newton") fit$newton_fallbacks <- newton_fallbacks(evaluate)
  fit
}

# Most pattern scores (rows x 2^m) for which a fit's log-likelihood is the
# library's own pass (about 0.4 s at 25 ns a score); beyond it that pass
# would be a large share of the fit, and the engine's value is reported.
library_loglik_max <- 2^24

# Newton-Raphson on the exact score and information from `start`, given by
# evaluate(beta, what) as engine_eval gives them (a concave objective), halving
# the step until the log-likelihood does not fall, and stopping when half
# the squared Newton decrement, g' I^-1 g / 2 (the predicted gain of the
# next step), is below control$tol; then one more full step.  An information that is not positive
# definite (a flat direction, e.g. under separation) gets a ridge just large
# enough for a step.  Returns optim's fields (par, value = the negative
# log-likelihood, counts, convergence, message) and the iterations.
newton_search <- function(evaluate, start, control) {
  beta <- start
  r <- evaluate(beta, 2L)
  evals <- 1L
  converged <- FALSE
  iter <- 0L
  message <- NULL
  while (iter < control$maxit) {
    step <- newton_step(r$information, r$gradient)
    decrement <- sum(r$gradient * step)
    if (is.finite(decrement) && decrement / 2 <= control$tol) {
      converged <- TRUE
      # One more full step, kept when it shrinks the score: Newton's
      # quadratic convergence squares the remaining error of the estimate.
      rc <- evaluate(beta + step, 2L)
      evals <- evals + 1L
      if (is.finite(rc$value) && sum(rc$gradient^2) < sum(r$gradient^2)) {
        beta <- beta + step
        r <- rc
      }
      break
    }
    iter <- iter + 1L
    t <- 1
    repeat {
      cand <- beta + t * step
      rc <- evaluate(cand, 2L)
      evals <- evals + 1L
      if (is.finite(rc$value) && rc$value >= r$value) break
      t <- t / 2
      if (t < 2^-40) break
    }
    if (t < 2^-40) {
      message <- "no step increases the log-likelihood"
      break
    }
    beta <- cand
    r <- rc
  }
  list(par = beta, value = -r$value, counts = c("function" = evals, gradient = iter + 1L),
       convergence = if (converged) 0L else if (is.null(message)) 1L else 52L,
       message = message, iterations = iter)
}

# I^-1 g by Cholesky; with a ridge on the diagonal when I is not positive
# definite.
newton_step <- function(info, g) {
  ridge <- 0
  scale <- max(abs(diag(info)), 1e-8)
  repeat {
    fac <- tryCatch(chol(info + diag(ridge, nrow(info))), error = function(err) NULL)
    if (!is.null(fac)) return(backsolve(fac, forwardsolve(t(fac), g)))
    ridge <- if (ridge == 0) 1e-10 * scale else 10 * ridge
  }
}

# optim's methods on the engine's negative log-likelihood with its exact
# gradient.
optim_search <- function(e, start, method, control) {
  fn <- function(b) {
    v <- -engine_eval(e, b, 0L)$value
    if (is.finite(v)) v else .Machine$double.xmax
  }
  gr <- function(b) -engine_eval(e, b, 1L)$gradient
  opt <- if (method == "Nelder-Mead") stats::optim(start, fn, method = method, control = control)
         else stats::optim(start, fn, gr, method = method, control = control)
  opt$iterations <- unname(if (is.na(opt$counts[["gradient"]])) opt$counts[["function"]]
                           else opt$counts[["gradient"]])
  opt
}

#' @describeIn qv_fit Constructor of the class from its parts (no checks
#'   beyond their types); used by `qv_fit()`.
#' @param coefficients,vcov,hessian,loglik,nobs,ynames,xnames,call,optim,iterations,gradient_norm,terms,xlevels,contrasts,loglik_source
#'   The parts of a "qv_fit" object, as listed under Value.
#' @export
new_qv_fit <- function(coefficients, vcov, hessian, loglik, nobs, form, ynames, xnames,
                       y, x, call, optim, weights = NULL, method = "BFGS",
                       iterations = NA_integer_, gradient_norm = NA_real_, na.action = NULL,
                       terms = NULL, xlevels = NULL, contrasts = NULL,
                       loglik_source = "library", assoc = NULL) {
  stopifnot(is.double(coefficients), is.matrix(vcov), is.matrix(hessian),
            is.double(loglik), length(loglik) == 1L, form %in% c("A", "B", "C"),
            is.character(ynames), is.character(xnames))
  if (is.null(weights)) weights <- rep(1, NROW(y))
  structure(list(coefficients = coefficients, vcov = vcov, hessian = hessian,
                 loglik = loglik, nobs = if (nobs == round(nobs)) as.integer(nobs) else nobs,
                 form = form, ynames = ynames, xnames = xnames, y = y, x = x,
                 weights = as.double(weights), call = call, optim = optim, method = method,
                 iterations = as.integer(iterations), gradient_norm = gradient_norm,
                 na.action = na.action, terms = terms, xlevels = xlevels, contrasts = contrasts,
                 loglik_source = loglik_source, assoc = assoc),
            class = "qv_fit")
}

# Refuses a covariate matrix whose columns are linearly dependent (over the
# observations of positive weight), naming the columns that are linear
# combinations of the others: their coefficients are not identified.  The
# test is glm's: LINPACK's pivoted Householder QR (dqrdc2) of the weighted
# rows, a column counting as aliased when its remaining norm falls below
# 1e-11 of its own (glm.fit's min(1e-7, epsilon / 1000)), so the test does
# not depend on the scale of a column.
check_rank <- function(x, xnames, weights, lab) {
  p <- ncol(x)
  if (p == 0L) return(invisible(x))
  use <- weights > 0
  q <- qr(x[use, , drop = FALSE] * sqrt(weights[use]), tol = 1e-11)
  if (q$rank < p) {
    aliased <- xnames[q$pivot[seq.int(q$rank + 1L, p)]]
    qv_abort(lab, sprintf(paste("gives a covariate matrix of rank %d with %s: %s %s a linear",
                                "combination of the other columns (perfectly collinear",
                                "covariates), so %s not identified; drop %s"),
                          q$rank, count_of(p, "column"),
                          paste0("'", aliased, "'", collapse = ", "),
                          if (length(aliased) == 1L) "is" else "are",
                          if (length(aliased) == 1L) "its coefficient is"
                          else "their coefficients are",
                          if (length(aliased) == 1L) "it" else "them"))
  }
  invisible(x)
}

# Warns when an optim() method stopped short of the optimum.  With the
# exact gradient g and the inverse information V at the estimate, the
# Newton step V g measured in the metric of V, sqrt(g' V g), is how many
# standard errors the estimate lies from the optimum of the local
# quadratic; beyond 0.01 the fit is flagged.  A fit that optim already
# reports as not converged is not examined.
check_optimum <- function(e, opt, vc, method) {
  se <- sqrt(diag(vc))
  if (opt$convergence != 0L || anyNA(se) || any(se <= 0)) return(invisible(NA_real_))
  g <- engine_eval(e, opt$par, 1L)$gradient
  dist <- sqrt(max(0, sum(g * (vc %*% g))))
  if (is.finite(dist) && dist > 0.01) {
    warning(sprintf(paste("optim (method \"%s\") stopped about %s standard errors from the",
                          "optimum, by the gradient there, though it reports convergence:",
                          "the estimates are not the maximum likelihood estimates; refit",
                          "from start = coef(fit) with method = \"Newton\""),
                    method, format(dist, digits = 2L)),
            call. = FALSE)
  }
  invisible(dist)
}

# Warns when the maximum lies at infinity (separation, as in logistic
# regression), seen in either of two ways.  (1) Some observation's outcome
# pattern has fitted probability numerically 1; that needs large scores, so
# only a fit with a coefficient beyond 10 in size is examined, one
# observation (of positive weight) at a time.  (2) The estimates ran away:
# a coefficient beyond 10 in size where the information is numerically
# singular (reciprocal condition below 1e-10), the maximum's flat direction.
check_separation <- function(beta, form, d, w = NULL, info = NULL) {
  if (max(abs(beta)) <= 10) return(invisible(FALSE))
  rows <- if (is.null(w)) seq_len(nrow(d$y)) else which(w > 0)
  rows <- rows[rowSums(is.na(d$y[rows, , drop = FALSE])) == 0L]
  one <- vapply(rows, function(i) {
    di <- list(y = d$y[i, , drop = FALSE], x = d$x[i, , drop = FALSE])
    if (is.null(d$assoc)) return(native_negll(form, beta, di) < 1e-10)
    di$assoc <- list(w = d$assoc$w[i, , drop = FALSE])
    -engine_eval(engine_data(form, di), beta, 0L)$value < 1e-10
  }, logical(1))
  if (any(one)) {
    warning(sprintf(paste("fitted probability of the observed outcomes numerically 1 for",
                          "%d of %d observations: the maximum lies at infinity (separation),",
                          "so the estimates and standard errors are not to be trusted"),
                    sum(one), length(rows)), call. = FALSE)
    return(invisible(TRUE))
  }
  flat <- !is.null(info) && all(is.finite(info)) &&
    tryCatch(rcond(info) < 1e-10, error = function(err) TRUE)
  if (flat) {
    warning(sprintf(paste("the estimates run away (largest %s) where the information is",
                          "numerically singular: the maximum lies at infinity (separation),",
                          "so the estimates and standard errors are not to be trusted"),
                    format(max(abs(beta)), digits = 3)), call. = FALSE)
  }
  invisible(flat)
}

check_method <- function(method) {
  ok <- c("Newton", "BFGS", "Nelder-Mead", "CG", "L-BFGS-B")
  if (!is.character(method) || length(method) != 1L || !(method %in% ok)) {
    shown <- if (is.character(method) && length(method) == 1L) paste0("\"", method, "\"")
             else describe_kind(method)
    qv_abort("method", paste0("must be one of ", paste0("\"", ok, "\"", collapse = ", "),
                              ", not ", shown))
  }
  method
}

check_control <- function(control, k, method) {
  if (!is.list(control) || length(control) > 0L &&
      (is.null(names(control)) || !all(nzchar(names(control))))) {
    qv_abort("control", "must be a list of named optim() settings")
  }
  if ("fnscale" %in% names(control)) {
    qv_abort("control", "must not set 'fnscale': qv_fit always minimises the negative log-likelihood")
  }
  if (method == "Newton") {
    bad <- setdiff(names(control), c("maxit", "tol"))
    if (length(bad) > 0L) {
      qv_abort("control", paste0("has settings that Newton-Raphson does not take (",
                                 paste(bad, collapse = ", "), "): it takes maxit and tol"))
    }
    out <- utils::modifyList(list(maxit = 100L, tol = 1e-10), control)
    out$maxit <- check_count(out$maxit, "control$maxit", min = 1)
    if (!is.numeric(out$tol) || length(out$tol) != 1L || !is.finite(out$tol) || out$tol <= 0) {
      qv_abort("control", "has 'tol' that is not one positive number")
    }
    return(out)
  }
  defaults <- switch(method,
                     "L-BFGS-B" = list(maxit = 1000L, factr = 1e3, pgtol = 0, ndeps = 1e-5),
                     "Nelder-Mead" = list(maxit = 10000L, reltol = 1e-12),
                     list(maxit = 1000L, reltol = 1e-12, ndeps = 1e-5))
  if (is.null(defaults$ndeps) && is.null(control$ndeps)) {
    return(utils::modifyList(defaults, control))
  }
  out <- utils::modifyList(defaults, control)
  if (!is.numeric(out$ndeps) || !(length(out$ndeps) %in% c(1L, k)) ||
      any(!is.finite(out$ndeps)) || any(out$ndeps <= 0)) {
    qv_abort("control", sprintf("has 'ndeps' that is not one or %d positive numbers", k))
  }
  out$ndeps <- rep_len(as.double(out$ndeps), k)
  out
}

convergence_reason <- function(opt) {
  reason <- switch(as.character(opt$convergence),
                   "1" = "iteration limit reached: increase control$maxit",
                   "52" = , "51" = opt$message,
                   "10" = "degenerate Nelder-Mead simplex",
                   NULL)
  if (is.null(reason)) "" else paste0(": ", reason)
}

hessian_inverse <- function(hess) {
  k <- nrow(hess)
  sym <- (hess + t(hess)) / 2
  fac <- tryCatch(chol(sym), error = function(e) NULL)
  if (is.null(fac)) {
    warning(paste("the Hessian at the estimate is not positive definite, so there are",
                  "no standard errors: the maximum may lie at infinity (for example",
                  "under separation) or the fit has not converged"), call. = FALSE)
    return(matrix(NA_real_, k, k))
  }
  chol2inv(fac)
}

#' @export
format.qv_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  m <- length(x$ynames)
  c(sprintf("Joint model for %d binary outcome%s, form \"%s\" (%s), maximum likelihood",
            m, if (m == 1L) "" else "s", x$form, form_description(x$form)),
    paste("Call:", paste(deparse(x$call), collapse = "\n")),
    sprintf("%d observations, %d parameters", x$nobs, length(x$coefficients)),
    dropped_line(x$na.action),
    missing_line(x),
    fallback_line(x),
    "",
    "Coefficients:",
    utils::capture.output(print.default(format(x$coefficients, digits = digits),
                                        print.gap = 2L, quote = FALSE)),
    "",
    sprintf("Log-likelihood: %s (df = %d)   AIC: %s",
            format(x$loglik, digits = digits + 2L), length(x$coefficients),
            format(-2 * x$loglik + 2 * length(x$coefficients), digits = digits + 2L)),
    if (x$optim$convergence != 0L) sprintf("%s did not converge (code %d)",
                                           fit_method_label(x$method),
                                           x$optim$convergence))
}

# The line of print and summary saying how many rows na.action dropped;
# nothing when none were.
dropped_line <- function(na.action) {
  if (is.null(na.action) || length(na.action) == 0L) return(character(0))
  sprintf("(%s dropped for missing values by na.action)",
          count_of(length(na.action), "row"))
}

fit_method_label <- function(method) {
  if (is.null(method) || identical(method, "Newton")) "Newton-Raphson"
  else paste0("optim (", method, ")")
}

form_description <- function(form) {
  switch(form,
         A = "coefficients shared by all outcomes",
         B = "own coefficients per outcome",
         C = "own intercept per outcome, shared slopes")
}

#' @export
print.qv_fit <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

#' @export
summary.qv_fit <- function(object, ...) {
  est <- object$coefficients
  se <- sqrt(diag(object$vcov))
  z <- est / se
  table <- cbind(Estimate = est, `Std. Error` = se, `z value` = z,
                 `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  structure(list(call = object$call, form = object$form, coefficients = table,
                 loglik = object$loglik, df = length(est), nobs = object$nobs,
                 na.action = object$na.action,
                 missing_lines = c(missing_line(object), fallback_line(object)),
                 aic = stats::AIC(object), bic = stats::BIC(object),
                 convergence = object$optim$convergence, counts = object$optim$counts,
                 method = object$method, iterations = object$iterations,
                 gradient_norm = object$gradient_norm),
            class = "summary.qv_fit")
}

#' @export
print.summary.qv_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Joint model for binary outcomes, form \"%s\" (%s), maximum likelihood\n",
              x$form, form_description(x$form)))
  cat("Call:", paste(deparse(x$call), collapse = "\n"), "\n\n")
  stats::printCoefmat(x$coefficients, digits = digits, na.print = "NA", ...)
  cat(sprintf("\nLog-likelihood: %s on %d parameters, %d observations\n",
              format(x$loglik, digits = digits + 2L), x$df, x$nobs))
  dropped <- dropped_line(x$na.action)
  if (length(dropped) > 0L) cat(dropped, "\n", sep = "")
  if (length(x$missing_lines) > 0L) cat(x$missing_lines, sep = "\n")
  cat(sprintf("AIC: %s   BIC: %s\n", format(x$aic, digits = digits + 2L),
              format(x$bic, digits = digits + 2L)))
  cat(sprintf("%s: %s after %d iterations (%d function evaluations), gradient norm %s\n",
              fit_method_label(x$method),
              if (x$convergence == 0L) "converged" else
                sprintf("did not converge (code %d)", x$convergence),
              x$iterations, x$counts[["function"]], format(x$gradient_norm, digits = 3)))
  invisible(x)
}

#' @export
coef.qv_fit <- function(object, ...) object$coefficients

#' @export
vcov.qv_fit <- function(object, ...) object$vcov

#' @export
logLik.qv_fit <- function(object, ...) {
  structure(object$loglik, df = length(object$coefficients), nobs = object$nobs,
            class = "logLik")
}

#' @export
nobs.qv_fit <- function(object, ...) object$nobs

#' @export
confint.qv_fit <- function(object, parm, level = 0.95, ...) {
  est <- object$coefficients
  pn <- names(est)
  if (missing(parm)) parm <- pn
  else if (is.numeric(parm)) parm <- pn[parm]
  if (anyNA(parm) || !all(parm %in% pn)) {
    qv_abort("parm", paste0("must name parameters of the fit (", paste(pn, collapse = ", "),
                            ") or give their positions"))
  }
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) || level <= 0 ||
      level >= 1) {
    qv_abort("level", "must be one number between 0 and 1")
  }
  a <- (1 - level) / 2
  q <- stats::qnorm(c(a, 1 - a))
  se <- sqrt(diag(object$vcov))[parm]
  ci <- cbind(est[parm] + q[1L] * se, est[parm] + q[2L] * se)
  dimnames(ci) <- list(parm, paste(format(100 * c(a, 1 - a), trim = TRUE,
                                          scientific = FALSE, digits = 3L), "%"))
  ci
}
