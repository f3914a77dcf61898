# Profile likelihood of a maximum likelihood fit: the constrained maxima
# with one parameter held fixed, the signed root of the likelihood-ratio
# statistic along them, and confidence intervals where that root crosses
# the normal quantiles, as confint.glm() gives them.

# What the constrained fits of `fit` read, built once: the engine's data on
# the centred and scaled design of the fit (design_scaling()), its map back
# to the fit's parameters, the scaled estimate and its log-likelihood.
profile_setup <- function(fit) {
  m <- ncol(fit$y)
  w <- fit_weights(fit)
  sc <- design_scaling(fit$form, fit$x, w, m, fit$assoc$w, apply = anyNA(fit$y))
  es <- fit_engine_data(fit$form, list(y = fit$y, x = fit$x, assoc = fit$assoc), w, sc,
                        "y")$scaled
  beta_s <- solve(sc$map, unname(fit$coefficients))
  list(es = es, map = sc$map, beta_s = beta_s, loglik = engine_eval(es, beta_s, 0L)$value,
       se = sqrt(diag(fit$vcov)))
}

# The maximum of the log-likelihood with parameter j of the fit held at v:
# list(loglik, beta (the fit's parameters), converged).  On the scaled
# design the constraint is a_j' beta_s = v with a_j row j of the map, so the
# free parameters are the coordinates u of beta_s = a_j v / |a_j|^2 + N u,
# N an orthonormal basis of the complement of a_j; Newton-Raphson runs on
# u with the score N' g and the information N' I N.
profile_point <- function(ps, j, v) {
  a <- ps$map[j, ]
  k <- length(a)
  base <- a * v / sum(a^2)
  if (k == 1L) {
    return(list(loglik = engine_eval(ps$es, base, 0L)$value, beta = drop(ps$map %*% base),
                converged = TRUE))
  }
  basis <- qr.Q(qr(matrix(a, k, 1L)), complete = TRUE)[, -1L, drop = FALSE]
  # (with missing outcomes, Newton's steps on the complete-data information
  # where the observed one is indefinite, as in the fit)
  search <- newton_evaluator(ps$es)
  evaluate <- function(u, what) {
    r <- search(base + drop(basis %*% u), what)
    if (what >= 1L) r$gradient <- drop(crossprod(basis, r$gradient))
    if (what >= 2L) r$information <- crossprod(basis, r$information %*% basis)
    r
  }
  u0 <- drop(crossprod(basis, ps$beta_s - base))
  opt <- newton_search(evaluate, u0, list(maxit = 100L, tol = 1e-10))
  list(loglik = -opt$value, beta = drop(ps$map %*% (base + drop(basis %*% opt$par))),
       converged = opt$convergence == 0L)
}

# The signed root of the likelihood-ratio statistic at parameter j = v:
# sign(v - estimate) sqrt(2 (l_max - l_j(v))).
profile_root <- function(ps, j, v, est) {
  p <- profile_point(ps, j, v)
  sign(v - est) * sqrt(max(0, 2 * (ps$loglik - p$loglik)))
}

#' Profile likelihood of a fit
#'
#' `profile()` traces, for each parameter, the maximum of the
#' log-likelihood over the other parameters with that one held fixed, on a
#' grid of values each side of the estimate, as `profile.glm()` does;
#' `confint()` gives by default the profile-likelihood intervals, where the
#' signed root z(v) = sign(v - estimate) sqrt(2 (l_max - l(v))) equals the
#' normal quantiles (found by root finding on z, not read off the grid),
#' and with `method = "Wald"` the intervals estimate +- quantile x standard
#' error.  Profile intervals follow the shape of the likelihood and need no
#' normal approximation of the estimate; where the likelihood does not fall
#' far enough on one side (separation), that end is `NA` with a warning.
#'
#' @param fitted,object A fit of [qv_fit()].
#' @param which,parm Parameters, by name or position; all by default.
#' @param alpha For `profile()`: the grid goes out until z reaches the
#'   normal quantile of 1 - alpha/2 each side.
#' @param maxsteps The most grid points each side.
#' @param del The grid step, in standard errors.
#' @param level The confidence level.
#' @param method `"profile"` or `"Wald"`.
#' @param ... Not used.
#' @return `profile()`: an object of class `c("profile.qv_fit",
#'   "profile")`, a list with one data frame per parameter, of columns `z`
#'   (the signed root) and `par.vals` (the matrix of all parameters at the
#'   constrained maxima), as `profile.glm()` returns.  `confint()`: a
#'   matrix with one row per parameter and the lower and upper limits.
#' @examples
#' fit <- qv_fit(cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke,
#'               data = wheeze, form = "A")
#' confint(fit)
#' confint(fit, method = "Wald")
#' pr <- profile(fit, which = "smoke")
#' head(pr$smoke)
#' @name qv_fit-profile
NULL

