# qv_sample(sampler = "nuts"): the no-U-turn sampler on the engine's exact
# gradient.  Its target against the library's log posterior (value, and
# gradient against central differences); posterior moments against grid
# integration of a log posterior written here, and against long chains of
# the random-walk sampler on the wheeze data; a small simulation-based
# calibration; weights as the engine takes them; argument checks;
# interrupts.  Continuation, pieces, windows and parallel chains are tabled
# with the random walk's (test-mcmc-continue.R, test-mcmc-parallel.R).
#
# Moment checks pass within 4.5 Monte Carlo standard errors (standard error
# = sd / sqrt(bulk ESS)): a false-failure rate of about 7e-6 per check for
# a normal estimate, well under 1e-3 over the checks of this file.

nuts_target <- function(form, y, x, prior_mean, prior_cov) {
  e <- quorvel:::engine_data(form, list(y = y, x = x))
  function(q) quorvel:::.ext_call(quorvel:::nuts_log_density, e$shape, e$groups,
                                  list(as.double(prior_mean), as.double(prior_cov)),
                                  as.double(q))
}

nuts_data <- function(n, m, p, seed) {
  set.seed(seed)
  x <- cbind(1, matrix(rnorm(n * (p - 1)), n, p - 1))
  y <- matrix(rbinom(n * m, 1, 0.4), n, m)
  if (m > 1) y[, 2] <- ifelse(runif(n) < 0.3, y[, 1], y[, 2])
  list(y = y, x = x)
}

test_that("the target is the library's log posterior and its gradient is exact", {
  cases <- list(list(form = "A", m = 3, p = 2), list(form = "B", m = 3, p = 2),
                list(form = "C", m = 4, p = 3), list(form = "B", m = 1, p = 3))
  for (cs in cases) {
    d <- nuts_data(70, cs$m, cs$p, seed = 5)
    k <- quorvel:::form_dim(cs$form, cs$m, cs$p)
    set.seed(7)
    pm <- rnorm(k, sd = 0.2)
    pc <- crossprod(matrix(rnorm(k * k), k)) / k + diag(0.5, k)
    f <- nuts_target(cs$form, d$y, d$x, pm, pc)
    lib <- function(b) qv_logpost(b, d$y, d$x, form = cs$form, prior_mean = pm, prior_cov = pc)
    label <- sprintf("form %s, m = %d, p = %d", cs$form, cs$m, cs$p)
    for (r in 1:3) {
      b <- rnorm(k, sd = 0.5)
      got <- f(b)
      # The same sums in another order: agreement to rounding.
      expect_equal(got$value, lib(b), tolerance = 1e-10, label = label)
      # Central differences of the library's log posterior, step 1e-5:
      # truncation error ~ 1e-10 times the third derivative, rounding
      # ~ 1e-16 * |lp| / 1e-5 ~ 1e-9.
      h <- 1e-5
      fd <- vapply(seq_len(k), function(j) {
        e <- h * (seq_len(k) == j)
        (lib(b + e) - lib(b - e)) / (2 * h)
      }, double(1))
      expect_lt(max(abs(got$gradient - fd)), 1e-6 * max(1, abs(fd)), label = label)
    }
  }
})

# Log posterior of two outcomes from the model's definition (four patterns)
# under N(0, v I), at the rows of b, for form B with an intercept and one
# covariate: eta_j = b_{j1} + b_{j2} x, theta = b_5; or with the intercepts
# alone (k = 3).
grid_logpost <- function(b, y, x, v) {
  k <- ncol(b)
  lp <- rowSums(dnorm(b, 0, sqrt(v), log = TRUE))
  for (i in seq_len(nrow(y))) {
    e1 <- if (k == 3) b[, 1] else b[, 1] + b[, 2] * x[i]
    e2 <- if (k == 3) b[, 2] else b[, 3] + b[, 4] * x[i]
    th <- b[, k]
    lp <- lp + e1 * y[i, 1] + e2 * y[i, 2] + th * y[i, 1] * y[i, 2] -
      log(1 + exp(e1) + exp(e2) + exp(e1 + e2 + th))
  }
  lp
}

