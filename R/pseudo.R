# Maximum pseudo-likelihood: qv_fit(method = "pseudo") and the methods of
# its class "qv_pseudo".  The pseudo-likelihood and its derivatives are the
# native code's (src/ext/pseudo); this file holds the Newton iteration, the
# sandwich covariance and the methods.

# Largest number of outcomes of a pseudo-likelihood fit (the native limit),
# and the largest parameter counts for which the information matrix is
# formed: Newton steps by its Cholesky factor up to pseudo_dense_limit
# (beyond, by conjugate gradients on information-vector products), and the
# sandwich covariance up to pseudo_se_limit (k x k Doubles, and
# n k^2 / 2 products for its middle).
max_pseudo_outcomes <- 1000L
pseudo_dense_limit <- 600L
pseudo_se_limit <- 3000L
# The largest m for which the conjugate-gradient steps multiply by the
# information's per-outcome Gram blocks (m^3 / 2 Doubles per block of rows,
# formed in the pass of the gradient, each product then O(m^3) and free of
# n); beyond, each product is a pass over the data.
pseudo_gram_limit <- 120L

check_pseudo_outcomes <- function(m, name = "y") {
  if (m > max_pseudo_outcomes) {
    qv_abort(name, sprintf("asks for %d outcomes: the pseudo-likelihood fit takes at most %d",
                           m, max_pseudo_outcomes))
  }
  invisible(m)
}

#' Maximum pseudo-likelihood fit of the joint model
#'
#' `qv_fit(..., method = "pseudo")` fits form "A", "B" or "C" by maximising
#' the log pseudo-likelihood (Besag, 1975)
#' \deqn{pl(\beta) = \sum_i w_i \sum_j \log P(y_{ij} \mid y_{i,-j}, x_i),}
#' the sum of the logistic regressions of each outcome on the others,
#' \eqn{P(y_{ij} = 1 \mid y_{i,-j}) = F(\eta_{ij} + \sum_{k \ne j} \theta_{jk} y_{ik})},
#' with one symmetric interaction \eqn{\theta_{jk}} per pair, shared by the
#' regressions of its two outcomes.  It needs no sum over the \eqn{2^m}
#' patterns, so it costs O(n m (m + p)) per evaluation and takes up to
#' 1000 outcomes, where the exact likelihood stops at 20.  The estimates are
#' consistent for the parameters of the exact model and, at moderate
#' interactions, close to the maximum likelihood ones.
#'
#' The pseudo-likelihood is concave.  It is maximised by Newton's method on
#' its exact gradient and information, from `start` (zero), halving a step
#' until the pseudo-likelihood does not fall, until half the Newton
#' decrement is below `control$tol` (1e-10) or after `control$maxit` (100)
#' iterations.  Up to 600 parameters (estimated, of at most 3000 in all)
#' the step solves the information's Cholesky factor; beyond, it is a
#' truncated Newton step: conjugate gradients on exact
#' information-vector products, preconditioned by the information's
#' diagonal, stopped at a relative residual of min(0.1, sqrt(|g|)).  Up
#' to 120 outcomes the products come from one small Gram block per outcome
#' gathered in the gradient's pass over the data (each product then costs
#' O(m (m + p)^2), whatever n); beyond, each product is a pass over the
#' data, O(n m (m + p)).
#'
#' The pseudo-likelihood is not a likelihood: its inverse information
#' understates the variance.  The standard errors are the Godambe
#' (sandwich) ones, \eqn{H^{-1} J H^{-1}}, H the information of the
#' pseudo-likelihood and J the sum over observations of the outer products
#' of their pseudo-scores (a row of frequency weight w counts as w rows, so
#' it adds w times its one-observation outer product).  They are computed
#' up to 3000 parameters (about 75 outcomes); beyond, or with
#' `control$se = FALSE`, the fit has no covariance matrix.  For the same
#' reason the fit has no `logLik`: [AIC()], [BIC()] and [anova()] refuse it.
#'
#' @section Predictions and simulation: `predict(type = "conditional")` is
#'   exact at any m.  Marginal and pattern probabilities need the sum over
#'   the \eqn{2^m} patterns: they are those of the exact model for m <= 20
#'   and refused beyond (use [simulate()], whose draws estimate them).
#'   `simulate()` draws exactly for m <= 20 and by Gibbs sampling beyond
#'   (see [simulate.qv_pseudo()]).
#' @name qv_pseudo-class
#' @return An object of class "qv_pseudo", with the elements of a "qv_fit"
#'   (see [qv_fit()]), `vcov` the Godambe covariance (`NULL` when not
#'   computed), `hessian` the pseudo-likelihood's information (`NULL` when
#'   not computed), `pseudo_loglik` the log pseudo-likelihood at the
#'   estimate, and `free` the positions of the estimated parameters (the
#'   others are held at zero, as in [qv_network()]).  Methods: `print`,
#'   `summary`, `coef`, `vcov`, `confint`, `nobs`, `predict`, `simulate`,
#'   `plot` (the network, [qv_network_plot()]), and `estfun` and `bread` for
#'   the sandwich package.
#' @references Besag, J. (1975). Statistical analysis of non-lattice data.
#'   The Statistician, 24, 179-195.  Godambe, V. P. (1960). An optimum
#'   property of regular maximum likelihood estimation. Annals of
#'   Mathematical Statistics, 31, 1208-1211.
#' @examples
#' f <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke
#' pfit <- qv_fit(f, data = wheeze, form = "C", method = "pseudo")
#' pfit
#' # against the maximum likelihood fit
#' cbind(pseudo = coef(pfit), exact = coef(qv_fit(f, data = wheeze, form = "C")))
NULL

