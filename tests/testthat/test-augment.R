# augment(): the fit's data with the fitted values and residuals of
# predict() and residuals(), row by row, also with rows dropped by
# na.exclude and for new data.

test_that("augment() adds the fitted values and residuals of every outcome", {
  skip_if_not_installed("generics")
  d <- three_outcomes(n = 60)
  d$x1[c(4, 9)] <- NA
  fit <- qv_fit(cbind(y1, y2, y3) ~ x1 + f, data = d, form = "B", na.action = na.exclude)
  cases <- list(list(pred = "marginal", res = "response"), list(pred = "link", res = "pearson"),
                list(pred = "conditional", res = "working"))
  for (cs in cases) {
    a <- generics::augment(fit, data = d, type.predict = cs$pred, type.residuals = cs$res)
    expect_identical(nrow(a), nrow(d))
    expect_identical(names(a)[seq_along(d)], names(d))
    fitted <- predict(fit, type = cs$pred)
    resid <- residuals(fit, type = cs$res)
    for (j in 1:3) {
      expect_equal(a[[paste0(".fitted_y", j)]], unname(fitted[, j]), label = cs$pred)
      expect_equal(a[[paste0(".resid_y", j)]], unname(resid[, j]), label = cs$res)
    }
    expect_true(all(is.na(a$.fitted_y1[c(4, 9)])))
    expect_equal(a$.deviance, unname(residuals(fit, type = "deviance")))
  }
  # the default data: the fit's outcomes and covariates
  plain <- generics::augment(qv_fit(cbind(y1, y2, y3) ~ x1, data = d[-c(4, 9), ], form = "A"))
  expect_identical(names(plain)[1:5], c("y1", "y2", "y3", "(Intercept)", "x1"))
  new <- generics::augment(fit, newdata = d[1:5, ])
  expect_equal(new$.fitted_y2, unname(predict(fit, d[1:5, ])[, 2]))
  expect_false(any(grepl("^.resid", names(new))))
  expect_error(generics::augment(fit, data = d[1:10, ]), "^'data' must be a data frame of one row")
  expect_error(generics::augment(fit, type.residuals = "deviance"), "^'type.residuals' must be")
})
