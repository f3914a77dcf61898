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

test_that("simulated pattern counts follow the brute-force probabilities, every form, m = 1..8", {
  # Three rows of weight 20000 each: every pattern's count in a row is
  # binomial(20000, p).  At most 4,599 (form, m, row, pattern-or-pool)
  # cells, each tested at |z| < 5 or its Poisson quantile (about 5.7e-7 a
  # cell), so a correct sampler fails this with probability below 0.3%
  # over seeds; the seed is fixed.
  set.seed(31)
  for (form in c("A", "B", "C")) for (m in 1:8) {
    s <- sim_rows(form, m, 3, 500 + 10 * m + match(form, c("A", "B", "C")))
    fit <- s$fit
    fit$weights <- rep(20000, 3)
    sim <- simulate(fit, seed = 100 + m)$sim_1
    counts <- matrix(0, 3, 2^m)
    counts[cbind(sim$row, bf_row_of(sim$y))] <- sim$weights
    expect_identical(rowSums(counts), rep(20000, 3))
    p <- exp(bf_log_probs(form, s$beta, s$x, m))
    for (i in 1:3) {
      # patterns expected at least 10 times alone, the rarer ones pooled
      # (where the normal approximation would not hold), and a pool
      # expected fewer than 10 times bounded by its Poisson quantile
      common <- 20000 * p[i, ] >= 10
      cnt <- c(counts[i, common], sum(counts[i, !common]))
      pr <- c(p[i, common], sum(p[i, !common]))
      ok <- 20000 * pr >= 10
      z <- (cnt[ok] - 20000 * pr[ok]) / sqrt(20000 * pr[ok] * (1 - pr[ok]))
      expect_lt(max(abs(z)), 5, label = paste(form, m, i))
      if (!ok[length(ok)]) {
        expect_lte(cnt[length(cnt)], stats::qpois(1 - 5.7e-7, 20000 * pr[length(pr)]),
                   label = paste(form, m, i, "rare"))
      }
    }
  }
})

test_that("a weighted fit simulates what its repeated rows simulate, and refits to their fit", {
  s <- sim_rows("C", 3, 6, 77)
  w <- c(2, 0, 5, 1, 3, 4)
  rows <- rep(seq_len(6), w)
  weighted <- s$fit
  weighted$weights <- w
  expanded <- s$fit
  expanded$x <- s$x[rows, ]
  expanded$y <- s$y[rows, ]
  expanded$weights <- rep(1, length(rows))
  a <- simulate(weighted, nsim = 3, seed = 9)
  b <- simulate(expanded, nsim = 3, seed = 9)
  for (i in 1:3) {
    # the same uniforms, unit by unit: tabulate the raw draws by row and pattern
    key_b <- paste(rows, bf_row_of(b[[i]]))
    tab_b <- table(key_b)
    key_a <- paste(a[[i]]$row, bf_row_of(a[[i]]$y))
    expect_identical(sort(key_a), sort(names(tab_b)))
    expect_identical(a[[i]]$weights[order(key_a)], as.double(unclass(tab_b)[sort(key_a)]))
  }
  y <- simulate(s$fit, seed = 2)$sim_1  # draws for a refit with a spread of outcomes
  wfit <- s$fit
  wfit$weights <- rep(40, 6)
  sw <- simulate(wfit, seed = 5)$sim_1
  refit <- qv_fit(y = sw$y, x = s$x[sw$row, ], form = "C", weights = sw$weights)
  raw <- qv_fit(y = sw$y[rep(seq_along(sw$row), sw$weights), ],
                x = s$x[rep(sw$row, sw$weights), ], form = "C")
  expect_equal(coef(refit), coef(raw), tolerance = 1e-8)
  expect_identical(dim(y), c(6L, 3L))
})

test_that("qv_loglik with weights is the library's value on the repeated rows", {
  for (form in c("A", "B", "C")) {
    set.seed(4)
    y <- matrix(rbinom(60, 1, 0.4), 20, 3)
    x <- cbind(1, rnorm(20))
    w <- rep(c(0, 2, 1, 5), 5)
    b <- seq(-0.4, 0.4, length.out = quorvel:::form_dim(form, 3, 2))
    rows <- rep(seq_len(20), w)
    expect_equal(qv_loglik(b, y, x, form = form, weights = w),
                 qv_loglik(b, y[rows, ], x[rows, ], form = form), tolerance = 1e-12)
    expect_identical(qv_loglik(b, y, x, form = form, weights = NULL), qv_loglik(b, y, x, form = form))
  }
  expect_error(qv_loglik(c(0, 0), y[, 1], x, weights = rep(-1, 20)), "^'weights'")
})