# The pseudo-likelihood's terms condition each outcome on all the others,
# so a row with a missing outcome has no term to sum over it: missing
# outcomes are refused unless na.outcomes = "omit" asks for complete cases.
check_pseudo_missing <- function(y, na.outcomes) {
  if (!identical(na.outcomes, "marginalize") || !anyNA(y)) return(invisible(y))
  qv_abort("na.outcomes", sprintf(paste("is \"marginalize\", which method = \"pseudo\" cannot do",
                                        "(%s): use na.outcomes = \"omit\" for complete cases, or",
                                        "the exact fit"),
                                  count_of(sum(is.na(y)), "missing cell")))
}

pseudo_fit <- function(formula, data, form, y, x, weights, na.action, start, control, call,
                       env, free = NULL, na.outcomes = NULL, subset = NULL) {
  d <- design_data(formula, data, y, x, weights = weights, na.action = na.action, env = env,
                   subset = subset, na.outcomes = na.outcomes, exact = FALSE)
  check_pseudo_missing(d$y, na.outcomes)
  m <- ncol(d$y)
  p <- ncol(d$x)
  xlab <- if (is.null(formula)) "x" else "formula"
  check_form_x(form, d$x, xlab = xlab)
  check_rank(d$x, d$xnames, d$weights, xlab)
  k <- form_dim(form, m, p)
  if (k < 1L) {
    qv_abort(xlab, "gives a model without parameters: add a covariate or a second outcome")
  }
  pn <- check_param_names(param_names(form, d$ynames, d$xnames), xlab)
  start <- if (is.null(start)) rep(0, k) else check_beta(start, form, m, p, "start", pn)
  control <- check_pseudo_control(control, k)
  if (is.null(free)) free <- seq_len(k)
  e <- pseudo_data(form, d)
  opt <- pseudo_newton(e, start, control, free)
  if (opt$convergence != 0L) {
    warning(sprintf("Newton-Raphson on the pseudo-likelihood did not converge (code %d%s);",
                    opt$convergence, convergence_reason(opt)),
            " the estimates may be poor", call. = FALSE)
  }
  beta <- opt$par
  names(beta) <- pn
  cov <- if (control$se && k <= pseudo_se_limit) godambe(e, beta, free, pn)
  d$y <- structure(d$y, dimnames = list(NULL, d$ynames))
  d$x <- structure(d$x, dimnames = list(NULL, d$xnames))
  structure(list(coefficients = beta, vcov = cov$vcov, hessian = cov$hessian,
                 pseudo_loglik = -opt$value, nobs = sum(d$weights), form = form,
                 ynames = d$ynames, xnames = d$xnames, y = d$y, x = d$x,
                 weights = d$weights, call = call, optim = opt, method = "pseudo",
                 iterations = opt$iterations, gradient_norm = opt$gradient_norm, free = free,
                 na.action = d$na.action, terms = d$terms, xlevels = d$xlevels,
                 contrasts = d$contrasts),
            class = "qv_pseudo")
}