test_that("NUTS means and sds match grid integration (3 parameters)", {
  set.seed(21)
  n <- 80
  y1 <- rbinom(n, 1, 0.45)
  y2 <- rbinom(n, 1, plogis(-0.4 + 1.1 * y1))
  y <- cbind(y1, y2)
  x <- matrix(1, n, 1)
  v <- 4
  f <- function(b) -grid_logpost(matrix(b, 1), y, x, v)
  mode <- optim(c(0, 0, 0), f, method = "BFGS")$par
  sd0 <- sqrt(diag(solve(optimHess(mode, f))))
  axes <- lapply(1:3, function(j) seq(mode[j] - 7 * sd0[j], mode[j] + 7 * sd0[j], length.out = 61))
  grid <- as.matrix(expand.grid(axes))
  w <- exp(grid_logpost(grid, y, x, v) - max(grid_logpost(grid, y, x, v)))
  w <- w / sum(w)
  mean <- colSums(grid * w)
  sd <- sqrt(colSums(sweep(grid, 2, mean)^2 * w))

  ch <- qv_sample(y = y, x = x, form = "C", prior_cov = v, sampler = "nuts", n_iter = 5000,
                  n_burn = 500, n_chains = 2, seed = 3, progress = FALSE)
  s <- suppressWarnings(summary(ch))$table
  draws <- as.matrix(ch)
  se_mean <- s$sd / sqrt(s$ess_bulk)
  # The sd's standard error: that of the second moment by the delta method,
  # with the ESS of the squared deviations.
  sq <- sweep(draws, 2, colMeans(draws))^2
  ess_sq <- vapply(1:3, function(j) qv_ess_bulk(sapply(ch, function(c) (c[, j] - mean(draws[, j]))^2)), 1)
  se_sd <- apply(sq, 2, sd) / sqrt(ess_sq) / (2 * s$sd)
  expect_true(all(abs(s$mean - mean) < 4.5 * se_mean), info = paste(s$mean - mean, collapse = " "))
  expect_true(all(abs(s$sd - sd) < 4.5 * se_sd), info = paste(s$sd - sd, collapse = " "))
  # power: the tolerance is a small part of a posterior sd
  expect_true(all(4.5 * se_mean < 0.1 * sd))
  expect_identical(sum(qv_nuts_stats(ch)$divergent), 0)
})

test_that("NUTS agrees with long random-walk chains on the wheeze data (form B)", {
  f <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke
  nuts <- qv_sample(f, data = wheeze, form = "B", sampler = "nuts", n_iter = 2000,
                    n_burn = 500, seed = 11, progress = FALSE)
  rw <- qv_sample(f, data = wheeze, form = "B", n_iter = 25000, n_burn = 1000, seed = 12,
                  progress = FALSE)
  a <- suppressWarnings(summary(nuts))$table
  b <- suppressWarnings(summary(rw))$table
  se <- sqrt(a$sd^2 / a$ess_bulk + b$sd^2 / b$ess_bulk)
  expect_true(all(abs(a$mean - b$mean) < 4.5 * se),
              info = paste(round((a$mean - b$mean) / se, 2), collapse = " "))
  expect_true(all(abs(a$sd / b$sd - 1) < 0.1))
  expect_true(all(a$rhat < 1.01))
  expect_identical(sum(qv_nuts_stats(nuts)$divergent), 0)
})

test_that("simulation-based calibration: ranks of the truth are uniform", {
  # 200 data sets of form A (m = 2, intercept and one covariate: k = 3)
  # with the parameters drawn from the N(0, 1) prior; 1 chain, 99 draws
  # thinned by 3 after 150 of warm-up.  Ranks 0..99 in 10 bins of 10; a
  # chi-square test on 9 degrees of freedom per parameter at level 1e-3,
  # so a false-failure rate of 3e-3 for the three.
  set.seed(2024)
  reps <- 200
  n <- 40
  x <- cbind(1, rnorm(n))
  pats <- as.matrix(expand.grid(0:1, 0:1))
  ranks <- matrix(0L, reps, 3)
  for (r in seq_len(reps)) {
    b <- rnorm(3)
    eta <- drop(x %*% b[1:2])
    score <- outer(eta, pats[, 1] + pats[, 2]) + rep(b[3] * pats[, 1] * pats[, 2], each = n)
    pr <- exp(score) / rowSums(exp(score))
    pick <- apply(pr, 1, function(p) sample.int(4, 1, prob = p))
    y <- pats[pick, , drop = FALSE]
    ch <- qv_sample(y = y, x = x, form = "A", prior_cov = 1, sampler = "nuts", n_iter = 297,
                    n_burn = 150, n_thin = 3, n_chains = 1, seed = r, progress = FALSE)
    d <- as.matrix(ch)
    ranks[r, ] <- colSums(sweep(d, 2, b, "<"))
  }
  for (j in 1:3) {
    counts <- tabulate(ranks[, j] %/% 10 + 1, 10)
    p <- suppressWarnings(chisq.test(counts)$p.value)
    expect_gt(p, 1e-3, label = sprintf("parameter %d, bins %s", j, paste(counts, collapse = " ")))
  }
})

