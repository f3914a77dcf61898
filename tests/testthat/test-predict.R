# Predictions of fits against the library's own likelihood: the probability
# of pattern z for covariates x is exp(qv_loglik()) of one observation with
# outcomes z, so patterns, marginals and conditionals are checked row by row
# without the package's R computation of the model.

d3 <- three_outcomes()
f3 <- cbind(y1, y2, y3) ~ x1 + f

# eta_ij written out per form from the parameter layout of qv_loglik().
linear_predictors_by_hand <- function(form, beta, x, m) {
  p <- ncol(x)
  eta <- matrix(0, nrow(x), m, dimnames = list(NULL, paste0("y", 1:m)))
  for (j in 1:m) {
    eta[, j] <- switch(form,
      A = x %*% beta[1:p],
      B = x %*% beta[(j - 1) * p + 1:p],
      C = beta[j] + x[, -1, drop = FALSE] %*% beta[m + 1:(p - 1)])
  }
  eta
}

test_that("pattern, marginal and conditional probabilities match the library, every form", {
  z <- qv_patterns(3)
  rows <- c(1, 7, 58, 120)
  for (form in c("A", "B", "C")) {
    fit <- qv_fit(f3, data = d3, form = form)
    x <- model.matrix(fit)
    pat <- predict(fit, type = "pattern")
    marg <- predict(fit, type = "marginal")
    cond <- predict(fit, type = "conditional")
    expect_identical(colnames(pat), apply(z, 1, paste0, collapse = ""))
    expect_identical(colnames(marg), c("y1", "y2", "y3"))
    for (i in rows) {
      ref <- library_pattern_probs(coef(fit), x[i, ], form, 3)
      expect_close(unname(pat[i, ]), ref, tol = 1e-12, label = paste(form, "pattern row", i))
      expect_close(unname(marg[i, ]), colSums(ref * z), tol = 1e-12,
                   label = paste(form, "marginal row", i))
      y <- as.integer(d3[i, c("y1", "y2", "y3")])
      for (j in 1:3) {
        with1 <- with0 <- y
        with1[j] <- 1L
        with0[j] <- 0L
        p1 <- ref[which(colSums(t(z) == with1) == 3)]
        p0 <- ref[which(colSums(t(z) == with0) == 3)]
        expect_close(unname(cond[i, j]), p1 / (p1 + p0), tol = 1e-12,
                     label = paste(form, "conditional row", i, "outcome", j))
      }
    }
    expect_close(unname(rowSums(pat)), rep(1, nrow(d3)), tol = 1e-14)
    expect_close(predict(fit, type = "link")[rows, ],
                 linear_predictors_by_hand(form, coef(fit), x[rows, ], 3), tol = 1e-12)
  }
})

test_that("pattern probabilities stay finite and sum to 1 for scores far beyond exp()'s range", {
  fit <- qv_fit(f3, data = d3, form = "A")
  fit$coefficients[] <- c(300, 400, 0, 0, 5, -2, 1)
  pat <- predict(fit, newdata = data.frame(x1 = c(-3, 0, 3), f = c("a", "b", "c")),
                 type = "pattern")
  expect_true(all(is.finite(pat)))
  expect_close(unname(rowSums(pat)), rep(1, 3), tol = 1e-14)
  # row 1: eta = 300 - 1200 = -900 for every outcome, so "000" takes it all;
  # row 3: eta = 1500, so "111" does
  expect_equal(unname(pat[c(1, 3), c("000", "111")]), diag(2))
})

test_that("se.fit of the marginals is the delta method with the gradient of the library's probabilities", {
  z <- qv_patterns(3)
  nd <- data.frame(x1 = c(-0.5, 1.2), f = c("c", "a"))
  for (form in c("A", "B", "C")) {
    fit <- qv_fit(f3, data = d3, form = form)
    x <- model.matrix(~ x1 + f, transform(nd, f = factor(f, levels = c("a", "b", "c"))))
    got <- predict(fit, nd, se.fit = TRUE)$se.fit
    beta <- coef(fit)
    h <- 1e-6
    for (i in 1:2) {
      marg <- function(b) colSums(library_pattern_probs(b, x[i, ], form, 3) * z)
      g <- vapply(seq_along(beta), function(c) {
        e <- replace(double(length(beta)), c, h)
        (marg(beta + e) - marg(beta - e)) / (2 * h)
      }, double(3))
      want <- sqrt(rowSums((g %*% vcov(fit)) * g))
      expect_close(unname(got[i, ]), want, tol = 1e-6, label = paste(form, "row", i))
    }
  }
})

