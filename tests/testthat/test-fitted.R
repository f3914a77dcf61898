# Fitted values, residuals, covariates and weights of a fit: consistent with
# one another and with the data, and with the fit's weights and na.action.

d3 <- three_outcomes()
f3 <- cbind(y1, y2, y3) ~ x1 + f

test_that("fitted, residuals, model.matrix, weights and nobs agree with the data", {
  for (form in c("A", "B", "C")) {
    fit <- qv_fit(f3, data = d3, form = form)
    y <- as.matrix(d3[, c("y1", "y2", "y3")])
    mu <- fitted(fit)
    expect_equal(dim(mu), c(nobs(fit), 3))
    expect_identical(mu, predict(fit, type = "marginal"))
    expect_equal(residuals(fit), y - mu, ignore_attr = TRUE)
    expect_identical(residuals(fit, type = "response"), residuals(fit))
    # the marginal probabilities from the library's own likelihood of each
    # pattern (helper-patterns.R), summed over the patterns with z_j = 1
    z <- qv_patterns(3)
    x <- model.matrix(~ x1 + f, d3)
    lib <- t(vapply(seq_len(nrow(d3)), function(i) {
      p <- library_pattern_probs(coef(fit), x[i, ], form, 3)
      colSums(p * z)
    }, double(3)))
    expect_close(unname(mu), lib, tol = 1e-6, label = form)   # the library's single precision
    expect_close(unname(residuals(fit, type = "pearson")), (y - lib) / sqrt(lib * (1 - lib)),
                 tol = 1e-5, label = form)
    expect_equal(model.matrix(fit), model.matrix(~ x1 + f, d3), ignore_attr = TRUE)
    expect_identical(colnames(model.matrix(fit)), c("(Intercept)", "x1", "fb", "fc"))
    expect_identical(unname(weights(fit)), rep(1, nrow(d3)))   # prior weights, as glm's
    # the score equations of the intercepts: the residuals summed over all
    # rows and outcomes (form A) or per outcome (B, C) are the intercepts'
    # entries of the engine's exact score (to the rounding of 360 terms
    # below 1 in size: 1e-12), and at the maximum one more Newton step
    # would gain at most 1e-8 log-likelihood units, s' V s / 2
    sums <- if (form == "A") sum(residuals(fit)) else colSums(residuals(fit))
    sc <- qv_score(coef(fit), y, x, form = form)
    expect_close(unname(sums), unname(sc[grepl("(Intercept)", names(sc), fixed = TRUE)]),
                 tol = 1e-12, label = form)
    expect_lt(drop(crossprod(sc, vcov(fit) %*% sc)) / 2, 1e-8)
  }
  expect_error(residuals(fit, type = "partial"), "^'type' must be one of")
})

test_that("Pearson residuals carry the square root of the frequency weights", {
  fit <- qv_fit(f3, data = d3, form = "A")
  w <- rep(c(1, 3), length.out = nrow(d3))
  weighted <- fit
  weighted$weights <- w
  expect_identical(weights(weighted), w)
  expect_equal(residuals(weighted, type = "pearson"),
               residuals(fit, type = "pearson") * sqrt(w))
  expect_identical(residuals(weighted), residuals(fit))
})

test_that("with na.exclude rows, fitted values and residuals line up with the data", {
  fit <- qv_fit(f3, data = d3[-c(2, 5), ], form = "C")
  fit$na.action <- structure(c(`2` = 2L, `5` = 5L), class = "exclude")
  mu <- fitted(fit)
  expect_identical(nrow(mu), nrow(d3))
  expect_true(all(is.na(mu[c(2, 5), ])))
  expect_equal(mu[-c(2, 5), ], predict(qv_fit(f3, data = d3[-c(2, 5), ], form = "C")),
               ignore_attr = TRUE)
  expect_identical(nrow(residuals(fit, type = "pearson")), nrow(d3))
  expect_identical(nrow(predict(fit, type = "pattern")), nrow(d3))
})
