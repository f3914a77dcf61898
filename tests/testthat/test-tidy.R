# tidy() and glance() through the generics package (and broom, which
# re-exports its generics): the tables restate the fit's summaries.

wf <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke

test_that("tidy() and glance() of a fit", {
  skip_if_not_installed("generics")
  fit <- qv_fit(wf, data = wheeze, form = "C")
  t <- generics::tidy(fit, conf.int = TRUE, conf.level = 0.9)
  expect_identical(names(t), c("term", "estimate", "std.error", "statistic", "p.value",
                               "conf.low", "conf.high"))
  expect_identical(t$term, names(coef(fit)))
  expect_equal(t$estimate, unname(coef(fit)))
  expect_equal(t$std.error, unname(sqrt(diag(vcov(fit)))))
  expect_equal(t$p.value, 2 * pnorm(-abs(t$estimate / t$std.error)))
  expect_equal(cbind(t$conf.low, t$conf.high), unname(confint(fit, level = 0.9)))
  expect_false("conf.low" %in% names(generics::tidy(fit)))
  g <- generics::glance(fit)
  expect_identical(nrow(g), 1L)
  expect_equal(g$logLik, as.numeric(logLik(fit)))
  expect_equal(c(g$AIC, g$BIC), c(AIC(fit), BIC(fit)))
  expect_identical(g$nobs, 537)
  expect_identical(g$npar, 11L)
  expect_true(g$converged)
  expect_false(g$separation)
  expect_equal(g$deviance, -2 * as.numeric(logLik(fit)))
  expect_identical(g$df.residual, 537 - 11)
  w <- generics::tidy(fit, conf.int = TRUE, conf.method = "Wald")
  expect_equal(cbind(w$conf.low, w$conf.high), unname(confint(fit, method = "Wald")))
  expect_error(generics::tidy(fit, conf.int = "yes"), "^'conf.int' must be TRUE or FALSE")
  skip_if_not_installed("broom")
  expect_identical(broom::tidy(fit), generics::tidy(fit))
})

test_that("tidy() of chains", {
  skip_if_not_installed("generics")
  ch <- qv_sample(wf, data = wheeze, form = "A", n_iter = 400, n_burn = 100, n_chains = 2,
                  seed = 3, progress = FALSE)
  # (400 draws: the convergence warnings are beside the point here)
  t <- suppressWarnings(generics::tidy(ch, conf.int = TRUE))
  s <- suppressWarnings(summary(ch)$table)
  expect_identical(t$term, rownames(s))
  expect_equal(t$estimate, unname(colMeans(as.matrix(ch))))
  expect_equal(t$std.error, unname(apply(as.matrix(ch), 2, sd)))
  expect_equal(cbind(t$conf.low, t$conf.high), unname(as.matrix(s[, c("hpd_lower", "hpd_upper")])))
  q <- suppressWarnings(generics::tidy(ch, conf.int = TRUE, conf.method = "quantile",
                                       conf.level = 0.8))
  expect_equal(cbind(q$conf.low, q$conf.high),
               unname(qv_interval(as.matrix(ch), alpha = 0.2)[, c("et_lower", "et_upper")]))
  expect_equal(t$rhat, s$rhat)
  expect_error(generics::tidy(ch, conf.method = "hdi"), "^'conf.method' must be one of")
  expect_error(generics::tidy(ch, conf.level = 2), "^'conf.level' must be")
})

test_that("tidy() of chains has the effective sample size; glance() of chains", {
  skip_if_not_installed("generics")
  cases <- list(list(sampler = "nuts", n_iter = 300), list(sampler = "rwmh", n_iter = 600))
  for (cs in cases) {
    ch <- qv_sample(wf, data = wheeze, form = "A", n_iter = cs$n_iter, n_burn = 100,
                    n_chains = 2, seed = 4, progress = FALSE, sampler = cs$sampler)
    draws <- as.matrix(ch)
    # the diagnostics from their own functions, parameter by parameter
    per_chain <- lapply(colnames(draws), function(p) sapply(ch, function(c) as.matrix(c)[, p]))
    ess <- vapply(per_chain, function(a) min(qv_ess_bulk(a), qv_ess_tail(a)), double(1))
    rhat <- vapply(per_chain, qv_rhat, double(1))
    # short runs on purpose: the warnings about their R-hat are not the point here
    t <- suppressWarnings(generics::tidy(ch))
    expect_equal(t$ess, ess, label = cs$sampler)
    g <- generics::glance(ch)
    expect_identical(nrow(g), 1L)
    expect_identical(g$sampler, cs$sampler)
    expect_identical(g$chains, 2L)
    expect_identical(g$draws, as.integer(cs$n_iter))
    expect_identical(g$npar, ncol(draws))
    expect_identical(g$nobs, 537)
    expect_equal(g$acceptance, mean(attr(ch, "acceptance")))
    expect_equal(g$max_rhat, max(rhat))
    expect_equal(g$min_ess, min(ess))
    expect_identical(is.na(g$divergent), cs$sampler == "rwmh")
  }
})
