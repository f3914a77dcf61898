# update(): a new form (given as `form`, which update's default method would
# take for `formula.`), a changed formula, other arguments.

wf <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke

test_that("update(fit, form = ) refits with the new form", {
  fA <- qv_fit(wf, data = wheeze, form = "A")
  for (form in c("B", "C")) {
    up <- update(fA, form = form)
    direct <- qv_fit(wf, data = wheeze, form = form)
    expect_identical(up$form, form)
    expect_identical(coef(up), coef(direct))
    expect_identical(eval(up$call$form), form)
  }
})

test_that("formula changes, by position or as formula., and other arguments", {
  d <- three_outcomes()
  fit <- qv_fit(cbind(y1, y2, y3) ~ x1, data = d, form = "B")
  wide <- update(fit, . ~ . + f)
  expect_identical(coef(wide), coef(qv_fit(cbind(y1, y2, y3) ~ x1 + f, data = d, form = "B")))
  expect_identical(coef(update(fit, formula. = . ~ . + f)), coef(wide))
  both <- update(fit, . ~ . - x1, form = "A")
  expect_identical(names(coef(both)), c("(Intercept)", "y1:y2", "y1:y3", "y2:y3"))
  expect_identical(coef(update(fit, data = d[1:60, ])),
                   coef(qv_fit(cbind(y1, y2, y3) ~ x1, data = d[1:60, ], form = "B")))
  call <- update(fit, form = "C", evaluate = FALSE)
  expect_type(call, "language")
  expect_identical(call$form, "C")
  expect_identical(formula(update(fit, . ~ . + f)), cbind(y1, y2, y3) ~ x1 + f,
                   ignore_attr = TRUE)
})

test_that("a matrix fit refuses a formula change; bad changes are named", {
  d <- three_outcomes()
  fit <- qv_fit(y = as.matrix(d[, c("y1", "y2")]), x = cbind(1, d$x1), form = "A")
  expect_null(formula(fit))
  expect_error(update(fit, . ~ . + f), "^'formula.' cannot change a fit from matrices")
  expect_identical(update(fit, form = "B")$form, "B")
  expect_error(update(fit, formula. = "y ~ x"), "^'formula.' must be a formula")
  expect_error(update(fit, . ~ ., . ~ .), "^'...' must give at most one formula change")
})

test_that("an argument set to NULL is removed, whether the call has it or not", {
  w <- rep(c(1, 2), length.out = nrow(wheeze))
  weighted <- qv_fit(wf, data = wheeze, form = "A", weights = w)
  plain <- qv_fit(wf, data = wheeze, form = "A")
  expect_identical(coef(update(weighted, weights = NULL)), coef(plain))
  expect_identical(coef(update(plain, weights = NULL)), coef(plain))
  expect_null(update(plain, weights = NULL, evaluate = FALSE)$weights)
})
