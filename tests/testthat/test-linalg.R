# The linear algebra routines against independent peers in R: chol(),
# solve(), determinant() and mvtnorm::dmvnorm(), and the identities U'U = A,
# A x = b, A A^-1 = I, on random well-conditioned matrices (condition
# number at most 3, so every result is good to a few ulps: one tolerance,
# 1e-12, relative away from zero and absolute near it); and the failure
# lines reaching R's console through R's intpr.

la_chol <- function(a) {
  n <- nrow(a)
  .Fortran("cholesky", ndim = as.integer(n), a = as.double(a),
           ufac = double(n * (n + 1) / 2), PACKAGE = "quorvel")$ufac
}

la_unpack <- function(ufac, n) {  # packed row by row from the diagonal
  u <- matrix(0, n, n)
  u[lower.tri(u, diag = TRUE)] <- ufac  # column-major lower of t(U)
  t(u)
}

la_lu <- function(a) {
  n <- nrow(a)
  .Fortran("dludcmp", a = as.double(a), ndim = as.integer(n), indx = integer(n),
           dsign = double(1), vv = double(n), PACKAGE = "quorvel")
}

la_solve <- function(lu, b) {
  .Fortran("dlubksb", a = as.double(lu$a), ndim = as.integer(lu$ndim),
           indx = as.integer(lu$indx), b = as.double(b), PACKAGE = "quorvel")$b
}

la_invdet <- function(a) {
  n <- nrow(a)
  .Fortran("invdet", a = as.double(a), ndim = as.integer(n), ainv = double(n * n),
           logdet = double(1), indx = integer(n), vv = double(n), PACKAGE = "quorvel")
}

la_dmvn <- function(x, mu, sigma) {
  n <- length(x)
  .Fortran("dmvn", ndim = as.integer(n), xvec = as.double(x), mu = as.double(mu),
           sigma = as.double(sigma), logdens = double(1), vv = double(n),
           acopy = double(n * n), ainv = double(n * n), diff = double(n),
           indx = integer(n), PACKAGE = "quorvel")$logdens
}

# Random matrices with condition number at most 3: Q1 diag(d) Q2 with
# d in [1, 3]; the symmetric positive definite ones are Q diag(d) Q'.
la_orth <- function(n) qr.Q(qr(matrix(rnorm(n * n), n, n)))
la_general <- function(n) la_orth(n) %*% diag(runif(n, 1, 3), n) %*% t(la_orth(n))
la_spd <- function(n) {
  q <- la_orth(n)
  a <- q %*% diag(runif(n, 1, 3), n) %*% t(q)
  (a + t(a)) / 2
}

la_orders <- c(1, 2, 3, 5, 8, 13, 21, 30)

test_that("cholesky reproduces the worked example exactly and agrees with chol()", {
  a <- matrix(c(4, 2, 2, 2, 5, 3, 2, 3, 6), 3, 3)
  expect_identical(la_chol(a), c(2, 1, 1, 2, 1, 2))
  set.seed(301)
  for (n in la_orders) {
    a <- la_spd(n)
    u <- la_unpack(la_chol(a), n)
    expect_close(u, chol(a), label = paste("chol, n =", n))
    expect_close(crossprod(u), a, label = paste("U'U, n =", n))
  }
})

test_that("the installed library keeps every rounding: no fused multiply-add", {
  # U22 = sqrt(a22 - U12 U12) with U12 = 1 + 2^-30: the product rounds to
  # 1 + 2^-29, so the difference is exactly 2^-40 and U22 exactly 2^-20.  A
  # fused multiply-subtract keeps the 2^-60 of the product and gives
  # 2^-20 sqrt(1 - 2^-20): the package was built without -ffp-contract=off
  # by a compiler that contracts (the native tests' probe, on R's build).
  u12 <- 0x1.00000004p+0
  a <- matrix(c(1, u12, u12, 0x1.0000000801p+0), 2, 2)
  expect_identical(la_chol(a), c(1, u12, 0x1p-20))
})

