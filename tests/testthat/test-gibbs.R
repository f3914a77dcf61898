# The Gibbs sampler of simulate() for pseudo-likelihood fits: its draws
# against the exact pattern probabilities (computed here from the 2^m
# scores), and its seeds handled as simulate() handles them.

pattern_probs_in_r <- function(alpha, theta) {
  m <- length(alpha)
  pairs <- utils::combn(m, 2)
  z <- as.matrix(expand.grid(rep(list(0:1), m)))
  s <- drop(z %*% alpha + (z[, pairs[1, ]] * z[, pairs[2, ]]) %*% theta)
  list(z = z, p = exp(s - max(s)) / sum(exp(s - max(s))))
}

# A pseudo-likelihood fit of form C without covariates whose coefficients
# are then set to the given ones: the model to draw from.
model_fit <- function(alpha, theta, n) {
  m <- length(alpha)
  y <- matrix(rep(c(0L, 1L), length.out = n * m), n, m)
  fit <- qv_fit(y = y, x = matrix(1, n, 1), form = "C", method = "pseudo",
                control = list(se = FALSE))
  fit$coefficients[] <- c(alpha, theta)
  fit
}

test_that("Gibbs draws have the exact pattern probabilities", {
  cases <- list(
    list(alpha = c(-0.5, 0.2, -1, 0.4), theta = c(0.8, -0.6, 0.3, 1.2, -0.4, 0.5)),
    list(alpha = c(-2, -2, -2, -2), theta = rep(1.5, 6)))  # clustered: slower mixing
  for (cs in cases) {
    ref <- pattern_probs_in_r(cs$alpha, cs$theta)
    fit <- model_fit(cs$alpha, cs$theta, n = 4000)
    y <- simulate(fit, nsim = 1, seed = 17, burnin = 50, thin = 1, gibbs = TRUE)$sim_1
    code <- drop(y %*% 2^(0:3)) + 1  # row r of ref$z is the binary digits of r - 1
    counts <- tabulate(code, nbins = 16)
    # one independent chain per row: a multinomial sample of 4000 if the
    # chains have converged.  Pearson's test at 0.001: false-failure rate
    # 0.1% per case.
    p <- stats::chisq.test(counts, p = ref$p)$p.value
    expect_gt(p, 0.001)
  }
})

test_that("one chain's thinned draws have the exact marginal probabilities", {
  alpha <- c(-0.3, 0.1, -0.6)
  theta <- c(0.7, -0.5, 0.9)
  ref <- pattern_probs_in_r(alpha, theta)
  fit <- model_fit(alpha, theta, n = 1)
  sims <- simulate(fit, nsim = 20000, seed = 4, burnin = 10, thin = 2, gibbs = TRUE)
  y <- do.call(rbind, sims)
  exact <- drop(ref$p %*% ref$z)
  # 20000 dependent draws of one chain; their autocorrelation at thin 2 is
  # small (|theta| < 1), so the SE of a mean is below 0.006: 0.025 is more
  # than 4 SEs, false-failure rate below 1e-4 per outcome.
  expect_lt(max(abs(colMeans(y) - exact)), 0.025)
})

test_that("simulate() of a pseudo fit keeps R's seed as simulate() does", {
  fit <- model_fit(c(-0.5, 0.2, -1), c(0.8, -0.6, 0.3), n = 50)
  set.seed(1)
  before <- .Random.seed
  a <- simulate(fit, nsim = 2, seed = 99, gibbs = TRUE)
  expect_identical(.Random.seed, before)
  expect_identical(simulate(fit, nsim = 2, seed = 99, gibbs = TRUE), a)
  expect_identical(attr(a, "seed")[1], 99)
  b <- simulate(fit, nsim = 1, gibbs = TRUE)
  expect_identical(attr(b, "seed"), before)
  expect_false(identical(.Random.seed, before))
})

test_that("beyond 20 outcomes simulate() runs the Gibbs sampler and refuses exact draws", {
  set.seed(5)
  m <- 22L
  y <- matrix(rbinom(200 * m, 1, 0.3), 200, m)
  fit <- qv_fit(y = y, x = cbind(1, rnorm(200)), form = "B", method = "pseudo",
                control = list(se = FALSE))
  sims <- simulate(fit, nsim = 2, seed = 3, burnin = 20, thin = 2)
  expect_identical(names(sims), c("sim_1", "sim_2"))
  expect_identical(dim(sims$sim_1), c(200L, m))
  expect_true(all(sims$sim_1 %in% 0:1))
  expect_error(simulate(fit, gibbs = FALSE), "'gibbs' must be TRUE for 22 outcomes",
               class = "qv_bad_argument")
  expect_error(simulate(fit, burnin = -1), "'burnin'", class = "qv_bad_argument")
})
