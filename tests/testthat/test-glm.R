# One outcome: the joint model is logistic regression in every form, so
# every fit, prediction and score equals that of glm(family = binomial())
# on the same data, fitted to convergence (epsilon 1e-14) by IRLS, an
# independent algorithm.  One table of quantities over the three forms,
# unweighted and with frequency weights.  Tolerances: both fits converge
# to rounding of the optimum (1e-8 relative on what Newton and IRLS
# solve); the summary's p-values and the standard errors of predictions
# inherit that through one more function evaluation.

glm_data <- function() {
  set.seed(17)
  n <- 300
  d <- data.frame(x1 = rnorm(n), g = factor(sample(c("lo", "mid", "hi"), n, replace = TRUE)),
                  w = rpois(n, 2))
  d$y <- rbinom(n, 1, plogis(-0.3 + 0.9 * d$x1 - 0.5 * (d$g == "hi")))
  d
}

glm_new <- data.frame(x1 = c(-1, 0.5, 2), g = c("mid", "hi", "mid"))

# name, ours(fit), theirs(ref), tolerance, whether it applies to weighted fits
glm_quantities <- list(
  list("coef", function(f) coef(f), function(r) coef(r), 1e-8, TRUE),
  list("vcov", function(f) vcov(f), function(r) vcov(r), 1e-8, TRUE),
  list("logLik", function(f) as.numeric(logLik(f)), function(r) as.numeric(logLik(r)), 1e-10,
       TRUE),
  list("AIC", function(f) AIC(f), function(r) AIC(r), 1e-10, TRUE),
  # glm counts the rows, not the weights, in BIC's log n
  list("BIC", function(f) BIC(f), function(r) BIC(r), 1e-10, FALSE),
  list("Wald table", function(f) summary(f)$coefficients, function(r) coef(summary(r)), 1e-7,
       TRUE),
  list("fitted", function(f) predict(f, type = "marginal")[, 1], function(r) fitted(r), 1e-8,
       TRUE),
  # glm takes the outcome of a row of weight 0 as 0 (binomial()$initialize)
  list("response residuals", function(f) residuals(f, type = "response"),
       function(r) residuals(r, type = "response"), 1e-8, FALSE),
  # glm's Pearson residuals carry the square root of the prior weights
  list("Pearson residuals", function(f) residuals(f, type = "pearson"),
       function(r) residuals(r, type = "pearson"), 1e-7, TRUE),
  list("response", function(f) predict(f, glm_new, se.fit = TRUE)[c("fit", "se.fit")],
       function(r) predict(r, glm_new, type = "response", se.fit = TRUE)[c("fit", "se.fit")],
       1e-7, TRUE),
  list("link", function(f) predict(f, glm_new, type = "link", se.fit = TRUE)[c("fit", "se.fit")],
       function(r) predict(r, glm_new, type = "link", se.fit = TRUE)[c("fit", "se.fit")],
       1e-7, TRUE),
  # glm's scores are its working residuals times working weights at the
  # last IRLS iterate, a step behind the optimum it reports
  list("estfun", function(f) sandwich::estfun(f), function(r) sandwich::estfun(r), 1e-6, TRUE),
  list("sandwich", function(f) sandwich::sandwich(f), function(r) sandwich::sandwich(r), 1e-7,
       FALSE),
  list("vcovCL", function(f) sandwich::vcovCL(f, cluster = rep(1:30, 10), type = "HC0"),
       function(r) sandwich::vcovCL(r, cluster = rep(1:30, 10), type = "HC0"), 1e-7, FALSE))

test_that("one outcome: every form's fit, predictions and scores are glm's", {
  skip_if_not_installed("sandwich")
  d <- glm_data()
  ctl <- glm.control(epsilon = 1e-14, maxit = 100)
  refs <- list(plain = glm(y ~ x1 + g, family = binomial(), data = d, control = ctl),
               weighted = glm(y ~ x1 + g, family = binomial(), data = d, weights = w,
                              control = ctl))
  for (form in c("A", "B", "C")) for (wt in names(refs)) {
    fit <- if (wt == "plain") qv_fit(y ~ x1 + g, data = d, form = form)
           else qv_fit(y ~ x1 + g, data = d, form = form, weights = w)
    for (q in glm_quantities) {
      if (wt == "weighted" && !q[[5]]) next
      label <- sprintf("%s, form %s, %s", q[[1]], form, wt)
      expect_close(unname(unlist(q[[2]](fit))), unname(unlist(q[[3]](refs[[wt]]))),
                   tol = q[[4]], label = label)
    }
  }
})

test_that("one outcome: minimising the library's cloga_ gives glm's fit", {
  # The library's own negative log-likelihood, through .Fortran, by BFGS
  # on finite differences: to the optimiser's precision.
  d <- glm_data()
  x <- model.matrix(~ x1 + g, d)
  ref <- glm(d$y ~ x - 1, family = binomial())
  fit <- optim(rep(0, ncol(x)), function(b) native_negll("A", b, d$y, x), method = "BFGS",
               control = list(reltol = 1e-14, maxit = 1000, ndeps = rep(1e-6, ncol(x))))
  expect_equal(fit$convergence, 0)
  expect_equal(fit$par, unname(coef(ref)), tolerance = 1e-4)
  expect_equal(-fit$value, as.numeric(logLik(ref)), tolerance = 1e-6)
})
