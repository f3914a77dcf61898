# The pseudo-likelihood fit against independent computations: the
# pseudo-likelihood written out in R (each outcome's logistic regression on
# the others), its central differences, optim() on it, the exact maximum
# likelihood fit, and a seeded coverage study of the Godambe intervals.

# sum_i w_i sum_j [y_ij c_ij - log(1 + exp(c_ij))] with c = eta + y Theta,
# Theta the symmetric matrix of the interactions (zero diagonal), eta from
# the form's coefficients written out here.
pl_in_r <- function(beta, y, x, form, w = rep(1, nrow(y))) {
  m <- ncol(y)
  p <- ncol(x)
  pairs <- utils::combn(m, 2)
  nint <- ncol(pairs)
  theta <- beta[length(beta) - nint + seq_len(nint)]
  big <- matrix(0, m, m)
  big[t(pairs)] <- theta
  big <- big + t(big)
  eta <- switch(form,
                A = matrix(x %*% beta[seq_len(p)], nrow(y), m),
                B = x %*% matrix(beta[seq_len(m * p)], p, m),
                C = outer(rep(1, nrow(y)), beta[seq_len(m)]) +
                  drop(x[, -1, drop = FALSE] %*% beta[m + seq_len(p - 1)]))
  cc <- eta + y %*% big
  sum(w * rowSums(y * cc - log1p(exp(cc))))
}

pl_problem <- function(form, m = 4, n = 60, seed = 3) {
  set.seed(seed)
  x <- cbind(1, rnorm(n), rbinom(n, 1, 0.4))
  y <- matrix(rbinom(n * m, 1, 0.45), n, m)
  w <- as.double(sample(0:3, n, replace = TRUE))
  k <- switch(form, A = 3, B = 3 * m, C = m + 2) + m * (m - 1) / 2
  list(y = y, x = x, w = w, beta = rnorm(k, 0, 0.4), form = form)
}

pl_data <- function(pr, threads = 1L) {
  e <- quorvel:::pseudo_data(pr$form, list(y = pr$y, x = pr$x, weights = pr$w))
  e$threads <- as.integer(threads)
  e
}

test_that("the native pseudo-likelihood is the R sum, its gradient and information its derivatives", {
  for (form in c("A", "B", "C")) {
    pr <- pl_problem(form)
    e <- pl_data(pr)
    r <- quorvel:::pseudo_eval(e, pr$beta, 2L)
    f <- function(b) pl_in_r(b, pr$y, pr$x, form, pr$w)
    h <- 1e-5
    k <- length(pr$beta)
    fd_grad <- vapply(seq_len(k), function(j) {
      d <- h * (seq_len(k) == j)
      (f(pr$beta + d) - f(pr$beta - d)) / (2 * h)
    }, 0)
    fd_info <- -vapply(seq_len(k), function(j) {
      d <- h * (seq_len(k) == j)
      (quorvel:::pseudo_eval(e, pr$beta + d, 1L)$gradient -
         quorvel:::pseudo_eval(e, pr$beta - d, 1L)$gradient) / (2 * h)
    }, numeric(k))
    expect_close(r$value, f(pr$beta), tol = 1e-12, label = paste("value", form))
    # central differences: truncation h^2 ~ 1e-10, rounding 1e-16 / h ~ 1e-11
    expect_close(r$gradient, fd_grad, tol = 1e-7, label = paste("gradient", form))
    expect_close(r$information, fd_info, tol = 1e-7, label = paste("information", form))
    expect_equal(r$information, t(r$information))
    # the matrix-free products and the diagonal are the matrix's
    v <- rnorm(k)
    u <- quorvel:::pseudo_info_weights_at(e, pr$beta)
    expect_close(quorvel:::pseudo_info_product(e, u, v), drop(r$information %*% v), tol = 1e-12)
    expect_close(quorvel:::pseudo_info_product(e, u), diag(r$information), tol = 1e-12)
    # the per-observation scores sum to the gradient
    expect_close(colSums(quorvel:::pseudo_scores(e, pr$beta)), r$gradient, tol = 1e-12)
  }
})

test_that("every thread count gives the same bits", {
  pr <- pl_problem("B", m = 6, n = 1500, seed = 8)  # six blocks of 256 rows
  v <- rnorm(length(pr$beta))
  run <- function(threads) {
    e <- pl_data(pr, threads)
    u <- quorvel:::pseudo_info_weights_at(e, pr$beta)
    list(quorvel:::pseudo_eval(e, pr$beta, 2L), u, quorvel:::pseudo_info_product(e, u, v),
         quorvel:::pseudo_scores(e, pr$beta))
  }
  one <- run(1L)
  expect_identical(run(2L), one)
  expect_identical(run(3L), one)
  # the whole fit, the Godambe covariance's native products included
  fit_on <- function(threads) {
    old <- options(quorvel.threads = threads)
    on.exit(options(old))
    f <- qv_fit(y = pr$y, x = pr$x, form = "B", weights = pr$w, method = "pseudo")
    list(coef(f), vcov(f))
  }
  expect_identical(fit_on(3), fit_on(1))
})

