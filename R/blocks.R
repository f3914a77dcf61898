# Building blocks: intervals of draws, the multivariate normal density and
# variates, Cholesky, LU solve, inverse with log-determinant, and the
# library's own uniform generator.  Each checks its arguments and calls the
# native routine on a copy, so no object of the caller is changed.

#' HPD and equal-tail intervals
#'
#' The highest-posterior-density (HPD) interval at level 1 - `alpha` is the
#' narrowest interval between two order statistics w ranks apart, and the
#' equal-tail interval runs between the order statistics of ranks lo and
#' hi, where lo = round(alpha/2 * n), hi = round((1 - alpha/2) * n),
#' w = hi - lo, halves rounded up.  The ends are sample values, never
#' interpolated; among equally narrow windows the lowest is kept.
#'
#' Each column is sorted by R first and then by the native routine, whose
#' radix sort returns the exchange sort's array in time linear in n (and
#' finds a sorted column in one pass): measured on an x86-64 machine, about
#' 0.004 seconds for 40,000 values, 0.12 for 10^6 and 0.6 for 4 x 10^6.
#' Only a column holding both +0 and -0 takes the exchange sort's
#' n(n - 1)/2 comparisons (about a second for 40,000 values), because
#' there the order of its exchanges decides which zero ends up where.  The
#' sorting is done on a copy; `x` is not changed.
#'
#' @param x A numeric vector, or a matrix, an `mcmc` or an `mcmc.list`
#'   object (package coda) whose columns are summarised one by one; the
#'   chains of an `mcmc.list` are pooled.
#' @param alpha Total tail probability, between 0 and 1; at least
#'   1/`alpha` values (more precisely, alpha/2 * n >= 0.5) are needed.
#' @return A matrix with one row per column of `x` (one row for a vector)
#'   and the columns `hpd_lower`, `hpd_upper`, `et_lower`, `et_upper`; the
#'   attribute `level` is 1 - `alpha`.
#' @examples
#' qv_interval(qnorm(ppoints(1000)))
#' draws <- cbind(a = qexp(ppoints(500)), b = qnorm(ppoints(500)))
#' qv_interval(draws, alpha = 0.1)
#' @export
qv_interval <- function(x, alpha = 0.05) {
  cols <- interval_columns(x)
  if (!is.numeric(alpha) || length(alpha) != 1L || !is.finite(alpha) || alpha <= 0 ||
      alpha >= 1) {
    qv_abort("alpha", paste0("must be one number strictly between 0 and 1, not ",
                             if (is.numeric(alpha) && length(alpha) == 1L) format(alpha)
                             else describe_kind(alpha)))
  }
  n <- nrow(cols)
  if (n < 1L) qv_abort("x", "has no values")
  if (n > .Machine$integer.max) qv_abort("x", "has more values than an integer can count")
  if (half_up(alpha * 0.5 * n) < 1) {
    need <- ceiling(1 / alpha)
    while (need > 1 && half_up(alpha * 0.5 * (need - 1)) >= 1) need <- need - 1
    while (half_up(alpha * 0.5 * need) < 1) need <- need + 1
    qv_abort("x", sprintf(paste("has %d values, too few for alpha = %s: the lower rank",
                                "round(alpha/2 * n) must be at least 1, which needs at",
                                "least %d values"), n, format(alpha), need))
  }
  pos <- first_nonfinite(cols)
  if (!is.null(pos)) qv_abort("x", paste0("must be finite: found ", pos))
  out <- matrix(NA_real_, ncol(cols), 4L,
                dimnames = list(colnames(cols), c("hpd_lower", "hpd_upper",
                                                  "et_lower", "et_upper")))
  for (j in seq_len(ncol(cols))) {
    r <- .Fortran("hpd", nsample = as.integer(n), alpha = as.double(alpha),
                  sample = sort(as.double(cols[, j])), lower = double(2), upper = double(2),
                  PACKAGE = "quorvel")
    out[j, ] <- c(r$lower[1L], r$upper[1L], r$lower[2L], r$upper[2L])
  }
  attr(out, "level") <- 1 - alpha
  out
}

# The rank rounding of the interval routine: halves away from zero.
half_up <- function(v) {
  f <- floor(v)
  if (v - f >= 0.5) f + 1 else f
}