check_pseudo_control <- function(control, k) {
  se <- TRUE
  if (is.list(control) && "se" %in% names(control)) {
    se <- check_flag(control$se, "control$se")
    control$se <- NULL
  }
  out <- check_control(control, "Newton")
  out$se <- se
  out
}

# The data of a pseudo-likelihood fit as the native routines read them.
pseudo_data <- function(form, d) {
  list(shape = as.integer(c(form_code(form), ncol(d$y), ncol(d$x))),
       y = as.integer(d$y), x = as.double(d$x), w = as.double(d$weights),
       k = form_dim(form, ncol(d$y), ncol(d$x)), threads = qv_threads())
}

# list(value, gradient, information) of the log pseudo-likelihood; `what`
# as for engine_eval, or list(free, workspace) for the truncated Newton step
# over `free` by the information's Gram blocks (see pseudo_newton).
pseudo_eval <- function(e, beta, what = 2L) {
  .ext_call(pseudo_loglik, e$shape, e$y, e$x, e$w, as.double(beta),
            if (is.list(what)) list(as.integer(what[[1L]]), what[[2L]]) else as.integer(what),
            e$threads)
}

# The n x m weights u of the information at beta; the information of
# weights u times v, or its diagonal (v = NULL).
pseudo_info_weights_at <- function(e, beta) {
  .ext_call(pseudo_info_weights, e$shape, e$y, e$x, e$w, as.double(beta), e$threads)
}
pseudo_info_product <- function(e, u, v = NULL) {
  .ext_call(pseudo_info_times, e$shape, e$y, e$x, e$w, u,
            if (is.null(v)) NULL else as.double(v), e$threads)
}

# Newton-Raphson on the pseudo-likelihood over the parameters `free` (the
# others held at zero), from start; steps by Cholesky up to
# pseudo_dense_limit free parameters (of at most pseudo_se_limit in all), by
# preconditioned conjugate gradients beyond.  Returns optim's fields (par: the whole vector; value: minus the
# log pseudo-likelihood), iterations and the gradient norm over `free`.
pseudo_newton <- function(e, start, control, free) {
  # the information is formed over the whole parameter vector, so the
  # Cholesky route also needs the whole vector to be small
  dense <- length(free) <= pseudo_dense_limit && e$k <= pseudo_se_limit
  gram <- !dense && e$shape[2L] <= pseudo_gram_limit
  full <- function(b) replace(numeric(e$k), free, b)
  workspace <- NULL  # the native steps' workspace, allocated by the first step
  evaluate <- function(b, what) {
    if (gram && what >= 2L) {
      r <- pseudo_eval(e, full(b), list(free, workspace))
      workspace <<- r$workspace
      return(list(value = r$value, gradient = r$gradient[free], step = r$step[free]))
    }
    r <- pseudo_eval(e, full(b), if (dense) what else min(what, 1L))
    list(value = r$value, gradient = r$gradient[free],
         information = if (dense && what >= 2L) r$information[free, free, drop = FALSE])
  }
  direction <- function(b, r) {
    if (dense) return(cholesky_solve(r$information, r$gradient))
    if (!is.null(r$step)) return(r$step)
    cg_solve(e, full(b), free, r$gradient)
  }
  beta <- start[free]
  r <- evaluate(beta, 2L)
  evals <- 1L
  iter <- 0L
  converged <- FALSE
  message <- NULL
  while (iter < control$maxit) {
    step <- direction(beta, r)
    decrement <- sum(r$gradient * step)
    if (is.finite(decrement) && decrement / 2 <= control$tol) {
      converged <- TRUE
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
      message <- "no step increases the pseudo-likelihood"
      break
    }
    beta <- cand
    r <- rc
  }
  list(par = full(beta), value = -r$value,
       counts = c("function" = evals, gradient = iter + 1L),
       convergence = if (converged) 0L else if (is.null(message)) 1L else 52L,
       message = message, iterations = iter, gradient_norm = sqrt(sum(r$gradient^2)))
}