test_that("newdata: factor levels and contrasts as in the fit, rows with NA give NA", {
  fit <- qv_fit(f3, data = d3, form = "B")
  nd <- data.frame(x1 = d3$x1[c(4, 9, 2)], f = as.character(d3$f[c(4, 9, 2)]))
  expect_equal(predict(fit, nd, type = "pattern"),
               predict(fit, type = "pattern")[c(4, 9, 2), ], ignore_attr = TRUE)
  one_level <- data.frame(x1 = 0.3, f = factor("c"))
  expect_close(unname(predict(fit, one_level)[1, ]),
               unname(predict(fit, data.frame(x1 = 0.3, f = factor("c", levels = c("a", "b", "c"))))[1, ]))
  p <- predict(fit, data.frame(x1 = c(NA, 1), f = c("a", "b")))
  expect_true(all(is.na(p[1, ])) && all(is.finite(p[2, ])))
  expect_error(predict(fit, data.frame(x1 = 1, f = "z")), class = "qv_bad_argument",
               regexp = "^'newdata'.*z")
  expect_error(predict(fit, data.frame(x1 = 1)), "^'newdata'")
  expect_error(predict(fit, list(1, 2, 3)[[1]]), "^'newdata' must be a data frame")
})

test_that("matrix fits take a covariate matrix as newdata", {
  y <- as.matrix(d3[, c("y1", "y2", "y3")])
  x <- cbind("(Intercept)" = 1, x1 = d3$x1)
  fit <- qv_fit(y = y, x = x, form = "C")
  expect_equal(predict(fit, x[c(3, 1), ]), predict(fit)[c(3, 1), ])
  expect_equal(predict(fit, x[c(3, 1), 2:1])[, 1], predict(fit)[c(3, 1), 1],
               ignore_attr = TRUE, label = "columns matched by name")
  expect_error(predict(fit, x[, 2, drop = FALSE]), "^'newdata' must be a numeric covariate matrix with 2 columns")
  expect_error(predict(fit, x[1:2, ], type = "conditional"), "^'outcomes' is needed")
  expect_equal(predict(fit, x[1:2, ], type = "conditional", outcomes = y[1:2, ]),
               predict(fit, type = "conditional")[1:2, ], ignore_attr = TRUE)
})

test_that("conditional probabilities take the outcomes of newdata or of 'outcomes'", {
  fit <- qv_fit(f3, data = d3, form = "C")
  nd <- d3[c(5, 6), ]
  expect_equal(predict(fit, nd, type = "conditional"),
               predict(fit, type = "conditional")[c(5, 6), ], ignore_attr = TRUE)
  flipped <- 1 - as.matrix(nd[, c("y1", "y2", "y3")])
  expect_equal(predict(fit, nd, type = "conditional", outcomes = flipped),
               predict(fit, within(nd, {y1 <- 1 - y1; y2 <- 1 - y2; y3 <- 1 - y3}),
                       type = "conditional"))
  expect_error(predict(fit, nd[, c("x1", "f")], type = "conditional"),
               "^'newdata' must hold the outcomes")
  expect_error(predict(fit, nd, type = "conditional", outcomes = matrix(2, 2, 3)),
               "^'outcomes' must hold only 0 and 1")
})

test_that("bad type and se.fit are refused by name", {
  fit <- qv_fit(f3, data = d3, form = "A")
  expect_error(predict(fit, type = "response"), "^'type' must be one of \"marginal\"")
  expect_error(predict(fit, type = "pattern", se.fit = TRUE), "^'se.fit' is available")
  expect_error(predict(fit, se.fit = NA), "^'se.fit' must be TRUE or FALSE")
})

test_that("infinite covariates in newdata are refused by name", {
  fit <- qv_fit(f3, data = d3, form = "A")
  expect_error(predict(fit, data.frame(x1 = Inf, f = "a")), "^'newdata' must not hold infinite")
  mfit <- qv_fit(y = as.matrix(d3[, c("y1", "y2")]), x = cbind(1, d3$x1), form = "B")
  expect_error(predict(mfit, cbind(1, c(0, -Inf))), "^'newdata' must not hold infinite values: found -Inf at row 2, column 2")
})

test_that("no rows to predict: an empty matrix of every type", {
  d <- three_outcomes()
  fit <- qv_fit(cbind(y1, y2, y3) ~ x1 + f, data = d, form = "B")
  for (type in c("marginal", "link", "conditional")) {
    out <- predict(fit, d[0, ], type = type, outcomes = matrix(0, 0, 3))
    expect_identical(dim(out), c(0L, 3L), label = type)
    expect_identical(colnames(out), c("y1", "y2", "y3"), label = type)
  }
  expect_identical(dim(predict(fit, d[0, ], type = "pattern")), c(0L, 8L))
})
