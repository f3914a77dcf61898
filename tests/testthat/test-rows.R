# Every quantity of a row that the engine computes (pattern, marginal and
# conditional probabilities, the link, the pointwise log-likelihood)
# against a brute-force sum over the 2^m patterns written here, for every
# form and m = 1..8; weighted chains against the rows repeated.

# The 2^m patterns in qv_patterns' order: row r the binary digits of r - 1,
# outcome 1 the most significant.
bf_patterns <- function(m) {
  r <- 0:(2^m - 1)
  matrix(vapply(seq_len(m), function(j) (r %/% 2^(m - j)) %% 2, double(2^m)), 2^m, m)
}

bf_eta <- function(form, beta, x, m) {
  p <- ncol(x)
  switch(form,
    A = matrix(drop(x %*% beta[seq_len(p)]), nrow(x), m),
    B = x %*% matrix(beta[seq_len(m * p)], p, m),
    C = matrix(beta[seq_len(m)], nrow(x), m, byrow = TRUE) +
      drop(x[, -1L, drop = FALSE] %*% beta[m + seq_len(p - 1L)]))
}

# log P(z | x_i) for every row i (n x 2^m), from the scores of all patterns.
bf_log_probs <- function(form, beta, x, m) {
  z <- bf_patterns(m)
  eta <- bf_eta(form, beta, x, m)
  theta <- beta[length(beta) - choose(m, 2) + seq_len(choose(m, 2))]
  pairs <- if (m > 1) utils::combn(m, 2) else matrix(0L, 2, 0)
  inter <- if (ncol(pairs)) drop((z[, pairs[1, ], drop = FALSE] * z[, pairs[2, ], drop = FALSE]) %*% theta)
           else double(2^m)
  s <- eta %*% t(z) + matrix(inter, nrow(x), 2^m, byrow = TRUE)
  top <- apply(s, 1, max)
  s - (top + log(rowSums(exp(s - top))))
}

bf_row_of <- function(y) drop(y %*% 2^(ncol(y) - seq_len(ncol(y)))) + 1

sim_rows <- function(form, m, n, seed) {
  set.seed(seed)
  p <- 3L
  x <- cbind(1, matrix(rnorm(n * (p - 1)), n, p - 1))
  k <- quorvel:::form_dim(form, m, p)
  beta <- rnorm(k, sd = 0.6)
  y <- matrix(rbinom(n * m, 1, 0.5), n, m)
  ynames <- paste0("y", seq_len(m))
  fit <- new_qv_fit(coefficients = stats::setNames(beta, seq_len(k)), vcov = diag(k),
                    hessian = diag(k), loglik = 0, nobs = n, form = form, ynames = ynames,
                    xnames = c("(Intercept)", "x2", "x3"), y = y, x = x, call = NULL,
                    optim = NULL)
  list(fit = fit, x = x, y = y, beta = beta)
}

test_that("every prediction type is the brute-force sum over the patterns, every form, m = 1..8", {
  for (form in c("A", "B", "C")) for (m in 1:8) {
    s <- sim_rows(form, m, 9, 1000 * m + match(form, c("A", "B", "C")))
    lp <- bf_log_probs(form, s$beta, s$x, m)
    pr <- exp(lp)
    z <- bf_patterns(m)
    label <- paste(form, m)
    expect_equal(unname(predict(s$fit, type = "pattern")), pr, tolerance = 1e-12, label = label)
    expect_equal(unname(predict(s$fit, type = "marginal")), pr %*% z, tolerance = 1e-12,
                 label = label)
    expect_equal(unname(fitted(s$fit)), pr %*% z, tolerance = 1e-12, label = label)
    expect_equal(unname(predict(s$fit, type = "link")), bf_eta(form, s$beta, s$x, m),
                 tolerance = 1e-14, label = label)
    # P(y_j = 1 | the others): the joint's two patterns that differ in j only
    cond <- vapply(seq_len(m), function(j) {
      one <- s$y; one[, j] <- 1
      zero <- s$y; zero[, j] <- 0
      p1 <- pr[cbind(seq_len(9), bf_row_of(one))]
      p1 / (p1 + pr[cbind(seq_len(9), bf_row_of(zero))])
    }, double(9))
    expect_equal(unname(predict(s$fit, type = "conditional")), matrix(cond, 9, m),
                 tolerance = 1e-12, label = label)
    # the pointwise log-likelihood at two draws
    b2 <- rbind(s$beta, s$beta * 0.5)
    ll <- quorvel:::model_rows(form, m, s$x, t(b2), "log_likelihood", y = s$y)
    want <- rbind(lp[cbind(seq_len(9), bf_row_of(s$y))],
                  bf_log_probs(form, b2[2, ], s$x, m)[cbind(seq_len(9), bf_row_of(s$y))])
    expect_equal(ll, want, tolerance = 1e-12, label = label)
  }
})

