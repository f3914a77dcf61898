# Maximum likelihood fits against R's own model fitting (one outcome,
# glm's logistic regression: test-glm.R); for the four outcomes of the wheeze study,
# glm's Poisson log-linear model of the smoke x pattern table, whose
# multinomial likelihood within each smoking stratum is the joint model
# (each form is a log-linear model with the stratum margins fixed).

y_wheeze <- c("wheeze7", "wheeze8", "wheeze9", "wheeze10")
wheeze_formula <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke

test_that("the formula and the matrix interface give the same fit", {
  y <- as.matrix(wheeze[, y_wheeze])
  x <- cbind(1, smoke = wheeze$smoke)
  for (f in c("A", "B", "C")) {
    by_formula <- qv_fit(wheeze_formula, data = wheeze, form = f)
    by_matrix <- qv_fit(y = y, x = x, form = f)
    expect_identical(coef(by_matrix), coef(by_formula), label = f)
    expect_identical(vcov(by_matrix), vcov(by_formula), label = f)
    expect_identical(logLik(by_matrix), logLik(by_formula), label = f)
  }
})

test_that("one outcome: the coefficients are named as glm names them, form C's intercept by outcome", {
  # the values against glm: test-glm.R
  set.seed(17)
  d <- data.frame(x1 = rnorm(50), x2 = runif(50))
  d$y <- rbinom(50, 1, 0.4)
  expect_identical(names(coef(qv_fit(y ~ x1 + x2, data = d, form = "A"))),
                   c("(Intercept)", "x1", "x2"))
  expect_identical(names(coef(qv_fit(y ~ x1 + x2, data = d, form = "C"))),
                   c("y:(Intercept)", "x1", "x2"))
})

test_that("four outcomes: each form is glm's Poisson log-linear model of the table", {
  pats <- expand.grid(w10 = 0:1, w9 = 0:1, w8 = 0:1, w7 = 0:1)[, 4:1]
  cells <- merge(data.frame(smoke = 0:1), pats)
  key <- function(d) paste(d[, 1], d[, 2], d[, 3], d[, 4], d[, 5])
  obs <- table(factor(key(wheeze[, c("smoke", y_wheeze)]), levels = key(cells)))
  cells$count <- as.vector(obs)
  cells$S <- cells$w7 + cells$w8 + cells$w9 + cells$w10
  pairs <- "w7:w8 + w7:w9 + w7:w10 + w8:w9 + w8:w10 + w9:w10"
  w <- c("w7", "w8", "w9", "w10")
  # Each row: the form, its log-linear terms beyond the stratum effect
  # `smoke`, and the glm names of the joint model's parameters in order.
  cases <- list(
    list(form = "A", terms = "S + I(smoke * S)",
         names = c("S", "I(smoke * S)")),
    list(form = "B", terms = "(w7 + w8 + w9 + w10) * smoke",
         names = as.vector(rbind(w, paste0("smoke:", w)))),
    list(form = "C", terms = "w7 + w8 + w9 + w10 + I(smoke * S)",
         names = c(w, "I(smoke * S)")))
  for (cs in cases) {
    ll <- glm(as.formula(paste("count ~ smoke +", cs$terms, "+", pairs)), family = poisson(),
              data = cells, control = glm.control(epsilon = 1e-14, maxit = 100))
    glm_names <- c(cs$names, strsplit(pairs, " + ", fixed = TRUE)[[1]])
    fit <- qv_fit(wheeze_formula, data = wheeze, form = cs$form)
    expect_close(unname(coef(fit)), unname(coef(ll)[glm_names]), tol = 1e-5, label = cs$form)
    expect_close(unname(sqrt(diag(vcov(fit)))), unname(sqrt(diag(vcov(ll)))[glm_names]),
                 tol = 1e-4, label = cs$form)
    mu <- fitted(ll)
    multinomial <- sum(cells$count * log(mu / ave(mu, cells$smoke, FUN = sum)))
    expect_close(as.numeric(logLik(fit)), multinomial, tol = 1e-9, label = cs$form)
  }
})

test_that("the methods: logLik, AIC, BIC, nobs, confint, summary", {
  fit <- qv_fit(wheeze_formula, data = wheeze, form = "C")
  k <- length(coef(fit))
  ll <- logLik(fit)
  expect_identical(attr(ll, "df"), k)
  expect_identical(nobs(fit), 537)
  se <- sqrt(diag(vcov(fit)))
  ci <- confint(fit, level = 0.9, method = "Wald")
  expect_identical(dimnames(ci), list(names(coef(fit)), c("5 %", "95 %")))
  expect_close(ci[, 2] - coef(fit), qnorm(0.95) * se, tol = 1e-14)
  expect_close(confint(fit, method = "Wald"), stats::confint.default(fit), tol = 1e-14)
  expect_identical(confint(fit, "smoke"), confint(fit)["smoke", , drop = FALSE])
  s <- summary(fit)$coefficients
  expect_identical(colnames(s), c("Estimate", "Std. Error", "z value", "Pr(>|z|)"))
  out <- capture.output(print(summary(fit)))
  expect_true(any(grepl("^wheeze7:wheeze8 ", out)))
  expect_true(any(grepl("form \"C\"", capture.output(print(fit)), fixed = TRUE)))
})