# I^-1 g by Cholesky, with a ridge on the diagonal when I is not
# numerically positive definite (a flat direction, as under separation).
cholesky_solve <- function(info, g) {
  ridge <- 0
  scale <- max(abs(diag(info)), 1e-8)
  repeat {
    fac <- tryCatch(chol(info + diag(ridge, nrow(info))), error = function(err) NULL)
    if (!is.null(fac)) return(backsolve(fac, backsolve(fac, g, transpose = TRUE)))
    ridge <- if (ridge == 0) 1e-10 * scale else 10 * ridge
  }
}

# The truncated Newton step: conjugate gradients on I s = g over `free`,
# preconditioned by I's diagonal, stopped when the residual falls below
# min(0.1, sqrt(|g|)) |g| (Eisenstat and Walker's forcing term, so the
# steps become exact as the gradient vanishes) or after 500 products.
cg_solve <- function(e, beta, free, g) {
  k <- e$k
  u <- pseudo_info_weights_at(e, beta)
  dg <- pseudo_info_product(e, u)[free]
  dg[!(dg > 0)] <- 1
  gnorm <- sqrt(sum(g^2))
  tol <- min(0.1, sqrt(gnorm)) * gnorm
  s <- numeric(length(g))
  res <- g
  z <- res / dg
  dir <- z
  rz <- sum(res * z)
  for (it in seq_len(500L)) {
    hd <- pseudo_info_product(e, u, replace(numeric(k), free, dir))[free]
    curv <- sum(dir * hd)
    if (!(curv > 0)) break
    a <- rz / curv
    s <- s + a * dir
    res <- res - a * hd
    if (sqrt(sum(res^2)) <= tol) break
    z <- res / dg
    rz_next <- sum(res * z)
    dir <- z + (rz_next / rz) * dir
    rz <- rz_next
  }
  s
}

# The Godambe covariance H^-1 J H^-1 over `free` (NA elsewhere), with H the
# information of the pseudo-likelihood and J = sum_i w_i s_i s_i', s_i the
# pseudo-score of one observation of row i (the native scores are w_i s_i),
# J and the products on the native code's threads.
godambe <- function(e, beta, free, pn) {
  k <- e$k
  h <- pseudo_eval(e, beta, 2L)$information[free, free, drop = FALSE]
  fac <- tryCatch(chol((h + t(h)) / 2), error = function(err) NULL)
  hess <- matrix(NA_real_, k, k, dimnames = list(pn, pn))
  hess[free, free] <- h
  vc <- matrix(NA_real_, k, k, dimnames = list(pn, pn))
  if (is.null(fac)) {
    warning(paste("the information of the pseudo-likelihood at the estimate is not positive",
                  "definite, so there are no standard errors: the maximum may lie at",
                  "infinity (separation) or the fit has not converged"), call. = FALSE)
    return(list(vcov = vc, hessian = hess))
  }
  scores <- pseudo_scores(e, beta)[, free, drop = FALSE]
  v <- .ext_call(pseudo_sandwich, scores, e$w, chol2inv(fac), e$threads)
  vc[free, free] <- (v + t(v)) / 2
  list(vcov = vc, hessian = hess)
}

# The n x k per-observation pseudo-scores w_i s_i at beta.
pseudo_scores <- function(e, beta) {
  .ext_call(pseudo_obs_scores, e$shape, e$y, e$x, e$w, as.double(beta), e$threads)
}

# The data of a fit for the native routines.
fit_pseudo_data <- function(object) {
  pseudo_data(object$form, list(y = object$y, x = object$x, weights = fit_weights(object)))
}

pseudo_vcov_missing <- function(object) {
  k <- length(object$coefficients)
  qv_abort("object", sprintf(paste("has no covariance matrix: the Godambe covariance is",
                                   "computed for at most %d parameters (this fit has %d) and",
                                   "not with control$se = FALSE"), pseudo_se_limit, k))
}

