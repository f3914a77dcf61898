# The R wrappers of the building blocks: intervals against a direct search
# in R, densities against mvtnorm, the factorisation, solve and inverse as
# the wrappers shape the routines' results, and the generator against
# AS 183 written out in R.  The routines' own tables (rank rules, the
# linear algebra against base R) are tested natively and in test-linalg.R.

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

test_that("an interval's four limits land in their named columns", {
  # 1..19 and 1000, alpha = 0.2 (worked by hand): HPD (1, 17), equal-tail
  # (2, 18), four different limits.
  x <- c(1000, 19:1)
  got <- qv_interval(x, 0.2)
  expect_identical(got[1, c("hpd_lower", "hpd_upper", "et_lower", "et_upper")],
                   c(hpd_lower = 1, hpd_upper = 17, et_lower = 2, et_upper = 18))
  expect_identical(attr(got, "level"), 0.8)
  expect_identical(x, c(1000, 19:1))   # hpd_ sorts a copy
})

test_that("intervals of each column agree with a direct search in R", {
  set.seed(9)
  draws <- cbind(a = rexp(250), b = rnorm(250), c = rgamma(250, 0.5))
  saved <- draws
  for (alpha in c(0.05, 0.1, 0.32)) {
    got <- qv_interval(draws, alpha)
    expect_identical(rownames(got), c("a", "b", "c"))
    for (j in 1:3) {
      expect_identical(unname(got[j, ]), direct_intervals(draws[, j], alpha),
                       label = paste(alpha, j))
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
  skip_if_not_installed("mvtnorm")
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

test_that("factorisation, solve and inverse: the routines' results as matrices", {
  # worked example: the packed factor of this matrix is exact, unpacked into
  # the upper triangle with zeros below
  a <- matrix(c(4, 2, 2, 2, 5, 3, 2, 3, 6), 3, dimnames = list(letters[1:3], letters[1:3]))
  expect_identical(qv_chol(a), matrix(c(2, 0, 0, 1, 2, 0, 1, 1, 2), 3, dimnames = dimnames(a)))
  # the swap matrix: its LU factors are exact, it is its own inverse, |det| = 1
  swap <- matrix(c(0, 1, 1, 0), 2)
  expect_identical(qv_inverse(swap), list(inverse = swap, logdet = 0))
  # the inverse is indexed (column of a, row of a); a solve by the names
  # of a's columns and b's
  m <- matrix(c(2, 1, 0, 3), 2, dimnames = list(c("r1", "r2"), c("c1", "c2")))
  expect_identical(dimnames(qv_inverse(m)$inverse), list(c("c1", "c2"), c("r1", "r2")))
  b <- matrix(c(1, 2, 3, 4, 5, 6), 2, dimnames = list(NULL, c("u", "v", "w")))
  x <- qv_lu_solve(m, b)
  expect_identical(dimnames(x), list(c("c1", "c2"), c("u", "v", "w")))
  # each column of a matrix b is solved as that vector alone
  for (j in 1:3) expect_identical(x[, j], qv_lu_solve(m, b[, j]))
  expect_identical(m %*% x, b * 1, ignore_attr = TRUE)   # exact for this m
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
