# qv_rhat(), qv_ess_bulk(), qv_ess_tail() (Vehtari et al. 2021) against the
# posterior package's rhat(), ess_bulk(), ess_tail() on a table of draws:
# independent, autocorrelated, antithetic, heavy-tailed, discrete, chains
# with shifted means, odd lengths, one chain; and the degenerate cases.

diag_cases <- function() {
  set.seed(17)
  ar <- function(n, phi) as.numeric(stats::filter(rnorm(n), phi, method = "recursive"))
  list(
    iid = matrix(rnorm(4000), 1000, 4),
    ar0.9 = sapply(1:4, function(i) ar(800, 0.9)),
    antithetic = sapply(1:3, function(i) ar(600, -0.6)),
    cauchy = matrix(rcauchy(2000), 500, 4),
    discrete = matrix(rpois(1200, 2), 300, 4),
    shifted = sapply(1:4, function(i) rnorm(400, mean = 0.5 * i)),
    odd = matrix(rnorm(3 * 1001), 1001, 3),
    one_chain = matrix(ar(999, 0.5), ncol = 1),
    short = matrix(rnorm(20), 5, 4)
  )
}

test_that("the diagnostics equal posterior's rhat, ess_bulk and ess_tail", {
  skip_if_not_installed("posterior")
  for (nm in names(diag_cases())) {
    x <- diag_cases()[[nm]]
    expect_equal(qv_rhat(x), posterior::rhat(x), tolerance = 1e-12, label = paste(nm, "rhat"))
    expect_equal(qv_ess_bulk(x), suppressWarnings(posterior::ess_bulk(x)), tolerance = 1e-12,
                 label = paste(nm, "ess_bulk"))
    expect_equal(qv_ess_tail(x), suppressWarnings(posterior::ess_tail(x)), tolerance = 1e-12,
                 label = paste(nm, "ess_tail"))
  }
})

test_that("the diagnostics see what they are meant to see", {
  x <- diag_cases()
  # independent draws: R-hat near 1, ESS near the number of draws
  expect_lt(qv_rhat(x$iid), 1.01)
  expect_gt(qv_ess_bulk(x$iid), 3000)
  # strong autocorrelation: about n (1 - phi) / (1 + phi) = 3200 / 19
  expect_lt(qv_ess_bulk(x$ar0.9), 400)
  # antithetic chains: more effective draws than draws
  expect_gt(qv_ess_bulk(x$antithetic), 1800)
  # chains with different means
  expect_gt(qv_rhat(x$shifted), 1.1)
  # a vector is one chain
  expect_identical(qv_rhat(as.vector(x$one_chain)), qv_rhat(x$one_chain))
})

test_that("degenerate draws give NA and bad input an error", {
  expect_identical(qv_rhat(matrix(1, 100, 2)), NA_real_)
  expect_identical(qv_ess_tail(matrix(1, 100, 2)), NA_real_)
  expect_identical(qv_ess_bulk(matrix(1:4, 2, 2)), NA_real_)
  expect_error(qv_ess_bulk(matrix(c(1, NA), 100, 2)), "^'x' must hold finite draws only")
  expect_error(qv_ess_tail(matrix(c(1, Inf), 100, 2)), "^'x' must hold finite draws only")
  expect_error(qv_rhat(double(0)), "^'x' holds no draws")
  expect_error(qv_rhat("a"), "^'x' must be numeric draws")
  expect_error(qv_rhat(array(1, c(2, 2, 2))), "^'x' must be a matrix")
})
