# The sampler through qv_sample(): seeds and their arithmetic, reproducibility,
# the stored iterations, the target distribution, and argument errors.

# Two outcomes and an intercept: form A has k = 2 parameters (the common
# intercept and theta_12), small enough for a quadrature reference.
small_data <- function(n = 80, seed = 21) {
  set.seed(seed)
  y1 <- rbinom(n, 1, 0.45)
  y2 <- rbinom(n, 1, ifelse(y1 == 1, 0.7, 0.35))
  data.frame(y1 = y1, y2 = y2, x1 = rnorm(n))
}

test_that("advance_seeds() steps the seeds as the native generator does", {
  # Identity: the normal variates drawn from the seeds reached after K steps
  # are those drawn from the start after the first K.
  cases <- list(list(seeds = c(1L, 1L, 1L), k = 0),
                list(seeds = c(1L, 1L, 1L), k = 1),
                list(seeds = check_seed(7), k = 9),
                list(seeds = c(30268L, 30306L, 30322L), k = 1000),
                list(seeds = check_seed(2024), k = 123457))
  for (cs in cases) {
    info <- sprintf("seeds %s, K = %d", paste(cs$seeds, collapse = ","), cs$k)
    long <- native_normals(cs$k + 6, cs$seeds)
    expect_identical(native_normals(6, advance_seeds(cs$seeds, cs$k)),
                     long[cs$k + 1:6], info = info)
  }
})

test_that("advance_seeds() has the group identities of the generator", {
  s <- check_seed(99)
  period <- 6953607871644  # lcm(30268, 30306, 30322): every multiplier is a primitive root
  expect_identical(advance_seeds(s, period), s)
  expect_false(identical(advance_seeds(s, period / 2), s))
  expect_identical(advance_seeds(advance_seeds(s, 2^36 + 5), -(2^36 + 5)), s)
  expect_identical(advance_seeds(advance_seeds(s, 2^40), 2^41), advance_seeds(s, 3 * 2^40))
  cs <- chain_seeds(s, 3)
  expect_identical(unname(cs[1, ]), s)
  expect_identical(unname(cs[3, ]), advance_seeds(advance_seeds(s, 2^36), 2^36))
})

test_that("the final seeds are those the library's seed block holds after the run", {
  d <- small_data()
  ch <- qv_sample(sampler = "rwmh", cbind(y1, y2) ~ 1, data = d, n_iter = 57, n_burn = 11, n_chains = 2,
                  seed = 5)
  # The chains run serially, chain 2 last.
  expect_identical(unname(attr(ch, "final_seeds")[2, ]), unname(qv_seeds()))
  # Chain 1 starts from the seeds of 5 itself, as the only chain of a run
  # with that seed does; the stream does not depend on the start values, so
  # the seed block after that run is chain 1's final seeds.
  one <- qv_sample(sampler = "rwmh", cbind(y1, y2) ~ 1, data = d, n_iter = 57, n_burn = 11, n_chains = 1,
                   seed = 5)
  expect_identical(unname(attr(ch, "final_seeds")[1, ]), unname(qv_seeds()))
  expect_identical(attr(one, "final_seeds")[1, ], attr(ch, "final_seeds")[1, ])
})

test_that("the same seed gives identical chains, another seed others, R's stream untouched", {
  d <- small_data()
  set.seed(1)
  before <- .Random.seed
  run <- function(seed) qv_sample(sampler = "rwmh", cbind(y1, y2) ~ x1, data = d, form = "B", n_iter = 200,
                                  n_burn = 50, n_chains = 3, seed = seed)
  a <- run(11)
  b <- run(11)
  expect_identical(a, b)
  expect_identical(.Random.seed, before)
  other <- run(12)
  expect_false(identical(a[[1]], other[[1]]))
  expect_false(identical(unclass(a[[1]]), unclass(a[[2]])))
  expect_false(identical(a[[1]][1, ], a[[2]][1, ]))   # overdispersed, distinct starts
  # three seeds given directly are the same as the number they come from
  expect_identical(run(check_seed(11)), a)
})

test_that("burn-in and thinning store the iterations after the burn-in that thinning keeps", {
  d <- small_data()
  # Rows and iteration numbers from the rule: i > burn and i a multiple of thin.
  cases <- data.frame(burn = c(10, 0, 9), iter = c(100, 5, 1), thin = c(3, 1, 10),
                      rows = c(33, 5, 1), first = c(12, 1, 10), last = c(108, 5, 10))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    info <- sprintf("burn %d, iter %d, thin %d", cs$burn, cs$iter, cs$thin)
    ch <- qv_sample(sampler = "rwmh", cbind(y1, y2) ~ 1, data = d, n_iter = cs$iter, n_burn = cs$burn,
                    n_thin = cs$thin, n_chains = 1)
    expect_equal(coda::niter(ch), cs$rows, info = info)
    expect_equal(coda::mcpar(ch[[1]]), c(cs$first, cs$last, cs$thin), info = info)
    expect_identical(colnames(ch[[1]]), c("(Intercept)", "y1:y2"), info = info)
    if (cs$last == cs$burn + cs$iter) {
      expect_identical(unname(attr(ch, "final_state")[1, ]),
                       unname(unclass(ch[[1]])[cs$rows, ]), info = info)
    }
  }
})

