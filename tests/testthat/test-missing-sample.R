# qv_sample with missing outcomes: the no-U-turn sampler on the posterior of
# the observed outcomes, against moments by numerical integration of the
# brute-force observed-data log posterior (helper-missing.R); the random
# walk refuses.

test_that("NUTS samples the marginal posterior (grid integration, form A, m = 2)", {
  set.seed(41)
  n <- 80
  y <- cbind(rbinom(n, 1, 0.4), rbinom(n, 1, 0.5))
  y[sample(2 * n, 40)] <- NA
  x <- matrix(1, n, 1)
  v <- 4
  logpost <- function(b) bf_loglik(b, y, x, "A") - sum(b^2) / (2 * v)
  # the same over a grid (one parameter vector a row): pattern scores of
  # 00, 10, 01, 11 are 0, b1, b1, 2 b1 + b2; each row sums the patterns
  # that agree with what it observed
  z <- rbind(c(0, 0), c(1, 0), c(0, 1), c(1, 1))
  agree <- t(apply(y, 1L, function(r) apply(z, 1L, function(p) all(is.na(r) | p == r))))
  types <- unique(agree)
  counts <- vapply(seq_len(nrow(types)), function(t)
    sum(apply(agree, 1L, function(a) all(a == types[t, ]))), double(1))
  grid_logpost <- function(b) {
    sc <- cbind(0, b[, 1], b[, 1], 2 * b[, 1] + b[, 2])
    lse <- function(m) {
      top <- apply(m, 1L, max)
      top + log(rowSums(exp(m - top)))
    }
    total <- lse(sc)
    out <- -rowSums(b^2) / (2 * v)
    for (t in seq_len(nrow(types))) {
      out <- out + counts[t] * (lse(sc[, types[t, ], drop = FALSE]) - total)
    }
    out
  }
  expect_close(grid_logpost(rbind(c(-0.3, 0.5))), logpost(c(-0.3, 0.5)), tol = 1e-12)
  # the sampler's target is that log posterior (up to the prior's constant)
  e <- quorvel:::engine_data("A", list(y = y, x = x))
  target <- function(b) .Call(quorvel:::nuts_log_density, e$shape, e$groups,
                              list(c(0, 0), diag(v, 2)), as.double(b))$value
  b0 <- c(-0.3, 0.5)
  expect_close(target(b0) - target(c(0, 0)), logpost(b0) - logpost(c(0, 0)), tol = 1e-12)

  mode <- optim(c(0, 0), function(b) -logpost(b), method = "BFGS")$par
  sd0 <- sqrt(diag(solve(optimHess(mode, function(b) -logpost(b)))))
  axes <- lapply(1:2, function(j) seq(mode[j] - 7 * sd0[j], mode[j] + 7 * sd0[j],
                                      length.out = 81))
  grid <- as.matrix(expand.grid(axes))
  lp <- grid_logpost(grid)
  w <- exp(lp - max(lp))
  w <- w / sum(w)
  mean <- colSums(grid * w)
  ch <- qv_sample(y = y, x = x, form = "A", prior_cov = v, n_iter = 4000, n_burn = 500,
                  n_chains = 2, seed = 5, progress = FALSE)
  s <- suppressWarnings(summary(ch))$table
  se_mean <- s$sd / sqrt(s$ess_bulk)
  # 4.5 Monte Carlo standard errors: a false failure about once in 1e5 runs
  # per parameter (fixed seed, so the outcome does not vary between runs)
  expect_true(all(abs(s$mean - mean) < 4.5 * se_mean),
              info = paste(s$mean - mean, collapse = " "))
  expect_true(all(4.5 * se_mean < 0.15 * sqrt(colSums(sweep(grid, 2, mean)^2 * w))))
})

test_that("the random walk refuses missing outcomes, naming the argument", {
  y <- cbind(c(1, 0, NA, 1, 0, 1), c(0, 0, 1, 1, NA, 1))
  e <- expect_error(qv_sample(y = y, sampler = "rwmh", n_iter = 10, progress = FALSE),
                    class = "qv_bad_argument")
  expect_identical(e$arg, "sampler")
  expect_match(conditionMessage(e), "2 missing cells", fixed = TRUE)
})
