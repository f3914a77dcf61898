# Model evaluation through the native routines against independent
# computations: the pattern table against the binary digits of r - 1, the
# log-likelihood against a direct enumeration of the model in R and against
# the Bernoulli likelihood for one outcome, the log posterior against
# mvtnorm's normal log density.


# The model written out directly: eta by the layout of each form, the
# normalising sum over the patterns of expand.grid.
direct_loglik <- function(beta, y, x, form) {
  m <- ncol(y); p <- ncol(x); n <- nrow(y)
  nint <- m * (m - 1) / 2
  base <- switch(form, A = p, B = m * p, C = m + p - 1)
  eta <- switch(form,
                A = matrix(drop(x %*% beta[seq_len(p)]), n, m),
                B = x %*% matrix(beta[seq_len(m * p)], p, m),
                C = outer(drop(x[, -1, drop = FALSE] %*% beta[m + seq_len(p - 1)]),
                          beta[seq_len(m)], "+"))
  theta <- matrix(0, m, m)
  theta[lower.tri(theta)] <- 0
  k <- base
  for (j in seq_len(m - 1)) for (l in (j + 1):m) {
    k <- k + 1
    theta[j, l] <- beta[k]
  }
  pats <- as.matrix(rev(expand.grid(rep(list(0:1), m))))
  score <- function(i, z) sum(eta[i, ] * z) + sum(theta * outer(z, z))
  sum(vapply(seq_len(n), function(i) {
    s <- apply(pats, 1, function(z) score(i, z))
    score(i, y[i, ]) - log(sum(exp(s)))
  }, double(1)))
}

test_that("row r of the pattern table is the binary digits of r - 1", {
  for (m in 1:6) {
    tab <- qv_patterns(m)
    expected <- outer(0:(2^m - 1), (m - 1):0, function(r, b) (r %/% 2^b) %% 2)
    storage.mode(expected) <- "integer"
    expect_identical(tab, expected, label = paste("m =", m))
  }
})

test_that("the worked example: m = 2, one observation", {
  # S = 1 + 2 e^0.5 + e^1.25 and the pattern score of (1, 1) is 1.25
  expect_close(qv_loglik(c(0.5, 0.25), matrix(1L, 1, 2), matrix(1, 1, 1), "A"),
               1.25 - log(1 + 2 * exp(0.5) + exp(1.25)))
})

test_that("qv_loglik agrees with the model written out directly, all forms", {
  set.seed(21)
  n <- 25
  x <- cbind(1, rnorm(n), runif(n))
  cases <- list(list(form = "A", m = 3), list(form = "B", m = 3), list(form = "C", m = 3),
                list(form = "B", m = 1), list(form = "C", m = 4), list(form = "A", m = 2))
  for (cs in cases) {
    y <- matrix(rbinom(n * cs$m, 1, 0.4), n, cs$m)
    k <- quorvel:::form_dim(cs$form, cs$m, ncol(x))
    beta <- round(rnorm(k, sd = 0.7), 3)
    expect_close(qv_loglik(beta, y, x, cs$form), direct_loglik(beta, y, x, cs$form),
                 label = paste(cs$form, cs$m))
  }
})

test_that("one outcome: every form is the logistic log-likelihood", {
  set.seed(4)
  n <- 40
  x <- cbind(1, rnorm(n))
  y <- rbinom(n, 1, 0.5)
  b <- c(-0.3, 0.9)
  bernoulli <- sum(dbinom(y, 1, plogis(drop(x %*% b)), log = TRUE))
  for (f in c("A", "B", "C")) expect_close(qv_loglik(b, y, x, f), bernoulli, label = f)
})

test_that("qv_logpost is the log-likelihood plus mvtnorm's prior log density", {
  skip_if_not_installed("mvtnorm")
  set.seed(8)
  n <- 30
  x <- cbind(1, rnorm(n))
  y <- matrix(rbinom(n * 3, 1, 0.4), n, 3)
  cases <- list(list(form = "A", mean = 0, cov = NULL),
                list(form = "B", mean = NULL, cov = NULL),
                list(form = "C", mean = 0.5, cov = 2))
  for (cs in cases) {
    k <- quorvel:::form_dim(cs$form, 3, 2)
    beta <- rnorm(k, sd = 0.5)
    pm <- if (is.null(cs$mean)) rep(0, k) else rep(cs$mean, k)
    a <- matrix(rnorm(k * k, sd = 0.3), k)
    pc <- if (is.null(cs$cov)) diag(100, k) else crossprod(a) + diag(cs$cov, k)
    prior_cov <- if (is.null(cs$cov)) NULL else pc
    got <- qv_logpost(beta, y, x, cs$form, prior_mean = cs$mean, prior_cov = prior_cov)
    expect_close(got, qv_loglik(beta, y, x, cs$form) +
                   mvtnorm::dmvnorm(beta, pm, pc, log = TRUE), label = cs$form)
  }
})

test_that("a value depends on its arguments only, not on the calls before it", {
  # The library keeps no state: calls on other data, forms and sizes in
  # between (other pattern tables, other memo contents) leave a value's
  # bits as they were, and a call with the same beta on other data is that
  # data's value.  The reference is the model's P(y_i) over the four
  # patterns, by hand.
  y <- matrix(c(1L, 0L, 1L, 1L), 2)
  x <- cbind(1, c(0.5, -1))
  beta <- c(0.1, 0.2, 0.3)
  by_hand <- function(x) {
    s <- function(z, eta) eta * z[1] + eta * z[2] + beta[3] * z[1] * z[2]
    pats <- list(c(0, 0), c(0, 1), c(1, 0), c(1, 1))
    sum(vapply(1:2, function(i) {
      eta <- sum(beta[1:2] * x[i, ])
      s(y[i, ], eta) - log(sum(vapply(pats, function(z) exp(s(z, eta)), double(1))))
    }, double(1)))
  }
  first <- c(qv_loglik(beta, y, x, "A"), qv_logpost(beta, y, x, "A"))
  expect_close(first[1], by_hand(x))
  set.seed(4)
  y3 <- matrix(rbinom(60, 1, 0.5), 20)
  x3 <- cbind(1, rnorm(20))
  qv_loglik(rnorm(9), y3, x3, "B")
  qv_logpost(rnorm(7), y3, x3, "C", prior_mean = 1, prior_cov = diag(2, 7))
  expect_close(qv_loglik(beta, y, x * 2, "A"), by_hand(x * 2))
  expect_identical(c(qv_loglik(beta, y, x, "A"), qv_logpost(beta, y, x, "A")), first)
})