test_that("the estimates are those of optim() on the pseudo-likelihood written in R", {
  for (form in c("A", "B", "C")) {
    pr <- pl_problem(form, m = 3, n = 300, seed = 5)
    fit <- qv_fit(y = pr$y, x = pr$x, form = form, weights = pr$w, method = "pseudo")
    f <- function(b) -pl_in_r(b, pr$y, pr$x, form, pr$w)
    ref <- stats::optim(rep(0, length(pr$beta)), f, method = "BFGS",
                        control = list(reltol = 1e-14, maxit = 1000))
    expect_equal(unname(coef(fit)), ref$par, tolerance = 1e-5, label = paste("form", form))
    expect_close(fit$pseudo_loglik, -ref$value, tol = 1e-10)
  }
})

test_that("frequency weights count rows: the fit and its Godambe covariance equal the expanded data's", {
  pr <- pl_problem("C", m = 4, n = 200, seed = 12)
  rows <- rep(seq_len(nrow(pr$y)), pr$w)
  fw <- qv_fit(y = pr$y, x = pr$x, form = "C", weights = pr$w, method = "pseudo")
  fe <- qv_fit(y = pr$y[rows, ], x = pr$x[rows, ], form = "C", method = "pseudo")
  expect_close(coef(fw), coef(fe), tol = 1e-9)
  expect_close(vcov(fw), vcov(fe), tol = 1e-8)
  expect_identical(nobs(fw), nobs(fe))
})

test_that("the conjugate-gradient route (many parameters) reaches the Cholesky route's optimum", {
  set.seed(41)
  m <- 40  # 40 + 780 parameters: beyond the Cholesky route's limit
  n <- 1500
  y <- matrix(rbinom(n * m, 1, 0.4), n, m)
  x <- matrix(1, n, 1)
  fit <- qv_fit(y = y, x = x, form = "C", method = "pseudo", control = list(se = FALSE))
  expect_gt(length(coef(fit)), quorvel:::pseudo_dense_limit)
  # Newton with Cholesky steps on the native information, written here
  e <- quorvel:::pseudo_data("C", list(y = y, x = x, weights = rep(1, n)))
  b <- numeric(length(coef(fit)))
  for (i in 1:30) {
    r <- quorvel:::pseudo_eval(e, b, 2L)
    step <- solve(r$information, r$gradient)
    b <- b + step
    if (sum(step * r$gradient) < 1e-20) break
  }
  expect_equal(unname(coef(fit)), b, tolerance = 1e-6)
  expect_null(fit$vcov)
  expect_error(vcov(fit), "'object' has no covariance matrix")
})

# Draws of the exact model (form C, one binary covariate) by inversion of
# the 2^m pattern probabilities, computed here.
exact_draws <- function(n, alpha, slope, theta) {
  m <- length(alpha)
  pairs <- utils::combn(m, 2)
  z <- as.matrix(expand.grid(rep(list(0:1), m)))
  zz <- z[, pairs[1, ]] * z[, pairs[2, ]]
  x <- stats::rbinom(n, 1, 0.5)
  y <- matrix(0L, n, m)
  for (xv in 0:1) {
    s <- z %*% (alpha + slope * xv) + zz %*% theta
    p <- exp(s - max(s))
    i <- which(x == xv)
    y[i, ] <- z[sample.int(nrow(z), length(i), replace = TRUE, prob = p / sum(p)), ]
  }
  list(y = y, x = cbind(1, x))
}

test_that("pseudo-likelihood and exact estimates agree to a small fraction of their standard errors", {
  for (m in c(8, 12, 16)) {
    set.seed(100 + m)
    alpha <- stats::rnorm(m, -0.6, 0.3)
    theta <- stats::rnorm(m * (m - 1) / 2, 0, 0.3)
    d <- exact_draws(2000, alpha, 0.5, theta)
    fe <- qv_fit(y = d$y, x = d$x, form = "C")
    fp <- qv_fit(y = d$y, x = d$x, form = "C", method = "pseudo")
    gap <- abs(coef(fp) - coef(fe)) / sqrt(diag(vcov(fe)))
    # a fixed draw: the two estimators differ by O(1/sqrt(n)) of which the
    # measured part is a tenth of an SE in the median, under 0.4 at most
    expect_lt(stats::median(gap), 0.15, label = paste("median gap, m =", m))
    expect_lt(max(gap), 0.4, label = paste("largest gap, m =", m))
    # the Godambe SEs are close to the efficient ones at moderate theta
    ratio <- sqrt(diag(vcov(fp))) / sqrt(diag(vcov(fe)))
    expect_true(all(ratio > 0.9 & ratio < 1.2), label = paste("SE ratio, m =", m))
  }
})

