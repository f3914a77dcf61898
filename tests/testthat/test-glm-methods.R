# deviance(), df.residual(), extractAIC() and terms() as drop1(), add1() and
# step() read them, checked against likelihood-ratio tests computed by hand
# from separate fits; the working and deviance residuals against glm's for
# one outcome and against the library's own likelihood for several.

wheeze3 <- transform(wheeze, city = factor(id %% 3))
full_formula <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke + city

test_that("drop1() and add1() are likelihood-ratio tests of the separate fits", {
  for (form in c("A", "B")) {
    # drop1() evaluates the refits where the formula lives, so the call
    # holds the form itself
    full <- eval(bquote(qv_fit(full_formula, data = wheeze3, form = .(form))))
    # each row: the term dropped and the fit without it
    smaller <- list(smoke = update(full, . ~ . - smoke), city = update(full, . ~ . - city))
    d1 <- drop1(full, test = "Chisq")
    for (term in names(smaller)) {
      lr <- 2 * (full$loglik - smaller[[term]]$loglik)
      df <- length(coef(full)) - length(coef(smaller[[term]]))
      expect_close(d1[term, "LRT"], lr, tol = 1e-8, label = paste(form, term))
      expect_identical(d1[term, "Df"], as.double(df), label = paste(form, term))
      expect_close(d1[term, "Pr(>Chi)"], pchisq(lr, df, lower.tail = FALSE), tol = 1e-8,
                   label = paste(form, term))
      expect_close(d1[term, "AIC"], AIC(smaller[[term]]), tol = 1e-10, label = paste(form, term))
    }
    expect_close(d1["<none>", "AIC"], AIC(full), tol = 1e-10, label = form)
    null <- update(full, . ~ 1)
    a1 <- add1(null, ~ . + smoke + city, test = "Chisq")
    for (term in c("smoke", "city")) {
      bigger <- update(null, as.formula(paste(". ~ . +", term)))
      expect_close(a1[term, "LRT"], 2 * (bigger$loglik - null$loglik), tol = 1e-8,
                   label = paste(form, term))
    }
  }
})

test_that("step() ends at the fit of least AIC among the nested candidates", {
  full <- qv_fit(full_formula, data = wheeze3, form = "B")
  rhs <- c("smoke + city", "smoke", "city", "1")
  aic <- vapply(rhs, function(r) AIC(update(full, as.formula(paste(". ~", r)))), double(1))
  chosen <- step(full, trace = 0)
  expect_close(AIC(chosen), min(aic), tol = 1e-10)
  expect_identical(nobs(chosen), nobs(full))
})

test_that("deviance, df.residual and extractAIC", {
  fit <- qv_fit(full_formula, data = wheeze3, form = "C", weights = rep(c(1, 2), length.out = 537))
  k <- length(coef(fit))
  expect_identical(deviance(fit), -2 * fit$loglik)
  expect_identical(df.residual(fit), nobs(fit) - k)
  expect_identical(extractAIC(fit), c(k, AIC(fit)))
  expect_close(extractAIC(fit, k = log(nobs(fit)))[2], BIC(fit), tol = 1e-14)
  expect_identical(attr(terms(fit), "term.labels"), c("smoke", "city"))
  expect_null(terms(qv_fit(y = as.matrix(wheeze[, c("wheeze7", "wheeze8")]), form = "A")))
})

test_that("one outcome: working and deviance residuals are glm's", {
  set.seed(4)
  d <- data.frame(x = rnorm(200))
  d$y <- rbinom(200, 1, plogis(0.4 - 0.7 * d$x))
  ref <- glm(y ~ x, family = binomial(), data = d,
             control = glm.control(epsilon = 1e-14, maxit = 50))
  fit <- qv_fit(y ~ x, data = d)
  expect_close(unname(residuals(fit, type = "working")[, 1]),
               unname(residuals(ref, type = "working")), tol = 1e-6)
  expect_close(residuals(fit, type = "deviance"), unname(abs(residuals(ref, type = "deviance"))),
               tol = 1e-6)
  expect_close(deviance(fit), deviance(ref), tol = 1e-9)
})

test_that("deviance residuals: -2 w log P(y_i) of the library's likelihood", {
  d <- three_outcomes(n = 40)
  w <- rep(1:4, 10)
  for (form in c("A", "B", "C")) {
    fit <- qv_fit(cbind(y1, y2, y3) ~ x1 + f, data = d, form = form, weights = w)
    x <- model.matrix(fit)
    y <- as.matrix(d[, c("y1", "y2", "y3")])
    hand <- vapply(seq_len(nrow(d)), function(i)
      sqrt(-2 * w[i] * qv_loglik(unname(coef(fit)), y[i, , drop = FALSE], x[i, , drop = FALSE],
                                 form = form)), double(1))
    r <- residuals(fit, type = "deviance")
    expect_close(r, hand, tol = 1e-10, label = form)
    expect_close(sum(r^2), deviance(fit), tol = 1e-10, label = form)
  }
})
