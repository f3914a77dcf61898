# Likelihood-ratio tests: the statistic is twice the change of the
# log-likelihood, the degrees of freedom the change in the number of
# parameters, and only fits of the same data that are nested are compared.

wf <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke
fA <- qv_fit(wf, data = wheeze, form = "A")
fC <- qv_fit(wf, data = wheeze, form = "C")
fB <- qv_fit(wf, data = wheeze, form = "B")

test_that("A within C within B: 2 delta loglik on the right degrees of freedom", {
  a <- anova(fA, fC, fB)
  expect_s3_class(a, "anova")
  expect_identical(a$Npar, c(8L, 11L, 14L))
  expect_identical(a$Df, c(NA, 3L, 3L))
  ll <- c(fA$loglik, fC$loglik, fB$loglik)
  expect_equal(a$Deviance, c(NA, 2 * diff(ll)))
  expect_equal(a$`-2 logLik`, -2 * ll)
  expect_equal(a$`Pr(>Chi)`, c(NA, pchisq(2 * diff(ll), 3, lower.tail = FALSE)))
  out <- capture.output(print(a))
  expect_match(out[1], "^Analysis of Deviance Table")
  expect_match(out[3], "^Model 1: form A, cbind\\(wheeze7, wheeze8, wheeze9, wheeze10\\) ~ smoke$")
  expect_true(any(grepl("Pr(>Chi)", out, fixed = TRUE)))
  # largest first: the same statistics with the signs turned
  r <- anova(fB, fA)
  expect_equal(r$Df[2], -6L)
  expect_equal(r$`Pr(>Chi)`[2], pchisq(2 * (fB$loglik - fA$loglik), 6, lower.tail = FALSE))
  expect_null(anova(fA, fB, test = FALSE)$`Pr(>Chi)`)
})

test_that("nested covariate sets, also across forms; lmtest::lrtest agrees", {
  d <- three_outcomes()
  small <- qv_fit(cbind(y1, y2, y3) ~ x1, data = d, form = "C")
  big <- qv_fit(cbind(y1, y2, y3) ~ x1 + f, data = d, form = "B")
  a <- anova(small, big)
  expect_identical(a$Df[2], length(coef(big)) - length(coef(small)))
  expect_equal(a$Deviance[2], 2 * (big$loglik - small$loglik))
  skip_if_not_installed("lmtest")
  lr <- lmtest::lrtest(small, big)
  expect_equal(lr$Chisq[2], a$Deviance[2])
  expect_equal(lr$`Pr(>Chisq)`[2], a$`Pr(>Chi)`[2])
})

test_that("fits of other data, not nested, or not fits are refused by name", {
  d <- three_outcomes()
  x1 <- qv_fit(cbind(y1, y2, y3) ~ x1, data = d, form = "A")
  onf <- qv_fit(cbind(y1, y2, y3) ~ f, data = d, form = "A")
  expect_error(anova(x1, onf), "^'onf' is not nested with 'x1'", class = "qv_bad_argument")
  # form B on x1 against form C on x1 + f: neither contains the other
  cb <- qv_fit(cbind(y1, y2, y3) ~ x1 + f, data = d, form = "C")
  bx <- qv_fit(cbind(y1, y2, y3) ~ x1, data = d, form = "B")
  expect_error(anova(bx, cb), "^'cb' is not nested with 'bx'")
  fewer <- qv_fit(cbind(y1, y2, y3) ~ x1, data = d[-1, ], form = "B")
  expect_error(anova(x1, fewer), "^'fewer' is fitted to different data than 'x1'")
  other <- qv_fit(cbind(y2, y1, y3) ~ x1, data = d, form = "B")
  expect_error(anova(x1, other), "^'other' is fitted to different data than 'x1': the outcomes differ")
  expect_error(anova(fA, fB, lm(1 ~ 1)), "^'lm\\(1 ~ 1\\)' is not a fit of qv_fit")
  # one fit alone is tabulated term by term, which a fit from matrices cannot be
  expect_error(anova(qv_fit(y = fA$y, x = fA$x, form = "A")), "^'object' is a fit from matrices")
  expect_error(anova(fA, test = "F"), "^'test' must be")
  expect_error(do.call(anova, list(fA, other)), "^'fit 2' is fitted to different data than 'fit 1'")
  expect_error(anova(fA, fB, test = "F"), "^'test' must be")
})

test_that("one fit: the sequential table of separate fits, as anova.glm gives it", {
  w3 <- transform(wheeze, city = factor(id %% 3))
  full <- qv_fit(cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke + city, data = w3,
                 form = "B")
  # the models the rows stand for, fitted here one by one
  steps <- list(qv_fit(cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ 1, data = w3, form = "B"),
                qv_fit(cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke, data = w3, form = "B"),
                full)
  a <- anova(full)
  expect_s3_class(a, "anova")
  expect_identical(rownames(a), c("NULL", "smoke", "city"))
  dev <- vapply(steps, function(g) -2 * g$loglik, double(1))
  npar <- vapply(steps, function(g) length(coef(g)), integer(1))
  expect_close(a$`Resid. Dev`, dev, tol = 1e-12)
  expect_equal(a$`Resid. Df`, 537 - npar)
  expect_equal(a$Df, c(NA, diff(npar)))
  expect_close(a$Deviance[-1], -diff(dev), tol = 1e-10)
  expect_close(a$`Pr(>Chi)`[-1], pchisq(-diff(dev), diff(npar), lower.tail = FALSE),
               tol = 1e-10)
  # one outcome: glm's own sequential table
  set.seed(6)
  d <- data.frame(x1 = rnorm(150), x2 = rnorm(150))
  d$y <- rbinom(150, 1, plogis(0.2 + 0.8 * d$x1))
  ref <- anova(glm(y ~ x1 + x2, family = binomial(), data = d,
                   control = glm.control(epsilon = 1e-14)), test = "Chisq")
  mine <- anova(qv_fit(y ~ x1 + x2, data = d))
  expect_close(mine$Deviance[-1], ref$Deviance[-1], tol = 1e-8)
  expect_close(mine$`Resid. Dev`, ref$`Resid. Dev`, tol = 1e-8)
  expect_identical(mine$`Resid. Df`, as.double(ref$`Resid. Df`))
  expect_error(anova(qv_fit(y = as.matrix(d["y"]), x = cbind(1, d$x1))),
               "^'object' is a fit from matrices")
})
