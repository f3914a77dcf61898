# The building blocks against independent computations: intervals against
# their rank rules worked by hand and a direct search in R, densities
# against mvtnorm, factorisations and solves against base R's chol, solve
# and determinant, and the generator against AS 183 written out in R.

# A double rounded to single precision and widened back.
to_single <- function(v) readBin(writeBin(v, raw(), size = 4L), "double", size = 4L, n = length(v))

# AS 183 (Wichmann and Hill), for seeds in range: n variates and the seeds after.
as183 <- function(seeds, n) {
  s <- as.double(seeds)
  u <- double(n)
  for (i in seq_len(n)) {
    s <- (c(171, 172, 170) * s) %% c(30269, 30307, 30323)
    u[i] <- to_single(s[1] / 30269 + s[2] / 30307 + s[3] / 30323) %% 1
  }
  list(u = u, seeds = as.integer(s))
}

test_that("intervals follow the rank rules (cases worked by hand)", {
  set.seed(2)
  cases <- list(
    # lo = 3 (2.5 rounds up), hi = 98, five windows of width 95: the first is kept
    list(x = sample(1:100), alpha = 0.05, hpd = c(1, 96), et = c(3, 98)),
    # lo = 2, hi = 18, w = 16: windows from 1, 2, 3 tie, the one from 4 is 996 wide
    list(x = c(1:19, 1000), alpha = 0.2, hpd = c(1, 17), et = c(2, 18)),
    # h n = 0.5 gives lo = 1, hi = 20: one window, both intervals the range
    list(x = sample(seq(0.5, 10, by = 0.5)), alpha = 0.05, hpd = c(0.5, 10), et = c(0.5, 10)),
    list(x = c(5, 1, 4, 2, 3), alpha = 0.4, hpd = c(1, 4), et = c(1, 4)))
  for (cs in cases) {
    got <- qv_interval(cs$x, cs$alpha)
    expect_identical(unname(got[1, ]), c(cs$hpd, cs$et), label = deparse(cs$hpd))
    expect_identical(attr(got, "level"), 1 - cs$alpha)
  }
})

test_that("intervals of each column agree with a direct search in R", {
  set.seed(9)
  draws <- cbind(a = rexp(250), b = rnorm(250), c = rgamma(250, 0.5))
  saved <- draws
  direct <- function(v, alpha) {
    n <- length(v)
    s <- sort(v)
    lo <- floor(alpha / 2 * n + 0.5)
    hi <- floor((1 - alpha / 2) * n + 0.5)
    w <- hi - lo
    t <- which.min(s[(1 + w):n] - s[1:(n - w)])
    c(s[t], s[t + w], s[lo], s[hi])
  }
  for (alpha in c(0.05, 0.1, 0.32)) {
    got <- qv_interval(draws, alpha)
    expect_identical(rownames(got), c("a", "b", "c"))
    for (j in 1:3) {
      expect_identical(unname(got[j, ]), direct(draws[, j], alpha), label = paste(alpha, j))
    }
  }
  expect_identical(draws, saved)
  # mcmc and mcmc.list objects (built by hand as coda lays them out): the
  # chains are pooled
  chain <- function(m) structure(m, mcpar = c(1, nrow(m), 1), class = "mcmc")
  chains <- structure(list(chain(draws[1:125, ]), chain(draws[126:250, ])), class = "mcmc.list")
  expect_identical(qv_interval(chains), qv_interval(draws))
  expect_identical(qv_interval(chain(draws)), qv_interval(draws))
})

test_that("qv_dmvnorm is mvtnorm's log density", {
  set.seed(6)
  for (k in 1:4) {
    a <- matrix(rnorm(k * k), k)
    sigma <- crossprod(a) + diag(k)
    mu <- rnorm(k)
    x <- matrix(rnorm(3 * k), 3, k)
    expect_close(qv_dmvnorm(x, mu, sigma), mvtnorm::dmvnorm(x, mu, sigma, log = TRUE),
                 label = paste("k =", k))
    expect_close(qv_dmvnorm(x[1, ], mu, sigma, log = FALSE),
                 mvtnorm::dmvnorm(x[1, ], mu, sigma), label = paste("k =", k))
  }
})