nuts_small <- function(...) {
  d <- nuts_data(60, 2, 2, seed = 8)
  args <- utils::modifyList(list(y = d$y, x = d$x, form = "B", sampler = "nuts", seed = 5,
                                 progress = FALSE), list(...))
  do.call(qv_sample, args)
}

test_that("NUTS takes frequency weights as the engine does: weighted rows are repeated rows", {
  # The engine groups equal covariate rows and sums whole-number weights
  # exactly, so the weighted data and the repeated rows are the same
  # numbers, and the chains the same bits.
  d <- nuts_data(40, 2, 2, seed = 3)
  w <- rep_len(c(0, 1, 2, 3), 40)
  run <- function(y, x, weights = NULL) {
    qv_sample(y = y, x = x, weights = weights, form = "B", n_iter = 100, n_burn = 50,
              n_chains = 2, seed = 5, progress = FALSE)
  }
  rows <- rep(seq_len(40), w)
  weighted <- run(d$y, d$x, w)
  repeated <- run(d$y[rows, ], d$x[rows, ])
  expect_identical(unclass(as.matrix(weighted)), unclass(as.matrix(repeated)))
  expect_identical(attr(weighted, "nuts_state"), attr(repeated, "nuts_state"))
})

test_that("NUTS chains are the same bits on one thread and on two", {
  # The engine's row sums run over a fixed partition into blocks combined
  # in block order; 300 distinct rows at m = 5 give several blocks.
  d <- nuts_data(300, 5, 3, seed = 4)
  run <- function(threads) {
    old <- options(quorvel.threads = threads)
    on.exit(options(old))
    qv_sample(y = d$y, x = d$x, form = "B", n_iter = 40, n_burn = 40, n_chains = 1, seed = 2,
              progress = FALSE)
  }
  expect_identical(run(2), run(1))
})

test_that("NUTS on weights of 10^8 per row: the posterior of 5.4e10 observations", {
  # 537 rows of weight 1e8 stand for 5.37e10 observations, which no
  # per-observation array could hold.  With the same weight on every row
  # the likelihood is 1e8 times the unweighted one: its maximum is the
  # unweighted fit's and its curvature 1e8 times larger, so the posterior
  # (the prior's weight negligible beside it) has the unweighted fit's
  # estimates as its mean and standard errors / 1e4 as its sds.  Means
  # within 4.5 Monte Carlo standard errors, sds within 4.5 relative
  # standard errors 1 / sqrt(2 ESS): false-failure rate about 7e-6 per
  # check, 2e-4 over the 28.
  f <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke
  fit <- qv_fit(f, data = wheeze, form = "B")
  big <- transform(wheeze, w = 1e8)
  ch <- qv_sample(f, data = big, weights = w, form = "B", n_iter = 1000, n_burn = 300,
                  n_chains = 2, seed = 8, progress = FALSE)
  s <- suppressWarnings(summary(ch))$table
  se <- sqrt(diag(vcov(fit))) / 1e4
  expect_true(all(abs(s$mean - coef(fit)) < 4.5 * s$sd / sqrt(s$ess_bulk)),
              info = paste(signif((s$mean - coef(fit)) / (s$sd / sqrt(s$ess_bulk)), 3),
                           collapse = " "))
  expect_true(all(abs(s$sd / se - 1) < 4.5 / sqrt(2 * s$ess_bulk)),
              info = paste(signif(s$sd / se, 3), collapse = " "))
  expect_identical(attr(ch, "data")$weights, rep(1e8, nrow(wheeze)))
})

