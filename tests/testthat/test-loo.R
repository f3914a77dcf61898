# Pointwise log-likelihoods of draws against the library's likelihood, and
# loo/waic through the loo package.

wf <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke
ch <- qv_sample(wf, data = wheeze, form = "C", n_iter = 1000, n_burn = 200, n_chains = 2,
                seed = 9, progress = FALSE)

test_that("qv_log_lik: draws x observations, each row summing to the library's log-likelihood", {
  ll <- qv_log_lik(ch)
  draws <- as.matrix(ch)
  expect_identical(dim(ll), c(2000L, 537L))
  y <- as.matrix(wheeze[, c("wheeze7", "wheeze8", "wheeze9", "wheeze10")])
  x <- cbind(1, wheeze$smoke)
  for (s in c(1, 777, 2000)) {
    expect_close(sum(ll[s, ]), qv_loglik(unname(draws[s, ]), y, x, form = "C"), tol = 1e-12,
                 label = paste("draw", s))
    for (i in c(1, 300)) {
      expect_close(ll[s, i], qv_loglik(unname(draws[s, ]), y[i, , drop = FALSE], x[i, , drop = FALSE],
                                       form = "C"), tol = 1e-12)
    }
  }
  expect_error(qv_log_lik(list()), "^'chains' must be a result of qv_sample")
})

test_that("loo() and waic() of chains: finite, close to the maximised log-likelihood", {
  skip_if_not_installed("loo")
  fit <- qv_fit(wf, data = wheeze, form = "C")
  k <- length(coef(fit))
  l <- loo::loo(ch)
  elpd <- l$estimates["elpd_loo", "Estimate"]
  p_loo <- l$estimates["p_loo", "Estimate"]
  expect_true(is.finite(elpd))
  # elpd_loo is about the maximised log-likelihood less the effective number
  # of parameters, which for a weak prior is about the number of parameters
  expect_gt(p_loo, k / 2)
  expect_lt(p_loo, 2 * k)
  expect_lt(abs(elpd - (fit$loglik - k)), k / 2)
  expect_true(all(loo::pareto_k_values(l) < 0.7))
  w <- loo::waic(ch)
  expect_lt(abs(w$estimates["elpd_waic", "Estimate"] - elpd), 1)
})