#' @rdname qv_fit-profile
#' @importFrom stats profile
#' @export
profile.qv_fit <- function(fitted, which = NULL, alpha = 0.01, maxsteps = 10, del = NULL,
                           ...) {
  pn <- names(fitted$coefficients)
  which <- check_parm(which, pn, "which")
  if (!is.numeric(alpha) || length(alpha) != 1L || !is.finite(alpha) || alpha <= 0 ||
      alpha >= 1) {
    qv_abort("alpha", "must be one number between 0 and 1")
  }
  maxsteps <- check_count(maxsteps, "maxsteps", min = 1)
  zmax <- stats::qnorm(1 - alpha / 2)
  if (is.null(del)) del <- zmax / 5
  if (!is.numeric(del) || length(del) != 1L || !is.finite(del) || del <= 0) {
    qv_abort("del", "must be one positive number")
  }
  ps <- profile_setup(fitted)
  est <- unname(fitted$coefficients)
  bad <- which[!is.finite(ps$se[match(which, pn)])]
  if (length(bad) > 0L) {
    qv_abort("fitted", sprintf(paste("has no standard error for %s, which sets the grid step",
                                     "(the information is singular: separation?)"),
                               paste0("'", bad, "'", collapse = ", ")))
  }
  out <- lapply(which, function(nm) {
    j <- match(nm, pn)
    rows <- list(list(z = 0, beta = est))
    for (dir in c(-1, 1)) {
      for (s in seq_len(maxsteps)) {
        v <- est[j] + dir * s * del * ps$se[j]
        p <- profile_point(ps, j, v)
        z <- dir * sqrt(max(0, 2 * (ps$loglik - p$loglik)))
        rows[[length(rows) + 1L]] <- list(z = z, beta = p$beta)
        if (abs(z) > zmax) break
      }
    }
    z <- vapply(rows, `[[`, double(1), "z")
    vals <- do.call(rbind, lapply(rows, `[[`, "beta"))
    colnames(vals) <- pn
    o <- order(vals[, j])
    frame <- data.frame(z = z[o])
    frame$par.vals <- vals[o, , drop = FALSE]
    frame
  })
  names(out) <- which
  structure(out, original.fit = fitted, summary = summary.qv_fit(fitted),
            class = c("profile.qv_fit", "profile"))
}

#' @rdname qv_fit-profile
#' @export
confint.qv_fit <- function(object, parm, level = 0.95, method = c("profile", "Wald"), ...) {
  est <- object$coefficients
  pn <- names(est)
  parm <- check_parm(if (missing(parm)) NULL else parm, pn, "parm")
  check_level(level, "level")
  method <- choose_one(method, c("profile", "Wald"), "method")
  a <- (1 - level) / 2
  q <- stats::qnorm(1 - a)
  se <- sqrt(diag(object$vcov))[parm]
  labels <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3L), "%")
  if (method == "Wald") {
    ci <- cbind(est[parm] - q * se, est[parm] + q * se)
    dimnames(ci) <- list(parm, labels)
    return(ci)
  }
  ps <- profile_setup(object)
  b <- unname(est)
  ci <- t(vapply(parm, function(nm) {
    j <- match(nm, pn)
    vapply(c(-1, 1), function(dir) profile_limit(ps, j, b[j], dir, q, ps$se[j], nm),
           double(1))
  }, double(2)))
  dimnames(ci) <- list(parm, labels)
  ci
}

# Where the signed root reaches dir * q on side dir of the estimate: a
# bracket from the Wald limit, doubled up to 2^10 times, then uniroot to a
# relative 1e-10 of the standard error.  NA (with a warning) when the
# likelihood never falls that far, or when there is no standard error.
profile_limit <- function(ps, j, est, dir, q, se, name) {
  if (!is.finite(se) || se <= 0) return(NA_real_)
  f <- function(v) profile_root(ps, j, v, est) - dir * q
  width <- q * se
  for (i in 0:10) {
    end <- est + dir * width
    fe <- f(end)
    if (dir * fe >= 0) {
      lo <- sort(c(est, end))
      r <- stats::uniroot(f, lo, f.lower = if (dir > 0) -q else fe,
                          f.upper = if (dir > 0) fe else q, tol = 1e-10 * se)
      return(r$root)
    }
    width <- 2 * width
  }
  warning(sprintf(paste("the profile likelihood of '%s' does not fall far enough %s the",
                        "estimate (separation?): that limit is NA"), name,
                  if (dir > 0) "above" else "below"), call. = FALSE)
  NA_real_
}

# Parameter names from names or positions; NULL is all of them.
check_parm <- function(parm, pn, arg) {
  if (is.null(parm)) return(pn)
  if (is.numeric(parm)) parm <- pn[parm]
  if (!is.character(parm) || length(parm) == 0L || anyNA(parm) || !all(parm %in% pn)) {
    qv_abort(arg, paste0("must name parameters of the fit (", paste(pn, collapse = ", "),
                         ") or give their positions"))
  }
  parm
}