test_that("a named start is matched by name; the data are not changed", {
  saved <- wheeze
  fit0 <- qv_fit(wheeze_formula, data = wheeze, form = "A")
  start <- stats::setNames(seq(-1, 1, length.out = 8), names(coef(fit0)))
  in_order <- qv_fit(wheeze_formula, data = wheeze, form = "A", start = start)
  reversed <- qv_fit(wheeze_formula, data = wheeze, form = "A", start = rev(start))
  expect_identical(coef(reversed), coef(in_order))
  expect_identical(wheeze, saved)
})

test_that("an optimiser that stops early is reported", {
  expect_warning(qv_fit(wheeze_formula, data = wheeze, form = "B", control = list(maxit = 2)),
                 "did not converge")
})

test_that("the gradient methods of optim reach the same maximum", {
  ref <- qv_fit(wheeze_formula, data = wheeze, form = "B")
  for (m in c("CG", "L-BFGS-B")) {
    fit <- qv_fit(wheeze_formula, data = wheeze, form = "B", method = m)
    expect_close(coef(fit), coef(ref), tol = 1e-5, label = m)
    expect_close(fit$loglik, ref$loglik, tol = 1e-11, label = m)
  }
})

test_that("separation is reported", {
  d <- data.frame(y = c(0, 0, 0, 1, 1, 1), z = 1:6)
  expect_warning(qv_fit(y ~ z, data = d), "separation")
})

# The allocations of fits of form B, m = 6, p = 3, every row distinct: n
# rows of seeded data, as matrices and as a data frame; the bytes R
# allocates in each of `fits` (functions of the data), one run each.  The
# data are left as they were.
fit_bytes <- function(n, fits) {
  set.seed(7)
  x <- cbind(1, matrix(rnorm(n * 2), n, 2))
  y <- matrix(rbinom(n * 6, 1, 0.3), n, 6)
  frame <- data.frame(y, x[, 2:3])
  names(frame) <- c(paste0("y", 1:6), "x1", "x2")
  d <- list(y = y, x = x, frame = frame)
  saved <- d
  bytes <- vapply(fits, function(fit) {
    as.numeric(bench::mark(fit(d), iterations = 1, check = FALSE, filter_gc = FALSE)$mem_alloc)
  }, 0)
  expect_identical(d, saved)
  bytes
}
fit_matrices <- function(d) qv_fit(y = d$y, x = d$x, form = "B")
fit_formula <- function(d) {
  qv_fit(cbind(y1, y2, y3, y4, y5, y6) ~ x1 + x2, data = d$frame, form = "B")
}

test_that("a fit's allocations grow by a bounded number of doubles per row", {
  # From 2 x 10^4 to 4 x 10^4 rows (so that the fixed costs cancel) the
  # allocations grow by about 55 doubles per row (the checked data, the
  # scaled design, the two groupings' compact statistics and their scratch,
  # the fit's copies of y and x).  Holding each grouping's statistics
  # densely (21 doubles per distinct row) or copying the data at each call
  # of the engine passes 100.
  skip_if_not(capabilities("profmem"))
  skip_if_not_installed("bench")
  fits <- list(matrix = fit_matrices)
  per_row <- (fit_bytes(4e4, fits) - fit_bytes(2e4, fits)) / 2e4 / 8
  expect_lt(per_row[["matrix"]], 100)
})

test_that("a formula fit allocates no more per row than the matrices it builds", {
  # The same fit from a data frame, against the matrix fit of the same
  # rows: the formula interface adds 4 to 6 doubles per row, the outcome
  # matrix of cbind() (6 integers) and model.matrix()'s covariates (3
  # doubles).  Each copy of the data along the way passes 8: a second model
  # frame (4), model.matrix() given the outcomes too (6 doubles), a copy of
  # the outcomes or of the covariates when their attributes are dropped or
  # the engine reads them (3).
  skip_if_not(capabilities("profmem"))
  skip_if_not_installed("bench")
  fits <- list(formula = fit_formula, matrix = fit_matrices)
  # the first formula fit of a session allocates more (a small fit first)
  invisible(fit_bytes(1e3, fits))
  per_row <- (fit_bytes(4e4, fits) - fit_bytes(2e4, fits)) / 2e4 / 8
  expect_lt(per_row[["formula"]] - per_row[["matrix"]], 8)
})
