# Outcomes given as factors of two levels, as glm() takes them: the first
# level counts as 0, the second as 1, so the fit is that of the 0/1 codes.

test_that("two-level factor outcomes give the fit of their 0/1 codes", {
  codes <- c("wheeze7", "wheeze8", "wheeze9", "wheeze10")
  as_factors <- wheeze
  for (v in codes) as_factors[[v]] <- factor(wheeze[[v]], levels = 0:1, labels = c("no", "yes"))
  f <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke
  for (form in c("A", "B", "C")) {
    expect_identical(coef(qv_fit(f, data = as_factors, form = form)),
                     coef(qv_fit(f, data = wheeze, form = form)), label = form)
  }
  # one outcome, as glm's binomial family reads a factor
  ref <- glm(wheeze9 ~ smoke, family = binomial(), data = as_factors)
  expect_close(unname(coef(qv_fit(wheeze9 ~ smoke, data = as_factors))), unname(coef(ref)),
               tol = 1e-6)
  # a factor from the formula's environment, with a level order that makes "yes" 0
  w10 <- factor(ifelse(wheeze$wheeze10 == 1, "yes", "no"), levels = c("yes", "no"))
  smoke <- wheeze$smoke
  flipped <- qv_fit(w10 ~ smoke)
  expect_close(unname(coef(flipped)), -unname(coef(qv_fit(wheeze10 ~ smoke, data = wheeze))),
               tol = 1e-8)
})

test_that("an outcome factor of other than two levels is refused, naming it", {
  d <- transform(wheeze, w3 = factor(wheeze7 + wheeze8))
  e <- expect_error(qv_fit(cbind(w3, wheeze9) ~ smoke, data = d), class = "qv_bad_argument")
  expect_identical(e$arg, "formula")
  expect_match(conditionMessage(e), "'w3', a factor of 3 levels", fixed = TRUE)
})

test_that("conditional predictions read outcome factors of new data as the fit did", {
  as_factors <- wheeze
  for (v in c("wheeze7", "wheeze8", "wheeze9", "wheeze10")) {
    as_factors[[v]] <- factor(wheeze[[v]], levels = 0:1, labels = c("no", "yes"))
  }
  f <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke
  fit <- qv_fit(f, data = as_factors, form = "B")
  expect_identical(predict(fit, as_factors[1:20, ], type = "conditional"),
                   predict(fit, wheeze[1:20, ], type = "conditional"))
})