test_that("cholesky failures print the two lines on R's console, in order", {
  out <- capture.output(u <- la_chol(matrix(c(1, 2, 2, 1), 2, 2)))
  expect_identical(out, c("matrix is not positive definite", "in chol subroutine"))
  expect_identical(u, c(1, 2, -3))
  out <- capture.output(u <- la_chol(matrix(1, 2, 2)))
  expect_identical(out, c("matrix is not positive definite", "in chol subroutine"))
  expect_identical(u, c(1, 1, 0))
  expect_identical(capture.output(u <- la_chol(diag(2))), character(0))
  expect_identical(u, c(1, 0, 1))
})

test_that("dludcmp's tie rule and zero-pivot replacement are exact", {
  lu <- la_lu(matrix(c(1, 2, 2, 4), 2, 2))          # rows (1, 2), (2, 4)
  expect_identical(lu$a, c(2, 0.5, 4, 1e-22))
  expect_identical(lu$indx, c(2L, 2L))
  expect_identical(lu$dsign, -1)
  out <- capture.output(lu <- la_lu(matrix(c(1, 0, 4, 2, 0, 5, 3, 0, 6), 3, 3)))
  expect_identical(out, c("ERROR: inverting a zero matrix", "in dludcmp subroutine"))
  expect_identical(lu$a, c(1, 0, 4, 2, 0, 5, 3, 0, 6))
  expect_identical(lu$dsign, 1)
})

test_that("dlubksb agrees with solve(a, b)", {
  set.seed(302)
  for (n in la_orders) {
    a <- la_general(n)
    b <- rnorm(n)
    lu <- la_lu(a)
    x <- la_solve(lu, b)
    expect_close(x, solve(a, b), label = paste("solve, n =", n))
    expect_close(drop(a %*% x), b, label = paste("A x, n =", n))
    expect_identical(la_solve(lu, double(n)) == 0, rep(TRUE, n))
  }
})

test_that("invdet agrees with solve() and determinant()", {
  set.seed(303)
  for (n in la_orders) {
    a <- la_general(n)
    r <- la_invdet(a)
    info <- paste("n =", n)
    expect_close(matrix(r$ainv, n, n), solve(a), label = info)
    expect_close(a %*% matrix(r$ainv, n, n), diag(n), label = paste("A A^-1,", info))
    expect_close(r$logdet, as.numeric(determinant(a, logarithm = TRUE)$modulus), label = info)
  }
  r <- la_invdet(matrix(c(0, 1, 1, 0), 2, 2))       # determinant -1: sign dropped
  expect_identical(r$logdet, 0)
  expect_identical(r$ainv, c(0, 1, 1, 0))
})

test_that("a zero row gives logdet -Inf, a NaN inverse and a NaN density", {
  a <- matrix(c(2, 0, 1, 0), 2, 2)                  # rows (2, 1), (0, 0)
  out <- capture.output(r <- la_invdet(a))
  expect_identical(out, c("ERROR: inverting a zero matrix", "in dludcmp subroutine"))
  expect_identical(r$logdet, -Inf)
  expect_true(all(is.nan(r$ainv)))
  out <- capture.output(d <- la_dmvn(c(1, 2), c(0, 0), a))
  expect_identical(out, c("ERROR: inverting a zero matrix", "in dludcmp subroutine"))
  expect_true(is.nan(d))
})

test_that("dmvn agrees with mvtnorm::dmvnorm(log = TRUE)", {
  skip_if_not_installed("mvtnorm")
  set.seed(304)
  for (n in la_orders) {
    sigma <- la_spd(n)
    x <- rnorm(n)
    mu <- rnorm(n)
    ref <- mvtnorm::dmvnorm(x, mean = mu, sigma = sigma, log = TRUE)
    expect_close(la_dmvn(x, mu, sigma), ref, label = paste("n =", n))
  }
  # L = 1.8378770664093453, the Double nearest log(2 pi), written in hex:
  # R reads decimal literals through long double, which valgrind carries
  # in 64 bits, and would then read this one an ulp low.
  expect_identical(la_dmvn(c(0.5, -1, 2), c(0.5, -1, 2), diag(3)),
                   -(3 * 0x1.d67f1c864beb4p+0) * 0.5)
})