test_that("factorisation, solve and inverse agree with base R", {
  # worked example: the packed factor of this matrix is exact
  a <- matrix(c(4, 2, 2, 2, 5, 3, 2, 3, 6), 3)
  expect_identical(qv_chol(a), matrix(c(2, 0, 0, 1, 2, 0, 1, 1, 2), 3))
  # the swap matrix: its LU factors are exact, it is its own inverse, |det| = 1
  swap <- matrix(c(0, 1, 1, 0), 2)
  expect_identical(qv_inverse(swap), list(inverse = swap, logdet = 0))
  set.seed(12)
  for (k in c(1, 2, 5, 8)) {
    m <- matrix(rnorm(k * k), k)
    spd <- crossprod(m) + diag(k)
    b <- matrix(rnorm(k * 2), k)
    expect_close(qv_chol(spd), chol(spd), label = paste("chol", k))
    expect_close(crossprod(qv_chol(spd)), spd, label = paste("U'U", k))
    expect_close(qv_lu_solve(m, b), solve(m, b), tol = 1e-10, label = paste("solve", k))
    expect_close(m %*% qv_lu_solve(m, b[, 1]), b[, 1], tol = 1e-10, label = paste("Ax", k))
    inv <- qv_inverse(m)
    expect_close(inv$inverse, solve(m), tol = 1e-10, label = paste("inverse", k))
    expect_close(inv$logdet, as.numeric(determinant(m)$modulus), label = paste("logdet", k))
  }
})

test_that("the uniform stream is AS 183, reached through the seeds", {
  cases <- list(c(1, 1, 1), c(30268, 30306, 30322), c(12345, 2345, 345))
  for (s in cases) {
    qv_set_seeds(s)
    expect_identical(qv_seeds(), c(ix = as.integer(s[1]), iy = as.integer(s[2]), iz = as.integer(s[3])))
    ref <- as183(s, 500)
    expect_identical(qv_runif(500), ref$u, label = deparse(s))
    expect_identical(unname(qv_seeds()), ref$seeds, label = deparse(s))
  }
  # one number s stands for three seeds (see check_seed)
  qv_set_seeds(1)
  expect_identical(unname(qv_seeds()), c(2L, 5L, 10L))
  expect_identical(qv_set_seeds(c(7, 8, 9)), c(ix = 2L, iy = 5L, iz = 10L))
})

test_that("normal variates invert the same uniforms", {
  qv_set_seeds(c(3, 5, 7))
  z <- qv_rnorm(400)
  qv_set_seeds(c(3, 5, 7))
  u <- qv_runif(400)
  # rnorm_(0, 1) is Z(u) rounded once to single precision: ppnda_ of u exactly
  expect_identical(z, quorvel:::.glue_ppnda(u))
  # AS 111 against R's qnorm: single-precision accuracy
  expect_close(z, qnorm(u), tol = 1e-5)
  qv_set_seeds(c(3, 5, 7))
  expect_close(qv_rnorm(400, mean = 10, sd = 2), 10 + 2 * qnorm(u), tol = 1e-5)
})

test_that("multivariate normal draws are mean + t(U) z from the stream", {
  sigma <- matrix(c(2, 0.6, 0.3, 0.6, 1, 0.2, 0.3, 0.2, 0.5), 3)
  mu <- c(a = 1, b = -2, c = 0.5)
  qv_set_seeds(c(101, 202, 303))
  draws <- qv_rmvnorm(6, mu, sigma)
  after <- qv_seeds()
  qv_set_seeds(c(101, 202, 303))
  z <- matrix(quorvel:::.glue_ppnda(qv_runif(18)), 6, 3, byrow = TRUE)
  expect_identical(qv_seeds(), after)    # 6 draws of 3 advance the stream 18 steps
  u <- qv_chol(sigma)
  expected <- t(vapply(1:6, function(r) {
    vapply(1:3, function(j) {
      v <- mu[[j]]
      for (i in seq_len(j)) v <- v + z[r, i] * u[i, j]
      v
    }, double(1))
  }, double(3)))
  dimnames(expected) <- list(NULL, names(mu))
  expect_identical(draws, expected)
})

test_that("drawing before the seeds are set is refused", {
  quorvel:::.glue_set_seeds(c(0, 0, 0))
  expect_error(qv_runif(1), "seeds of quorvel's generator are not set")
  expect_error(qv_rmvnorm(1, 0, 1), "not set")
  expect_identical(qv_runif(0), double(0))
})
