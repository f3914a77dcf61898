# Profile likelihood: the constrained maxima against constrained fits done
# independently here (optim over the other parameters of the library's
# log-likelihood, one parameter held fixed), and the intervals against
# glm's profile intervals for one outcome.

wheeze_formula <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke
yw <- as.matrix(wheeze[, c("wheeze7", "wheeze8", "wheeze9", "wheeze10")])
xw <- cbind(1, smoke = wheeze$smoke)

# The maximum of qv_loglik over the parameters other than j, with j held at
# v, by BFGS from the estimate with qv_score's gradient.
constrained_max <- function(fit, j, v) {
  b <- unname(coef(fit))
  full <- function(u) replace(b, -j, u)
  b[j] <- v
  opt <- optim(b[-j], function(u) -qv_loglik(full(u), yw, xw, form = fit$form),
               function(u) -qv_score(full(u), yw, xw, form = fit$form)[-j],
               method = "BFGS", control = list(reltol = 1e-15, maxit = 1000))
  -opt$value
}

test_that("profile intervals: the likelihood ratio at each limit is the chi-squared quantile", {
  cases <- list(list(form = "A", parm = "smoke", level = 0.95),
                list(form = "C", parm = "wheeze9:wheeze10", level = 0.9),
                list(form = "B", parm = "wheeze7:smoke", level = 0.99))
  for (cs in cases) {
    fit <- qv_fit(wheeze_formula, data = wheeze, form = cs$form)
    ci <- confint(fit, cs$parm, level = cs$level)
    j <- match(cs$parm, names(coef(fit)))
    for (limit in ci[1, ]) {
      lr <- 2 * (fit$loglik - constrained_max(fit, j, limit))
      expect_close(lr, qchisq(cs$level, 1), tol = 1e-6, label = paste(cs$form, cs$parm))
    }
    wald <- confint(fit, cs$parm, level = cs$level, method = "Wald")
    # the two agree to first order: within a tenth of the half-width here
    expect_lt(max(abs(ci - wald)), 0.1 * diff(wald[1, ]))
  }
})

test_that("profile(): each grid point is the constrained maximum", {
  fit <- qv_fit(wheeze_formula, data = wheeze, form = "A")
  pr <- profile(fit, which = "smoke", alpha = 0.05)
  expect_s3_class(pr, "profile")
  frame <- pr$smoke
  expect_true(all(diff(frame$par.vals[, "smoke"]) > 0))
  expect_true(all(diff(frame$z) > 0))
  expect_gt(max(frame$z), qnorm(0.975))
  expect_lt(min(frame$z), -qnorm(0.975))
  for (i in seq_len(nrow(frame))) {
    v <- frame$par.vals[i, "smoke"]
    z <- sign(v - coef(fit)[["smoke"]]) * sqrt(max(0, 2 * (fit$loglik - constrained_max(fit, 2, v))))
    expect_close(frame$z[i], z, tol = 1e-6, label = format(v))
    expect_close(qv_loglik(unname(frame$par.vals[i, ]), yw, xw, form = "A"),
                 constrained_max(fit, 2, v), tol = 1e-9, label = format(v))
  }
})

test_that("one outcome: the profile intervals are glm's", {
  set.seed(8)
  d <- data.frame(x = rnorm(80))
  d$y <- rbinom(80, 1, plogis(0.3 + 1.1 * d$x))
  ref <- glm(y ~ x, family = binomial(), data = d)
  fit <- qv_fit(y ~ x, data = d)
  # glm interpolates a spline through its profile grid: agreement to 1e-3
  expect_close(unname(confint(fit)), unname(suppressMessages(confint(ref))), tol = 1e-3)
})

test_that("a limit beyond reach under separation is NA, with a warning", {
  d <- data.frame(y = c(0, 0, 1, 0, 1, 1), z = c(1, 2, 3, 4, 5, 6))
  fit <- qv_fit(y ~ z, data = d)
  expect_identical(fit$separation, NULL)
  sep <- suppressWarnings(qv_fit(y ~ z, data = data.frame(y = c(0, 0, 0, 1, 1, 1), z = 1:6)))
  expect_warning(ci <- confint(sep, "z"), "does not fall far enough")
  expect_true(anyNA(ci))
})

test_that("profile() of a parameter without a standard error is refused, naming 'fitted'", {
  # one row of weight 10^6: the information at the runaway estimate is not
  # positive definite, so there are no standard errors to set the grid
  one <- suppressWarnings(qv_fit(y = matrix(c(1, 0, 1), 1), form = "A", weights = 1e6))
  expect_true(anyNA(vcov(one)))
  e <- expect_error(profile(one), class = "qv_bad_argument")
  expect_identical(e$arg, "fitted")
  expect_match(conditionMessage(e), "no standard error", fixed = TRUE)
})

test_that("profile intervals of fits with missing outcomes and with associations on a covariate", {
  set.seed(17)
  y <- yw
  y[sample(length(y), 200)] <- NA
  age <- 1990 + 5 * rnorm(nrow(yw))                # far from zero, in its own units
  cases <- list(list(fit = qv_fit(y = y, x = xw, form = "B"), y = y, assoc = NULL,
                     parm = "wheeze8:smoke"),
                list(fit = qv_fit(y = y, x = xw, form = "A"), y = y, assoc = NULL,
                     parm = "wheeze7:wheeze8"),
                list(fit = qv_fit(y = yw, x = xw, form = "A", assoc = cbind(1, age = age)),
                     y = yw, assoc = cbind(1, age = age), parm = "wheeze7:wheeze8:age"))
  for (cs in cases) {
    fit <- cs$fit
    j <- match(cs$parm, names(coef(fit)))
    b <- unname(coef(fit))
    ci <- confint(fit, cs$parm)
    for (limit in ci[1, ]) {
      full <- function(u) replace(replace(b, j, limit), -j, u)
      opt <- optim(b[-j], function(u) -qv_loglik(full(u), cs$y, xw, form = fit$form,
                                                 assoc = cs$assoc),
                   function(u) -qv_score(full(u), cs$y, xw, form = fit$form,
                                         assoc = cs$assoc)[-j],
                   method = "BFGS", control = list(reltol = 1e-15, maxit = 1000))
      expect_close(2 * (fit$loglik + opt$value), qchisq(0.95, 1), tol = 1e-5, label = cs$parm)
    }
  }
})
