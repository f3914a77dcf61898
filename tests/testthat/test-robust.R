# Robust covariances through the sandwich package against a direct
# computation: per-observation scores by central differences of each row's
# log-likelihood from the library (qv_loglik of that row alone), and the
# sandwich V (sum_i s_i s_i') V with V the model-based covariance.

fd_scores <- function(fit, h = 1e-5) {
  beta <- coef(fit)
  x <- model.matrix(fit)
  y <- fit$y
  t(vapply(seq_len(nrow(y)), function(i) {
    ll <- function(b) qv_loglik(unname(b), y[i, , drop = FALSE], x[i, , drop = FALSE],
                                form = fit$form)
    vapply(seq_along(beta), function(c) {
      e <- replace(double(length(beta)), c, h)
      (ll(beta + e) - ll(beta - e)) / (2 * h)
    }, double(1))
  }, double(length(beta))))
}

d3 <- three_outcomes(n = 80)

test_that("estfun is the matrix of per-observation scores, every form", {
  for (form in c("A", "B", "C")) {
    fit <- qv_fit(cbind(y1, y2, y3) ~ x1 + f, data = d3, form = form)
    s <- estfun.qv_fit(fit)
    expect_identical(colnames(s), names(coef(fit)))
    expect_close(unname(s), fd_scores(fit), tol = 1e-7, label = form)
    # bread: n times the inverse of minus the Hessian of the log-likelihood,
    # here from second central differences of the library's qv_loglik, step
    # 1e-3 (truncation ~1e-6 times the fourth derivative, rounding ~1e-16 |l|
    # / 1e-6 ~ 1e-8)
    k <- length(coef(fit))
    ll <- function(b) qv_loglik(unname(b), fit$y, model.matrix(fit), form = form)
    b0 <- coef(fit)
    h <- 1e-3
    unit <- function(j) replace(double(k), j, h)
    hess <- outer(seq_len(k), seq_len(k), Vectorize(function(i, j) {
      (ll(b0 + unit(i) + unit(j)) - ll(b0 + unit(i) - unit(j)) - ll(b0 - unit(i) + unit(j)) +
         ll(b0 - unit(i) - unit(j))) / (4 * h^2)
    }))
    expect_close(unname(bread.qv_fit(fit)), nrow(d3) * solve(-hess), tol = 1e-4, label = form)
  }
})

test_that("sandwich() and vcovCL() equal the sandwich of the direct scores", {
  skip_if_not_installed("sandwich")
  cluster <- rep(1:16, each = 5)
  for (form in c("A", "B", "C")) {
    fit <- qv_fit(cbind(y1, y2, y3) ~ x1 + f, data = d3, form = form)
    s <- fd_scores(fit)
    v <- vcov(fit)
    expect_close(sandwich::sandwich(fit), v %*% crossprod(s) %*% v, tol = 1e-7, label = form)
    by_cluster <- rowsum(s, cluster)
    direct <- v %*% crossprod(by_cluster) %*% v
    expect_close(sandwich::vcovCL(fit, cluster = cluster, type = "HC0", cadjust = FALSE),
                 direct, tol = 1e-7, label = form)
    # the default adjusts by G / (G - 1) for G clusters
    expect_close(sandwich::vcovCL(fit, cluster = cluster), direct * 16 / 15, tol = 1e-7,
                 label = form)
  }
})

test_that("a weighted row's score is the sum of the scores of the rows it stands for", {
  twice <- d3[rep(1:40, each = 2), ]
  fit2 <- qv_fit(cbind(y1, y2, y3) ~ x1, data = twice, form = "C")
  weighted <- qv_fit(cbind(y1, y2, y3) ~ x1, data = d3[1:40, ], form = "C")
  weighted$coefficients <- coef(fit2)
  weighted$weights <- rep(2, 40)
  expect_close(estfun.qv_fit(weighted), rowsum(estfun.qv_fit(fit2), rep(1:40, each = 2)),
               tol = 1e-12)
})

test_that("vcovHC(): HC0 is V (sum_i s_i s_i') V from estfun and bread, HC1 rescales it", {
  skip_if_not_installed("sandwich")
  for (form in c("A", "B", "C")) {
    fit <- qv_fit(cbind(y1, y2, y3) ~ x1 + f, data = d3, form = form)
    n <- nrow(d3)
    k <- length(coef(fit))
    s <- sandwich::estfun(fit)
    b <- sandwich::bread(fit)
    hc0 <- b %*% (crossprod(s) / n) %*% b / n
    expect_close(sandwich::vcovHC(fit, type = "HC0"), hc0, tol = 1e-12, label = form)
    expect_close(sandwich::vcovHC(fit, type = "HC1"), hc0 * n / (n - k), tol = 1e-12,
                 label = form)
    expect_close(sandwich::vcovHC(fit, type = "HC0"), vcov(fit) %*%
                   crossprod(fd_scores(fit)) %*% vcov(fit), tol = 1e-7, label = form)
  }
  expect_error(sandwich::vcovHC(fit, type = "HC3"), "^'type' must be one of \"HC0\", \"HC1\"")
})

test_that("vcovBS(): frequency weights of the draws are the fit of the repeated rows", {
  skip_if_not_installed("sandwich")
  fit <- qv_fit(cbind(y1, y2, y3) ~ x1 + f, data = d3, form = "B")
  set.seed(21)
  rows <- sample.int(nrow(d3), replace = TRUE)
  repeated <- qv_fit(cbind(y1, y2, y3) ~ x1 + f, data = d3[rows, ], form = "B")
  weighted <- qv_fit(cbind(y1, y2, y3) ~ x1 + f, data = d3, form = "B",
                     weights = tabulate(rows, nrow(d3)))
  expect_close(coef(weighted), coef(repeated), tol = 1e-9)
  # the same draws as a subset of repeated rows
  expect_close(coef(update(fit, subset = rows)), coef(repeated), tol = 1e-12)
})

test_that("vcovBS(): the bootstrap standard errors are near the sandwich's", {
  skip_if_not_installed("sandwich")
  fit <- qv_fit(cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke, data = wheeze, form = "A")
  set.seed(5)
  bs <- sandwich::vcovBS(fit, R = 400)
  set.seed(5)
  expect_identical(sandwich::vcovBS(fit, R = 400), bs)
  # With R = 400 a bootstrap standard deviation has a relative standard error
  # of about 1 / sqrt(2 R) = 3.5%, and the bootstrap and the sandwich differ
  # by O(1 / sqrt(n)) at n = 537 (a few percent): a band of 20%, some five
  # of those standard errors, fails for fewer than 1 seed in 10^6.
  ratio <- sqrt(diag(bs)) / sqrt(diag(sandwich::sandwich(fit)))
  expect_true(all(abs(ratio - 1) < 0.2), label = paste(format(ratio, digits = 3), collapse = " "))
  clustered <- sandwich::vcovBS(fit, cluster = wheeze$id %/% 5, R = 50)
  expect_identical(dim(clustered), c(8L, 8L))
  expect_error(sandwich::vcovBS(fit, cluster = 1:3), "^'cluster' must be a vector")
})