# The columns of the draws, as a plain double matrix (one column for a
# vector); the chains of an mcmc.list stacked.
interval_columns <- function(x) {
  strip <- function(ch) {
    v <- unclass(ch)
    attr(v, "mcpar") <- NULL
    if (!is.matrix(v)) v <- matrix(v, ncol = 1L)
    v
  }
  if (inherits(x, "mcmc.list")) {
    if (length(x) < 1L) qv_abort("x", "is an mcmc.list without chains")
    parts <- lapply(x, strip)
    if (!all(vapply(parts, is.numeric, logical(1)))) {
      qv_abort("x", "must hold numeric draws")
    }
    if (length(unique(vapply(parts, ncol, integer(1)))) != 1L) {
      qv_abort("x", "has chains with different numbers of columns")
    }
    x <- do.call(rbind, parts)
  } else if (inherits(x, "mcmc")) {
    x <- strip(x)
  } else if (is.data.frame(x)) {
    qv_abort("x", "must be a numeric vector, matrix, mcmc or mcmc.list, not a data frame")
  }
  if (!is.numeric(x) || is.object(x) || is.array(x) && !is.matrix(x)) {
    qv_abort("x", paste0("must be a numeric vector, matrix, mcmc or mcmc.list, not ",
                         describe_kind(x)))
  }
  if (!is.matrix(x)) x <- matrix(x, ncol = 1L)
  if (ncol(x) < 1L) qv_abort("x", "has no columns")
  if (is.null(colnames(x))) {
    colnames(x) <- if (ncol(x) == 1L) "x" else paste0("V", seq_len(ncol(x)))
  }
  x
}

#' Multivariate normal density and variates
#'
#' `qv_dmvnorm()` is the (log) density of the multivariate normal
#' distribution with mean `mean` and covariance `sigma` at each row of `x`,
#' computed through the library's LU inverse.  `qv_rmvnorm()` draws `n`
#' vectors from that distribution with the library's own generator (see
#' [qv_set_seeds()]): each draw is `mean + t(U) %*% z` for the upper Cholesky
#' factor U of `sigma` and k standard normal variates z, so it advances the
#' generator's stream by k steps.
#'
#' @param x A vector of length k (one point) or a matrix with k columns
#'   (one point per row).
#' @param n Number of vectors to draw, a whole number >= 0.
#' @param mean Mean vector of length k; default 0.
#' @param sigma Covariance, a symmetric positive definite k x k matrix;
#'   default the identity.
#' @param log If `TRUE` (the default) the log density, otherwise the density.
#' @return `qv_dmvnorm()`: a vector with one value per point.
#'   `qv_rmvnorm()`: an n x k matrix, one draw per row.
#' @examples
#' sigma <- matrix(c(2, 0.5, 0.5, 1), 2)
#' qv_dmvnorm(c(0.3, -0.2), mean = c(0, 0), sigma = sigma)
#' qv_set_seeds(c(11, 22, 33))
#' draws <- qv_rmvnorm(500, mean = c(1, -1), sigma = sigma)
#' colMeans(draws)
#' cov(draws)
#' @export
qv_dmvnorm <- function(x, mean = NULL, sigma = NULL, log = TRUE) {
  if (is.numeric(x) && is.null(dim(x))) x <- matrix(x, nrow = 1L)
  x <- check_matrix(x, NULL, NULL, "x")
  k <- ncol(x)
  if (k < 1L) qv_abort("x", "has no columns")
  mean <- if (is.null(mean)) rep(0, k) else check_vector(mean, k, "mean")
  sigma <- if (is.null(sigma)) diag(k) else check_spd(sigma, k, "sigma")
  check_flag(log, "log")
  out <- vapply(seq_len(nrow(x)), function(i) {
    .Fortran("dmvn", ndim = as.integer(k), xvec = as.double(x[i, ]), mu = as.double(mean),
             sigma = as.double(sigma), logdens = double(1), vv = double(k),
             acopy = double(k * k), ainv = double(k * k), diff = double(k),
             indx = integer(k), PACKAGE = "quorvel")$logdens
  }, double(1))
  if (log) out else exp(out)
}