#' @export
format.qv_pseudo <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  m <- length(x$ynames)
  k <- length(x$coefficients)
  shown <- x$coefficients
  more <- if (k > 40L) sprintf("... and %d more (coef() gives them all)", k - 40L)
  if (k > 40L) shown <- shown[seq_len(40L)]
  c(sprintf("Joint model for %d binary outcome%s, form \"%s\" (%s), maximum pseudo-likelihood",
            m, if (m == 1L) "" else "s", x$form, form_description(x$form)),
    paste("Call:", paste(deparse(x$call), collapse = "\n")),
    sprintf("%s observations, %d parameters%s", format_count(x$nobs), k,
            if (length(x$free) < k) sprintf(" (%d held at zero)", k - length(x$free)) else ""),
    dropped_line(x$na.action),
    "",
    "Coefficients:",
    utils::capture.output(print.default(format(shown, digits = digits),
                                        print.gap = 2L, quote = FALSE)),
    more,
    "",
    sprintf(paste("Log pseudo-likelihood: %s (not a log-likelihood: no AIC, BIC or",
                  "likelihood-ratio tests)"), format(x$pseudo_loglik, digits = digits + 2L)),
    if (is.null(x$vcov)) "No standard errors (too many parameters, or control$se = FALSE)"
    else "Standard errors: Godambe sandwich",
    if (x$optim$convergence != 0L) sprintf("Newton-Raphson did not converge (code %d)",
                                           x$optim$convergence))
}

#' @export
print.qv_pseudo <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

