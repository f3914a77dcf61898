# simulate(): exact draws from the fitted pattern probabilities, R's
# generator handled as simulate.lm handles it.

wf <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke
fC <- qv_fit(wf, data = wheeze, form = "C")

test_that("draws are 0/1 integer matrices, reproducible from seed, R's generator restored", {
  set.seed(99)
  before <- .Random.seed
  a <- simulate(fC, nsim = 3, seed = 42)
  expect_identical(.Random.seed, before)
  expect_identical(a, simulate(fC, nsim = 3, seed = 42))
  expect_identical(names(a), c("sim_1", "sim_2", "sim_3"))
  for (s in a) {
    expect_type(s, "integer")
    expect_identical(dim(s), c(537L, 4L))
    expect_identical(colnames(s), c("wheeze7", "wheeze8", "wheeze9", "wheeze10"))
    expect_true(all(s %in% 0:1))
  }
  expect_false(identical(a$sim_1, a$sim_2))
  expect_identical(as.numeric(attr(a, "seed")), 42)
  expect_identical(attr(attr(a, "seed"), "kind"), as.list(RNGkind()))
  # seed = NULL: the attribute is the generator's state before the draws
  set.seed(7)
  b <- simulate(fC, nsim = 2)
  assign(".Random.seed", attr(b, "seed"), envir = .GlobalEnv)
  expect_identical(simulate(fC, nsim = 2), b)
  expect_error(simulate(fC, nsim = 0), "^'nsim' must be at least 1")
  expect_error(simulate(fC, seed = "a"), "^'seed' must be NULL or one number")
})

test_that("pattern frequencies of many draws match the pattern probabilities", {
  # 40000 rows of two covariate values: each of the 2 x 16 cells has a
  # multinomial count; Pearson's statistic on 30 degrees of freedom exceeds
  # its 1 - 1e-4 quantile with probability 1e-4 (the false-failure rate).
  n <- 40000
  x <- cbind(1, smoke = rep(0:1, length.out = n))
  fit <- new_qv_fit(coefficients = coef(fC), vcov = vcov(fC), hessian = fC$hessian,
                    loglik = 0, nobs = n, form = "C", ynames = fC$ynames,
                    xnames = fC$xnames, y = matrix(0L, n, 4), x = x, call = NULL,
                    optim = list(convergence = 0L))
  s <- simulate(fit, seed = 3)$sim_1
  probs <- predict(fit, newdata = cbind(1, smoke = 0:1), type = "pattern")
  code <- drop(s %*% 2^(3:0)) + 1
  counts <- table(factor(code, levels = 1:16), x[, 2])
  expected <- t(probs) * (n / 2)
  chisq <- sum((counts - expected)^2 / expected)
  expect_lt(chisq, qchisq(1 - 1e-4, df = 30))
})

test_that("a refit to a large simulated data set recovers the parameters within their standard errors", {
  # 20000 rows, form B with 3 outcomes and 2 covariate columns (9
  # parameters); each estimate within 4 standard errors of the truth fails by
  # chance with probability 6.3e-5, so all nine with at most 6e-4 (the
  # false-failure rate).
  set.seed(1)
  n <- 20000
  x <- cbind("(Intercept)" = 1, x1 = rnorm(n))
  truth <- c(-0.5, 0.8, 0.2, -0.4, -1, 0.3, 0.9, 0.4, 1.2)
  fit <- new_qv_fit(coefficients = truth, vcov = diag(9), hessian = diag(9), loglik = 0,
                    nobs = n, form = "B", ynames = c("a", "b", "c"),
                    xnames = colnames(x), y = matrix(0L, n, 3), x = x, call = NULL,
                    optim = list(convergence = 0L))
  y <- simulate(fit, seed = 2024)$sim_1
  refit <- qv_fit(y = y, x = x, form = "B")
  z <- (coef(refit) - truth) / sqrt(diag(vcov(refit)))
  expect_true(all(abs(z) < 4), label = paste("z =", paste(round(z, 2), collapse = " ")))
})