#' @rdname qv_dmvnorm
#' @export
qv_rmvnorm <- function(n, mean = NULL, sigma = NULL) {
  n <- check_count(n, "n", min = 0)
  if (is.null(mean) && is.null(sigma)) {
    qv_abort("mean", "and 'sigma' are both missing: give at least one to fix the dimension")
  }
  k <- if (!is.null(mean)) length(mean) else NROW(sigma)
  if (k < 1L) qv_abort("mean", "has length 0")
  mean_names <- names(mean)
  mean <- if (is.null(mean)) rep(0, k) else check_vector(mean, k, "mean")
  sigma <- if (is.null(sigma)) diag(k) else check_spd(sigma, k, "sigma")
  out <- matrix(NA_real_, n, k, dimnames = list(NULL, mean_names))
  if (n == 0L) return(out)
  check_stream()
  first <- .Fortran("rmvnorm", ndim = as.integer(k), mu = as.double(mean),
                    sigma = as.double(sigma), ufac = double(k * (k + 1) / 2),
                    zwork = double(k), xvec = double(k), PACKAGE = "quorvel")
  out[1L, ] <- first$xvec
  ufac <- first$ufac
  for (i in seq_len(n - 1L) + 1L) {
    out[i, ] <- .Fortran("mvnchol", ndim = as.integer(k), ufac = as.double(ufac),
                         mu = as.double(mean), zwork = double(k), xvec = double(k),
                         PACKAGE = "quorvel")$xvec
  }
  out
}

#' Cholesky factor, LU solve, inverse and log-determinant
#'
#' `qv_chol()` returns the upper triangular factor U with `t(U) %*% U == a`
#' of a symmetric positive definite matrix, by the library's packed
#' outer-product Cholesky factorisation.  `qv_lu_solve()` solves
#' `a %*% x == b` by Crout's LU decomposition with partial pivoting on
#' implicitly scaled rows.  `qv_inverse()` returns the inverse and the log
#' of the absolute value of the determinant from the same decomposition.
#'
#' A matrix with a zero row, or whose decomposition meets a zero pivot, is
#' singular and gives an error rather than the library's tiny stand-in
#' pivot.
#'
#' @param a A numeric square matrix (symmetric positive definite for
#'   `qv_chol()`).
#' @param b A vector of length `nrow(a)` or a matrix with `nrow(a)` rows:
#'   the right-hand sides.
#' @return `qv_chol()`: the upper triangular factor, a matrix like `a`.
#'   `qv_lu_solve()`: the solution, a vector or matrix like `b`.
#'   `qv_inverse()`: a list with `inverse` and `logdet`, log |det a| (the
#'   sign of the determinant is not computed).
#' @examples
#' a <- matrix(c(4, 2, 2, 2, 5, 3, 2, 3, 6), 3)
#' qv_chol(a)
#' qv_lu_solve(a, c(1, 2, 3))
#' inv <- qv_inverse(a)
#' inv$logdet - log(det(a))
#' @export
qv_chol <- function(a) {
  a0 <- check_square(a, "a")
  k <- nrow(a0)
  a0 <- check_spd(a0, k, "a")
  r <- .Fortran("cholesky", ndim = as.integer(k), a = as.double(a0),
                ufac = double(k * (k + 1) / 2), PACKAGE = "quorvel")
  l <- matrix(0, k, k)
  l[lower.tri(l, diag = TRUE)] <- r$ufac   # U packed by rows is L = t(U) packed by columns
  u <- t(l)
  dimnames(u) <- dimnames(a)
  u
}

#' @rdname qv_chol
#' @export
qv_lu_solve <- function(a, b) {
  a0 <- check_square(a, "a")
  k <- nrow(a0)
  check_no_zero_row(a0)
  is_vec <- is.null(dim(b))
  bm <- if (is_vec) matrix(check_vector(b, k, "b"), ncol = 1L)
        else check_matrix(b, k, NULL, "b")
  lu <- .Fortran("dludcmp", a = as.double(a0), ndim = as.integer(k), indx = integer(k),
                 dsign = double(1), vv = double(k), PACKAGE = "quorvel")
  check_pivots(lu$a, k)
  x <- bm
  for (j in seq_len(ncol(bm))) {
    x[, j] <- .Fortran("dlubksb", a = as.double(lu$a), ndim = as.integer(k),
                       indx = as.integer(lu$indx), b = as.double(bm[, j]),
                       PACKAGE = "quorvel")$b
  }
  if (is_vec) {
    out <- drop(x)
    names(out) <- colnames(a)
    return(out)
  }
  dimnames(x) <- list(colnames(a), colnames(b))
  x
}