#' @export
summary.qv_pseudo <- function(object, ...) {
  est <- object$coefficients
  se <- if (is.null(object$vcov)) rep(NA_real_, length(est)) else sqrt(diag(object$vcov))
  z <- est / se
  table <- cbind(Estimate = est, `Std. Error` = se, `z value` = z,
                 `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  structure(list(call = object$call, form = object$form, coefficients = table,
                 pseudo_loglik = object$pseudo_loglik, nobs = object$nobs,
                 na.action = object$na.action, convergence = object$optim$convergence,
                 iterations = object$iterations, gradient_norm = object$gradient_norm),
            class = "summary.qv_pseudo")
}

#' @export
print.summary.qv_pseudo <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf(paste("Joint model for binary outcomes, form \"%s\" (%s), maximum",
                    "pseudo-likelihood\n"), x$form, form_description(x$form)))
  cat("Call:", paste(deparse(x$call), collapse = "\n"), "\n\n")
  stats::printCoefmat(x$coefficients, digits = digits, na.print = "NA", ...)
  cat("Standard errors: Godambe sandwich H^-1 J H^-1\n")
  cat(sprintf("\nLog pseudo-likelihood: %s, %s observations (not a log-likelihood)\n",
              format(x$pseudo_loglik, digits = digits + 2L), format_count(x$nobs)))
  dropped <- dropped_line(x$na.action)
  if (length(dropped) > 0L) cat(dropped, "\n", sep = "")
  cat(sprintf("Newton-Raphson: %s after %d iterations, gradient norm %s\n",
              if (x$convergence == 0L) "converged" else
                sprintf("did not converge (code %d)", x$convergence),
              x$iterations, format(x$gradient_norm, digits = 3)))
  invisible(x)
}

#' @export
coef.qv_pseudo <- function(object, ...) object$coefficients

#' @export
vcov.qv_pseudo <- function(object, ...) {
  if (is.null(object$vcov)) pseudo_vcov_missing(object)
  object$vcov
}

#' @export
nobs.qv_pseudo <- function(object, ...) object$nobs

#' @export
confint.qv_pseudo <- function(object, parm, level = 0.95, ...) {
  if (is.null(object$vcov)) pseudo_vcov_missing(object)
  confint.qv_fit(object, parm, level = level, ...)
}

#' @export
logLik.qv_pseudo <- function(object, ...) {
  qv_abort("object", paste("is a pseudo-likelihood fit, which has no log-likelihood: its log",
                           "pseudo-likelihood (object$pseudo_loglik) is not a likelihood, so",
                           "AIC, BIC and likelihood-ratio tests do not apply to it; for m <= 20",
                           "refit with method = \"Newton\""))
}

#' @export
anova.qv_pseudo <- function(object, ...) {
  qv_abort("object", paste("is a pseudo-likelihood fit: the change of its log pseudo-likelihood",
                           "is not referred to a chi-squared distribution, so anova() makes no",
                           "likelihood-ratio test of it; compare coefficients by their Godambe",
                           "standard errors (summary()), or refit with method = \"Newton\"",
                           "for m <= 20"))
}

#' @exportS3Method sandwich::estfun
estfun.qv_pseudo <- function(x, ...) {
  s <- pseudo_scores(fit_pseudo_data(x), x$coefficients)
  dimnames(s) <- list(NULL, names(x$coefficients))
  s
}

#' @exportS3Method sandwich::bread
bread.qv_pseudo <- function(x, ...) {
  if (is.null(x$hessian)) pseudo_vcov_missing(x)
  out <- x$hessian
  out[] <- NA_real_
  out[x$free, x$free] <- solve(x$hessian[x$free, x$free, drop = FALSE]) * nrow(x$y)
  out
}

#' Predictions from a pseudo-likelihood fit
#'
#' As [predict.qv_fit()] for m <= 20 outcomes (the exact model's
#' probabilities at the pseudo-likelihood estimates, standard errors from
#' the Godambe covariance).  Beyond 20 outcomes `type = "conditional"`
#' (exact at any m, computed by the native code) and `type = "link"` are
#' available; marginal and pattern probabilities need a sum over all 2^m
#' patterns and are refused: estimate them from [simulate()]'s draws.
#'
#' @inheritParams predict.qv_fit
#' @param object A fit of `qv_fit(method = "pseudo")`.
#' @return As for [predict.qv_fit()].
#' @examples
#' f <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke
#' pfit <- qv_fit(f, data = wheeze, form = "C", method = "pseudo")
#' head(predict(pfit, type = "conditional"))
#' @export
predict.qv_pseudo <- function(object, newdata = NULL,
                              type = c("marginal", "pattern", "conditional", "link"),
                              se.fit = FALSE, outcomes = NULL, ...) {
  type <- choose_one(type, c("marginal", "pattern", "conditional", "link"), "type")
  m <- length(object$ynames)
  if (type != "conditional" && m <= max_outcomes) {
    if (se.fit && is.null(object$vcov)) pseudo_vcov_missing(object)
    return(predict.qv_fit(object, newdata, type, se.fit, outcomes, ...))
  }
  if (type %in% c("marginal", "pattern")) {
    qv_abort("type", sprintf(paste("\"%s\" needs the sum over all 2^%d patterns, which is",
                                   "available for at most %d outcomes: estimate it from the",
                                   "draws of simulate()"), type, m, max_outcomes))
  }
  check_flag(se.fit, "se.fit")
  if (se.fit) {
    qv_abort("se.fit", sprintf("is available for types \"marginal\" and \"link\" with at most %d outcomes",
                               max_outcomes))
  }
  rows <- prediction_rows(object, newdata)
  if (type == "link") {
    out <- linear_predictors(object$form, object$coefficients, rows$x, m)
  } else {
    yo <- prediction_outcomes(object, rows, outcomes)
    out <- pseudo_conditional_probabilities(object, rows$x, yo)
  }
  colnames(out) <- object$ynames
  if (rows$new) rownames(out) <- rownames(newdata)
  if (rows$new) out else stats::napredict(object$na.action, out)
}

# P(y_j = 1 | the other outcomes yo, x) by the native code; NA where an
# outcome it conditions on (or a covariate) is missing.
pseudo_conditional_probabilities <- function(object, x, yo) {
  m <- ncol(yo)
  miss <- is.na(yo)
  y0 <- yo
  y0[miss] <- 0
  bad_x <- !stats::complete.cases(x)
  x0 <- x
  x0[is.na(x0)] <- 0
  shape <- as.integer(c(form_code(object$form), m, ncol(x)))
  out <- .ext_call(pseudo_conditional, shape, as.integer(y0), as.double(x0),
                   as.double(object$coefficients), qv_threads())
  nmiss <- rowSums(miss)
  others <- (nmiss - miss) > 0
  out[others | bad_x] <- NA_real_
  out
}