test_that("Godambe 95% intervals cover at 95% +- 2% in a seeded simulation study", {
  set.seed(2024)
  m <- 8
  alpha <- stats::rnorm(m, -0.6, 0.3)
  theta <- stats::rnorm(m * (m - 1) / 2, 0, 0.4)
  truth <- c(alpha, 0.5, theta)
  hits <- replicate(400, {
    d <- exact_draws(500, alpha, 0.5, theta)
    f <- qv_fit(y = d$y, x = d$x, form = "C", method = "pseudo")
    abs(coef(f) - truth) <= stats::qnorm(0.975) * sqrt(diag(vcov(f)))
  })
  # 400 x 37 interval indicators: with valid intervals the coverage has an
  # SD of 0.0018 if they were independent and, allowing a design effect of
  # 4 for their dependence within a replication, at most 0.0036, so a 2%
  # band is 5.6 SDs: false-failure rate below 1e-7.
  expect_gt(mean(hits), 0.93)
  expect_lt(mean(hits), 0.97)
})

test_that("a pseudo-likelihood fit has no log-likelihood: logLik, AIC, BIC and anova refuse", {
  f <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke
  pf <- qv_fit(f, data = wheeze, form = "C", method = "pseudo")
  for (g in list(logLik, AIC, BIC)) {
    expect_error(g(pf), "pseudo-likelihood fit, which has no log-likelihood",
                 class = "qv_bad_argument")
  }
  expect_error(anova(pf), "no\\s+likelihood-ratio test", class = "qv_bad_argument")
  expect_error(anova(qv_fit(f, data = wheeze, form = "C"), pf), "'pf' is not a fit of qv_fit")
  expect_match(format(pf)[1], "maximum pseudo-likelihood")
  expect_output(print(summary(pf)), "Godambe")
  # the sandwich package's estimate from estfun and bread is the fit's
  skip_if_not_installed("sandwich")
  expect_close(sandwich::sandwich(pf), vcov(pf), tol = 1e-10)
})

test_that("conditional predictions are the exact model's, at any number of outcomes", {
  f <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke
  pf <- qv_fit(f, data = wheeze, form = "C", method = "pseudo")
  ef <- qv_fit(f, data = wheeze, form = "C")
  ef$coefficients <- coef(pf)
  expect_close(predict(pf, type = "conditional"), predict(ef, type = "conditional"),
               tol = 1e-14)
  expect_close(predict(pf, type = "marginal"), predict(ef, type = "marginal"), tol = 1e-14)
  set.seed(9)
  m <- 25
  n <- 300
  y <- matrix(rbinom(n * m, 1, 0.4), n, m)
  x <- cbind(1, rnorm(n))
  big <- qv_fit(y = y, x = x, form = "A", method = "pseudo")
  b <- coef(big)
  th <- matrix(0, m, m)
  th[t(utils::combn(m, 2))] <- b[-(1:2)]
  th <- th + t(th)
  expect_close(predict(big, type = "conditional"),
               stats::plogis(drop(x %*% b[1:2]) + y %*% th), tol = 1e-13)
  expect_error(predict(big, type = "marginal"), "'type' \"marginal\" needs the sum over all 2\\^25",
               class = "qv_bad_argument")
})

test_that("a pseudo fit refuses missing outcomes unless na.outcomes = \"omit\"", {
  set.seed(3)
  wz <- wheeze
  cols <- c("wheeze7", "wheeze8", "wheeze9", "wheeze10")
  y <- as.matrix(wz[cols])
  y[sample(length(y), round(0.1 * length(y)))] <- NA
  wz[cols] <- y
  wz_formula <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke
  cc <- wz[stats::complete.cases(wz), ]
  expect_error(qv_fit(wz_formula, data = wz, form = "C", method = "pseudo"),
               class = "qv_bad_argument", regexp = "'na.outcomes'.*\"omit\"")
  expect_error(qv_fit(y = y, x = cbind(1, smoke = wz$smoke), form = "C", method = "pseudo"),
               class = "qv_bad_argument", regexp = "'na.outcomes'")
  omit <- qv_fit(wz_formula, data = wz, form = "C", method = "pseudo", na.outcomes = "omit")
  ref <- qv_fit(wz_formula, data = cc, form = "C", method = "pseudo")
  expect_identical(coef(omit), coef(ref))
  expect_identical(vcov(omit), vcov(ref))
  expect_identical(length(omit$na.action), nrow(wz) - nrow(cc))
})

test_that("a pseudo fit takes subset: the fit of the rows it selects", {
  f <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke
  rows <- c(seq(1, 537, by = 2), 1:40)
  fit <- qv_fit(f, data = wheeze, form = "C", method = "pseudo", subset = rows)
  ref <- qv_fit(f, data = wheeze[rows, ], form = "C", method = "pseudo")
  expect_close(coef(fit), coef(ref), tol = 1e-12)
  expect_identical(nobs(fit), nobs(ref))
})