#' @rdname qv_chol
#' @export
qv_inverse <- function(a) {
  a0 <- check_square(a, "a")
  k <- nrow(a0)
  check_no_zero_row(a0)
  r <- .Fortran("invdet", a = as.double(a0), ndim = as.integer(k), ainv = double(k * k),
                logdet = double(1), indx = integer(k), vv = double(k), PACKAGE = "quorvel")
  check_pivots(r$a, k)
  inv <- matrix(r$ainv, k, k, dimnames = rev(dimnames(a)))
  list(inverse = inv, logdet = r$logdet)
}

check_square <- function(a, name) {
  out <- check_matrix(a, NULL, NULL, name)
  if (nrow(out) != ncol(out)) {
    qv_abort(name, sprintf("must be a square matrix, not %d x %d", nrow(out), ncol(out)))
  }
  if (nrow(out) < 1L) qv_abort(name, "must have at least one row")
  out
}

check_no_zero_row <- function(a) {
  zero <- which(rowSums(a != 0) == 0)
  if (length(zero) > 0L) {
    qv_abort("a", sprintf("is singular: row %d is all zeros", zero[1L]))
  }
}

# The decomposition stands in 1e-22 for an exactly zero pivot.
check_pivots <- function(lu, k) {
  piv <- diag(matrix(lu, k, k))
  zero <- which(piv == 1e-22)
  if (length(zero) > 0L) {
    qv_abort("a", sprintf("is singular: its LU decomposition meets a zero pivot in column %d",
                          zero[1L]))
  }
}

#' The library's uniform generator
#'
#' The library draws every variate from one Wichmann-Hill generator
#' (Applied Statistics algorithm AS 183) whose whole state is three seeds,
#' independent of R's own generator.  `qv_set_seeds()` sets them,
#' `qv_seeds()` reads them, `qv_runif()` draws uniform variates and
#' `qv_rnorm()` normal variates by inversion (AS 111), each a single-precision
#' value returned as a double.  The seeds are 0, 0, 0 when the package is
#' loaded, which yields no random numbers: set them first.
#'
#' @param seeds Three whole numbers, in 1..30268, 1..30306 and 1..30322, or
#'   one whole number s >= 1, which stands for the seeds
#'   (1 + s mod 30268, 1 + (3s + 1) mod 30306, 1 + (7s + 2) mod 30322).
#' @param n Number of variates, a whole number >= 0.
#' @param mean,sd Mean and standard deviation of the normal variates; single
#'   finite numbers, `sd` >= 0.
#' @return `qv_seeds()`: the three seeds `ix`, `iy`, `iz`, an integer vector.
#'   `qv_set_seeds()`: the seeds before the call, invisibly.  `qv_runif()`,
#'   `qv_rnorm()`: a numeric vector of length `n`.
#' @examples
#' old <- qv_set_seeds(c(1, 1, 1))
#' qv_runif(3)
#' qv_seeds()
#' qv_rnorm(2, mean = 10, sd = 2)
#' @export
qv_set_seeds <- function(seeds) {
  s <- check_seed(seeds, "seeds")
  old <- qv_seeds()
  .glue_set_seeds(s)
  invisible(old)
}

#' @rdname qv_set_seeds
#' @export
qv_seeds <- function() {
  s <- .glue_seeds()
  stats::setNames(as.integer(s), c("ix", "iy", "iz"))
}

#' @rdname qv_set_seeds
#' @export
qv_runif <- function(n) {
  n <- check_count(n, "n", min = 0)
  if (n == 0L) return(double(0))
  check_stream()
  .glue_runif(n)
}

#' @rdname qv_set_seeds
#' @export
qv_rnorm <- function(n, mean = 0, sd = 1) {
  n <- check_count(n, "n", min = 0)
  mean <- check_vector(mean, 1L, "mean")
  sd <- check_vector(sd, 1L, "sd")
  if (sd < 0) qv_abort("sd", paste0("must not be negative, not ", format(sd)))
  if (n == 0L) return(double(0))
  check_stream()
  .glue_rnorm(n, mean, sd)
}

# Drawing from the all-zero state gives 0 forever: refuse it.
check_stream <- function() {
  if (all(qv_seeds() == 0L)) {
    stop(paste("the seeds of quorvel's generator are not set (they are 0, 0, 0 after",
               "loading, which gives no random numbers): call qv_set_seeds() first"),
         call. = FALSE)
  }
}