test_that("the chains sample the posterior: means agree with quadrature", {
  d <- small_data(n = 80)
  y <- as.matrix(d[, c("y1", "y2")])
  prior_cov <- diag(c(4, 9))
  # Reference: the posterior mean of (intercept, theta) by the midpoint rule
  # on a grid covering the posterior, from qv_logpost().
  g1 <- seq(-3, 2, length.out = 121)
  g2 <- seq(-2.5, 4.5, length.out = 121)
  lp <- outer(g1, g2, Vectorize(function(a, b)
    qv_logpost(c(a, b), y, x = NULL, form = "A", prior_mean = 0, prior_cov = prior_cov)))
  w <- exp(lp - max(lp))
  w <- w / sum(w)
  ref <- c(sum(w * g1), sum(outer(rep(1, 121), g2) * w))
  ref_sd <- sqrt(c(sum(w * g1^2), sum(outer(rep(1, 121), g2)^2 * w)) - ref^2)
  expect_lt(max(w[c(1, 121), ], w[, c(1, 121)]), 1e-12)   # the grid holds the mass

  ch <- qv_sample(sampler = "rwmh", cbind(y1, y2) ~ 1, data = d, prior_cov = prior_cov, n_iter = 20000,
                  n_burn = 500, n_chains = 2, seed = 3)
  pooled <- as.matrix(ch)
  # Monte Carlo error: 4 standard errors (a false failure about once in
  # 16000 per quantity under normality); the quadrature error is far
  # smaller.  The variance is checked as the mean of the squared deviations,
  # its standard error from the same effective sizes.
  ess <- coda::effectiveSize(ch)
  mcse <- apply(pooled, 2, sd) / sqrt(ess)
  expect_true(all(abs(colMeans(pooled) - ref) < 4 * mcse))
  sq <- sweep(pooled, 2, ref)^2
  se_var <- apply(sq, 2, sd) / sqrt(ess)
  expect_true(all(abs(colMeans(sq) - ref_sd^2) < 4 * se_var))
  # The check has power: 4 standard errors are a small part of the variance.
  expect_true(all(4 * se_var < 0.1 * ref_sd^2))
})

test_that("the acceptance rate counts the iterations at which the chain moved", {
  # Identity: with every iteration stored (no burn-in, no thinning) an
  # accepted proposal is a row that differs from the one before (a
  # continuous proposal never lands on the state itself).
  d <- small_data()
  start <- rbind(c(0.3, -0.2), c(-0.4, 1))
  ch <- qv_sample(sampler = "rwmh", cbind(y1, y2) ~ 1, data = d, n_iter = 300, n_burn = 0, n_thin = 1,
                  n_chains = 2, start = start, seed = 8)
  for (c in 1:2) {
    draws <- rbind(start[c, ], unclass(ch[[c]]))
    moved <- rowSums(draws[-1, , drop = FALSE] != draws[-nrow(draws), , drop = FALSE]) > 0
    expect_identical(round(attr(ch, "acceptance")[[c]] * 300), as.numeric(sum(moved)),
                     info = paste("chain", c))
    expect_gt(sum(moved), 0)
    expect_lt(sum(moved), 300)
  }
})

test_that("given start values and proposal are used as they are", {
  d <- small_data()
  start <- rbind(c(0.3, -0.2), c(-0.4, 1))
  ch <- qv_sample(sampler = "rwmh", cbind(y1, y2) ~ 1, data = d, n_iter = 1, n_burn = 0, n_chains = 2,
                  start = start, proposal = diag(1e-300, 2))
  # A vanishing step never moves the chain: the first draw is the start.
  expect_equal(unname(as.matrix(ch)), start, tolerance = 1e-12)
  expect_identical(attr(ch, "proposal"), diag(1e-300, 2))
})

test_that("bad arguments of qv_sample() are refused, naming the argument", {
  d <- small_data()
  f <- cbind(y1, y2) ~ 1
  cases <- list(
    list(args = list(n_thin = 500, n_iter = 10, n_burn = 0), arg = "n_thin"),
    list(args = list(n_chains = 0), arg = "n_chains"),
    list(args = list(n_chains = 101), arg = "n_chains"),
    list(args = list(start = c(1, 2, 3)), arg = "start"),
    list(args = list(start = matrix(0, 3, 2), n_chains = 2), arg = "start"),
    list(args = list(proposal = diag(-1, 2)), arg = "proposal"),
    list(args = list(progress = NA), arg = "progress"),
    list(args = list(cluster = "localhost"), arg = "cluster"),
    list(args = list(seed = 0), arg = "seed"))
  for (cs in cases) {
    err <- expect_error(do.call(qv_sample, c(list(f, data = d), cs$args)),
                        class = "qv_bad_argument", info = cs$arg)
    expect_identical(err$arg, cs$arg, info = cs$arg)
  }
  expect_error(qv_sample(f, data = d, cores = 2, use_future = TRUE), "choose one")
})