test_that("a NUTS result has the usual methods and the sampler's statistics", {
  ch <- nuts_small(n_iter = 200, n_burn = 200, n_chains = 2)
  expect_s3_class(ch, c("qv_mcmc", "mcmc.list"))
  expect_identical(coda::niter(ch), 200L)
  st <- qv_nuts_stats(ch)
  expect_identical(names(st), c("chain", "iteration", "stepsize", "treedepth", "n_leapfrog",
                                "divergent", "accept_stat", "energy", "lp"))
  expect_identical(nrow(st), 400L)
  # the lp column is the log posterior of the draw
  d <- nuts_data(60, 2, 2, seed = 8)
  b <- as.matrix(ch)[5, ]
  expect_equal(st$lp[5], qv_logpost(b, d$y, d$x, form = "B"), tolerance = 1e-10)
  # leapfrog counts within what the depth allows, one step size per chain
  expect_true(all(st$n_leapfrog >= 1 & st$n_leapfrog <= 2^(st$treedepth + 1) - 1))
  expect_identical(vapply(split(st$stepsize, st$chain), function(v) length(unique(v)), 1L),
                   c(`1` = 1L, `2` = 1L))
  out <- capture.output(print(ch))
  expect_identical(out[1], "No-U-turn sampler chains of model form B")
  expect_match(out[3], "^Mean acceptance statistic per chain: ")
  expect_match(out[4], "^Divergent transitions: 0 of 400 draws; tree depth 10 reached: 0")
  s <- suppressWarnings(summary(ch))
  expect_identical(s$nuts$divergent, c(0, 0))
  expect_null(qv_nuts_stats(qv_sample(y = d$y, x = d$x, n_iter = 50, n_burn = 10,
                                      sampler = "rwmh", progress = FALSE)))
})

test_that("control is checked and names the offending entry", {
  cases <- list(list(list(metric = "full"), "'metric'"), list(list(max_depth = 0), "max_depth"),
                list(list(max_depth = 31), "'max_depth'"), list(list(delta = 1), "'delta'"),
                list(list(max_delta_h = -1), "'max_delta_h'"), list(list(foo = 1), "foo"),
                list("dense", "must be a list"))
  for (cs in cases) {
    expect_error(nuts_small(n_iter = 10, n_burn = 10, control = cs[[1]]), cs[[2]],
                 fixed = TRUE, label = deparse(cs[[1]]))
  }
  # the diagonal metric and a depth cap run
  ch <- nuts_small(n_iter = 50, n_burn = 50, n_chains = 1,
                   control = list(metric = "diag", max_depth = 2))
  expect_true(all(qv_nuts_stats(ch)$treedepth <= 2))
})

test_that("setTimeLimit stops a long NUTS run within 2 seconds", {
  d <- nuts_data(200, 3, 2, seed = 9)
  k <- quorvel:::form_dim("B", 3, 2)
  bound <- if (nzchar(Sys.getenv("QUORVEL_UNDER_VALGRIND"))) 20 else 2
  t0 <- proc.time()[["elapsed"]]
  msg <- tryCatch({
    setTimeLimit(elapsed = 1, transient = TRUE)
    qv_sample(y = d$y, x = d$x, form = "B", sampler = "nuts", n_iter = 1e8, n_burn = 10,
              n_thin = 1e7, n_chains = 1, start = rep(0, k), proposal = diag(k),
              progress = FALSE)
    "finished"
  }, error = function(e) conditionMessage(e))
  setTimeLimit()
  expect_match(msg, "elapsed time limit")
  expect_lt(proc.time()[["elapsed"]] - t0, bound)
})

test_that("SIGINT stops a long NUTS run within 2 seconds and the session goes on", {
  skip_on_os("windows")
  d <- nuts_data(200, 3, 2, seed = 9)
  k <- quorvel:::form_dim("B", 3, 2)
  short <- function() qv_sample(y = d$y, x = d$x, form = "B", n_iter = 20, n_burn = 20,
                                n_chains = 1, start = rep(0, k), proposal = diag(k),
                                progress = FALSE)
  before <- short()
  bound <- if (nzchar(Sys.getenv("QUORVEL_UNDER_VALGRIND"))) 20 else 2
  t0 <- proc.time()[["elapsed"]]
  got <- tryCatch({
    # The parentheses keep the sleep out of system()'s foreground, where
    # the signal could be lost (see test-no-segfault.R).
    system(sprintf("(sleep 0.5; kill -INT %d)", Sys.getpid()), wait = FALSE)
    qv_sample(y = d$y, x = d$x, form = "B", n_iter = 1e8, n_burn = 10, n_thin = 1e7,
              n_chains = 1, start = rep(0, k), proposal = diag(k), progress = FALSE)
    "finished"
  }, interrupt = function(i) "interrupted")
  expect_identical(got, "interrupted")
  expect_lt(proc.time()[["elapsed"]] - t0, bound)
  expect_identical(short(), before)
})
