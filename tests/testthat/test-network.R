# Edge selection by the nodewise lasso with the extended BIC, its AND and
# OR rules, the refit on the edges kept, and the network plot.

# A sparse network of m = 30 outcomes (a ring of positive edges and ten
# negative chords: 40 of 435 pairs), n = 2000 rows drawn by the package's
# Gibbs sampler (its draws are tested against exact probabilities in
# test-gibbs.R), 200 sweeps of burn-in per row.
sparse_network <- function() {
  set.seed(30)
  m <- 30
  n <- 2000
  pairs <- utils::combn(m, 2)
  nint <- ncol(pairs)
  ring <- which(pairs[2, ] - pairs[1, ] == 1 | (pairs[1, ] == 1 & pairs[2, ] == m))
  chords <- sample(setdiff(seq_len(nint), ring), 10)
  theta <- numeric(nint)
  theta[ring] <- 0.9
  theta[chords] <- -0.9
  x <- matrix(1, n, 1)
  y <- quorvel:::gibbs_draws("C", c(rep(-0.8, m), theta), x, paste0("y", seq_len(m)),
                             nsim = 1, burnin = 200, thin = 1)[[1]]
  list(y = y, x = x, theta = theta, edges = theta != 0)
}

test_that("the lasso recovers a sparse network's edges", {
  skip_if_not_installed("glmnet")
  d <- sparse_network()
  nets <- lapply(c(AND = "AND", OR = "OR"), function(r) qv_network(y = d$y, x = d$x, rule = r))
  rates <- vapply(nets, function(net) {
    e <- net$network$edges
    c(sensitivity = mean(e[d$edges]), specificity = mean(!e[!d$edges]))
  }, c(sensitivity = 0, specificity = 0))
  # measured on this draw: sensitivity 1 for both rules, specificity 0.995
  # (AND) and 0.980 (OR)
  expect_true(all(rates["sensitivity", ] >= 0.95))
  expect_gte(rates["specificity", "AND"], 0.99)
  expect_gte(rates["specificity", "OR"], 0.97)
  and <- nets$AND$network
  or <- nets$OR$network
  expect_true(all(!and$edges | or$edges))  # AND keeps a subset of OR's edges
  nb <- and$neighbours
  expect_identical(unname(and$edges), unname((nb & t(nb))[t(utils::combn(30, 2))]))
  # the refit: dropped interactions are exactly zero, kept ones estimated
  theta <- coef(nets$AND)[30 + seq_along(d$theta)]
  expect_true(all(theta[!and$edges] == 0))
  expect_lt(max(abs(theta[and$edges & d$edges] - d$theta[and$edges & d$edges])), 0.4)
  se <- sqrt(diag(vcov(nets$AND)))[30 + seq_along(d$theta)]
  expect_true(all(is.na(se[!and$edges])) && all(se[and$edges] > 0))
  expect_match(format(nets$AND)[1], "AND rule, extended BIC gamma = 0.25")
})

test_that("a larger gamma keeps no more edges", {
  skip_if_not_installed("glmnet")
  d <- sparse_network()
  e0 <- qv_network(y = d$y, x = d$x, gamma = 0)$network$edges
  e1 <- qv_network(y = d$y, x = d$x, gamma = 1)$network$edges
  expect_true(all(!e1 | e0))
})

test_that("qv_network checks its arguments by name", {
  skip_if_not_installed("glmnet")
  y <- matrix(rbinom(40, 1, 0.5), 20, 2)
  expect_error(qv_network(y = y, rule = "both"), "'rule' must be one of", class = "qv_bad_argument")
  expect_error(qv_network(y = y, gamma = -1), "'gamma' must be one number >= 0",
               class = "qv_bad_argument")
  expect_error(qv_network(y = y[, 1, drop = FALSE]), "'y' must give at least two outcomes",
               class = "qv_bad_argument")
})

test_that("the network plot draws one edge per non-zero interaction", {
  f <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke
  fit <- qv_fit(f, data = wheeze, form = "C")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  drawn <- plot(fit)
  theta <- coef(fit)[6:11]
  expect_identical(nrow(drawn), 6L)
  expect_equal(drawn$theta, unname(theta))
  expect_identical(nrow(plot(fit, threshold = 1)), sum(abs(theta) > 1))
  expect_error(plot(fit, threshold = -1), "'threshold'", class = "qv_bad_argument")
  skip_if_not_installed("glmnet")
  d <- sparse_network()
  net <- qv_network(y = d$y, x = d$x)
  expect_identical(nrow(plot(net)), sum(net$network$edges))
})