test_that("rows with NA covariates or outcomes give NA where they enter", {
  s <- sim_rows("B", 3, 5, 7)
  x <- s$x
  x[2, 2] <- NA
  y <- s$y
  storage.mode(y) <- "double"
  y[4, 1] <- NA
  cond <- quorvel:::model_rows("B", 3, x, s$beta, "conditional", y = y)
  expect_true(all(is.na(cond[2, ])))
  expect_identical(is.na(cond[4, ]), c(FALSE, TRUE, TRUE))
  ll <- quorvel:::model_rows("B", 3, x, s$beta, "log_likelihood", y = y)
  expect_identical(is.na(ll[1, ]), c(FALSE, TRUE, FALSE, TRUE, FALSE))
  expect_true(all(is.finite(quorvel:::model_rows("B", 3, s$x, s$beta, "marginal"))))
})

test_that("fitted() at m = 14, n = 2000 allocates little beyond its result", {
  # The result is 2000 x 14 doubles (224 KB); an n x 2^m pattern matrix
  # would be 131 MB.  R's own allocations are counted by gc()'s peak
  # (the engine's workspace, 2^m doubles per thread, is R_alloc'ed too).
  s <- sim_rows("A", 14, 2000, 3)
  invisible(gc(reset = TRUE))
  before <- sum(gc()[, 2L])
  mu <- fitted(s$fit)
  peak <- sum(gc()[, 6L]) - before
  expect_identical(dim(mu), c(2000L, 14L))
  expect_lt(peak, 20)  # MB
})

test_that("qv_log_lik, loo and waic count a row of weight w as w observations", {
  # The same chains (qv_sample with whole weights is the chain of the
  # repeated rows) give the same pointwise matrix, column for column.
  set.seed(12)
  y <- matrix(rbinom(60, 1, 0.4), 30, 2)
  x <- cbind(1, rnorm(30))
  w <- rep(c(0, 1, 3), 10)
  rows <- rep(seq_len(30), w)
  a <- qv_sample(y = y, x = x, form = "B", weights = w, n_iter = 200, n_burn = 50,
                 n_chains = 2, seed = 4, progress = FALSE)
  b <- qv_sample(y = y[rows, ], x = x[rows, ], form = "B", n_iter = 200, n_burn = 50,
                 n_chains = 2, seed = 4, progress = FALSE)
  la <- qv_log_lik(a)
  expect_identical(dim(la), c(400L, 40L))
  expect_identical(la, qv_log_lik(b))
  skip_if_not_installed("loo")
  expect_equal(suppressWarnings(loo::loo(a))$estimates,
               suppressWarnings(loo::loo(b))$estimates)
  expect_equal(suppressWarnings(loo::waic(a))$estimates,
               suppressWarnings(loo::waic(b))$estimates)
})

test_that("chains predict every type from a data frame, reading its outcome columns", {
  set.seed(8)
  d <- data.frame(x1 = rnorm(40))
  d$y1 <- rbinom(40, 1, plogis(d$x1))
  d$y2 <- rbinom(40, 1, 0.4)
  d$y3 <- rbinom(40, 1, 0.5)
  ch <- qv_sample(cbind(y1, y2, y3) ~ x1, data = d, form = "B", n_iter = 100, n_burn = 20,
                  n_chains = 2, seed = 3, progress = FALSE)
  nd <- d[c(3, 7), ]
  draws <- as.matrix(ch)
  for (type in c("marginal", "pattern", "conditional", "link")) {
    pc <- predict(ch, nd, type = type)
    # the mean over draws of the brute-force value at each draw
    want <- Reduce(`+`, lapply(seq_len(nrow(draws)), function(s) {
      xx <- cbind(1, nd$x1)
      lp <- bf_log_probs("B", draws[s, ], xx, 3)
      pr <- exp(lp)
      yy <- as.matrix(nd[, c("y1", "y2", "y3")])
      switch(type, pattern = pr, marginal = pr %*% bf_patterns(3),
             link = bf_eta("B", draws[s, ], xx, 3),
             conditional = vapply(1:3, function(j) {
               one <- yy; one[, j] <- 1
               zero <- yy; zero[, j] <- 0
               p1 <- pr[cbind(1:2, bf_row_of(one))]
               p1 / (p1 + pr[cbind(1:2, bf_row_of(zero))])
             }, double(2)))
    })) / nrow(draws)
    expect_equal(unname(pc$fit), unname(matrix(want, 2)), tolerance = 1e-10, label = type)
  }
})
