# The exact score, information and Newton fits against independent
# computations: central differences and the finite-difference optimum of
# the library's own negative log-likelihood (glm's logistic regression: test-glm.R), and
# the raw rows behind tabulated counts.

y_wheeze <- c("wheeze7", "wheeze8", "wheeze9", "wheeze10")
wheeze_formula <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke

# Simulated data: m outcomes, n rows, an intercept and p - 1 normal columns.
sim_data <- function(m, n, p, seed) {
  set.seed(seed)
  x <- cbind(1, matrix(rnorm(n * (p - 1)), n, p - 1))
  y <- matrix(rbinom(n * m, 1, 0.4), n, m)
  list(y = y, x = x)
}

test_that("the score is the central difference of the library's likelihood, weights as repeats", {
  cases <- expand.grid(form = c("A", "B", "C"), m = c(1, 2, 4), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    f <- cases$form[i]
    m <- cases$m[i]
    d <- sim_data(m, 40, 3, 100 + i)
    w <- rep(0:3, length.out = 40)
    k <- quorvel:::form_dim(f, m, 3)
    b <- seq(-0.4, 0.4, length.out = k)
    rows <- rep(seq_len(40), w)
    negll <- function(beta) native_negll(f, beta, d$y[rows, , drop = FALSE], d$x[rows, ])
    num <- vapply(seq_len(k), function(j) {
      h <- 1e-6 * (seq_len(k) == j)
      -(negll(b + h) - negll(b - h)) / 2e-6
    }, double(1))
    g <- qv_score(b, d$y, d$x, form = f, weights = w, hessian = TRUE)
    label <- paste(f, m)
    # central differences of a sum of ~100 logs: error ~1e-16 * 100 / 1e-6
    expect_close(unname(g), num, tol = 1e-6, label = label)
    # the information is minus the Jacobian of the score
    info <- attr(g, "information")
    jac <- vapply(seq_len(k), function(j) {
      h <- 1e-5 * (seq_len(k) == j)
      (qv_score(b + h, d$y, d$x, form = f, weights = w) -
         qv_score(b - h, d$y, d$x, form = f, weights = w)) / 2e-5
    }, double(k))
    expect_close(unname(info), -unname(jac), tol = 1e-7, label = label)
    expect_identical(names(g), quorvel:::param_names(f, paste0("y", seq_len(m)),
                                                     c("(Intercept)", "x2", "x3")))
  }
})

test_that("Newton fits reach the finite-difference optimum of the library's likelihood", {
  for (f in c("A", "B", "C")) {
    d <- sim_data(3, 300, 3, 7)
    fit <- qv_fit(y = d$y, x = d$x, form = f)
    k <- length(coef(fit))
    negll <- function(beta) native_negll(f, beta, d$y, d$x)
    ref <- optim(rep(0, k), negll, method = "BFGS",
                 control = list(maxit = 1000, reltol = 1e-14, ndeps = rep(1e-5, k)))
    expect_gte(fit$loglik, -ref$value - 1e-9)
    expect_close(unname(coef(fit)), ref$par, tol = 1e-4, label = f)
    expect_identical(fit$loglik, -negll(unname(coef(fit))))
    expect_lt(fit$gradient_norm, 1e-4)
    expect_lte(fit$iterations, 15L)
    # the optim methods with the exact gradient reach it too
    for (mth in c("BFGS", "L-BFGS-B")) {
      other <- qv_fit(y = d$y, x = d$x, form = f, method = mth)
      expect_close(coef(other), coef(fit), tol = 1e-5, label = paste(f, mth))
    }
  }
})

test_that("tabulated wheeze counts give the fit of the raw rows", {
  tab <- aggregate(list(count = rep(1, nrow(wheeze))), wheeze[, c("smoke", y_wheeze)],
                   length)
  expect_equal(sum(tab$count), nrow(wheeze))
  for (f in c("A", "B", "C")) {
    raw <- qv_fit(wheeze_formula, data = wheeze, form = f)
    counted <- qv_fit(wheeze_formula, data = tab, form = f, weights = tab$count)
    expect_close(coef(counted), coef(raw), tol = 1e-9, label = f)
    expect_close(vcov(counted), vcov(raw), tol = 1e-8, label = f)
    expect_close(counted$loglik, raw$loglik, tol = 1e-12, label = f)
    expect_identical(nobs(counted), nobs(raw))
    expect_identical(BIC(counted) > 0, TRUE)
    expect_close(BIC(counted), BIC(raw), tol = 1e-12, label = f)
  }
})

test_that("zero weights are dropped rows", {
  d <- sim_data(3, 120, 2, 31)
  w <- rep(c(1, 0, 2), 40)
  keep <- w > 0
  for (f in c("A", "B", "C")) {
    a <- qv_fit(y = d$y, x = d$x, form = f, weights = w)
    b <- qv_fit(y = d$y[keep, ], x = d$x[keep, ], form = f, weights = w[keep])
    expect_identical(coef(a), coef(b))
    expect_identical(vcov(a), vcov(b))
    expect_identical(a$loglik, b$loglik)
    one <- qv_fit(y = d$y[rep(which(keep), w[keep]), ], x = d$x[rep(which(keep), w[keep]), ],
                  form = f)
    expect_close(coef(a), coef(one), tol = 1e-9, label = f)
  }
})

test_that("per-observation scores sum to the score and vanish at zero weight", {
  d <- sim_data(3, 60, 3, 5)
  w <- rep(c(2, 0, 1), 20)
  fit <- qv_fit(y = d$y, x = d$x, form = "B", weights = w)
  s <- quorvel:::qv_obs_scores(fit)
  expect_identical(dim(s), c(60L, length(coef(fit))))
  expect_identical(colnames(s), names(coef(fit)))
  b <- coef(fit) + 0.1
  s2 <- quorvel:::qv_obs_scores(beta = b, y = d$y, x = d$x, form = "B", weights = w)
  expect_close(colSums(s2), unname(qv_score(b, d$y, d$x, form = "B", weights = w)), tol = 1e-10)
  expect_true(all(s2[w == 0, ] == 0))
})

test_that("bad weights are errors that name them", {
  d <- sim_data(2, 10, 2, 1)
  for (bad in list(c(-1, rep(1, 9)), c(NA, rep(1, 9)), rep(1, 9), letters[1:10])) {
    expect_error(qv_fit(y = d$y, x = d$x, weights = bad), "^'weights'",
                 class = "qv_bad_argument")
  }
  expect_error(qv_score(c(0, 0), d$y[, 1], d$x, weights = rep(-1, 10)), "^'weights'")
})

test_that("separation is seen from run-away estimates as well", {
  # Outcome 1 is 1 exactly where outcome 2 is: theta_12 runs away while no
  # single pattern is certain.
  set.seed(2)
  n <- 80
  z <- rbinom(n, 1, 0.5)
  y <- unname(cbind(z, z, rbinom(n, 1, 0.5)))
  expect_warning(fit <- qv_fit(y = y, x = matrix(1, n, 1), form = "B"), "separation")
})

test_that("the Newton iteration limit is reported", {
  expect_warning(qv_fit(wheeze_formula, data = wheeze, form = "B", control = list(maxit = 1)),
                 "Newton-Raphson did not converge")
  expect_error(qv_fit(wheeze_formula, data = wheeze, control = list(reltol = 1)),
               "^'control'")
})

test_that("qv_sample with whole weights is the chain of the repeated rows", {
  d <- sim_data(2, 30, 2, 12)
  w <- rep(c(0, 1, 3), 10)
  rows <- rep(seq_len(30), w)
  a <- qv_sample(y = d$y, x = d$x, form = "B", weights = w, n_iter = 200, n_burn = 50,
                 n_chains = 2, seed = 4, progress = FALSE)
  b <- qv_sample(y = d$y[rows, ], x = d$x[rows, ], form = "B", n_iter = 200, n_burn = 50,
                 n_chains = 2, seed = 4, progress = FALSE)
  expect_identical(unclass(a[[1]]), unclass(b[[1]]))
  expect_identical(attr(a, "proposal"), attr(b, "proposal"))
  expect_error(qv_sample(y = d$y, x = d$x, weights = rep(0.5, 30), n_iter = 10),
               "^'weights'")
})

test_that("the posterior mode and curvature are the exact ones", {
  # At the mode the log posterior's central-difference gradient vanishes,
  # and its central-difference Hessian is the curvature returned.
  d <- sim_data(3, 80, 2, 8)
  k <- quorvel:::form_dim("C", 3, 2)
  prior <- list(mean = rep(0.1, k), cov = diag(4, k))
  plan <- list(form = "C", data = list(y = d$y, x = d$x), prior = prior, k = k)
  mode <- quorvel:::posterior_mode(plan, rep(0, k))
  lp <- function(b) qv_logpost(b, d$y, d$x, form = "C", prior_mean = prior$mean,
                               prior_cov = prior$cov)
  h <- 1e-4
  unit <- function(j) h * (seq_len(k) == j)
  grad <- vapply(seq_len(k), function(j) (lp(mode$mode + unit(j)) - lp(mode$mode - unit(j))) /
                   (2 * h), double(1))
  expect_lt(max(abs(grad)), 1e-6)
  hess <- vapply(seq_len(k), function(j) vapply(seq_len(k), function(i) {
    (lp(mode$mode + unit(i) + unit(j)) - lp(mode$mode + unit(i) - unit(j)) -
       lp(mode$mode - unit(i) + unit(j)) + lp(mode$mode - unit(i) - unit(j))) / (4 * h^2)
  }, double(1)), double(k))
  expect_close(mode$hessian, -hess, tol = 1e-4)
})

test_that("a long engine evaluation stops at R's interrupt check, and the session goes on", {
  # 20 outcomes over 4096 distinct rows: 2^20 patterns per row, about 2.2 s
  # for the score on the tests' two threads here; the
  # elapsed-time limit, which R's interrupt check enforces, stops it after
  # 0.3 s (a false failure would need the whole score in under 0.3 s, seven
  # times faster than this machine).
  d <- sim_data(20, 4096, 2, 3)
  b <- rep(0.01, quorvel:::form_dim("A", 20, 2))
  expect_stopped_in_time(qv_score(b, d$y, d$x, form = "A"))
  small <- sim_data(2, 10, 2, 3)
  expect_length(qv_score(c(0, 0, 0), small$y, small$x), 3L)
})

test_that("a long qv_loglik runs the library's routine off the R thread, to the same bits", {
  # 2^20 pattern scores or more go to a worker thread; the value is the
  # .Fortran call's to the bit.
  d <- sim_data(14, 200, 2, 9)
  b <- seq(-0.2, 0.2, length.out = quorvel:::form_dim("B", 14, 2))
  expect_identical(qv_loglik(b, d$y, d$x, form = "B"), -native_negll("B", b, d$y, d$x))
})

test_that("a long qv_loglik stops at R's interrupt check, and the session goes on", {
  # Valgrind runs one thread at a time, so the worker and the R thread's
  # clock do not overlap there as they do here.
  skip_if(under_valgrind, "valgrind serialises the threads")
  # 18 outcomes over 400 rows: about 10^8 pattern scores, seconds of work;
  # the elapsed-time limit stops the wait after 0.3 s (a false failure needs
  # the call in under 0.3 s, ten times faster than this machine).
  big <- sim_data(18, 400, 2, 9)
  bb <- rep(0.01, quorvel:::form_dim("A", 18, 2))
  expect_stopped_in_time(qv_loglik(bb, big$y, big$x, form = "A"))
  d <- sim_data(14, 200, 2, 9)
  b <- seq(-0.2, 0.2, length.out = quorvel:::form_dim("B", 14, 2))
  expect_identical(qv_loglik(b, d$y, d$x, form = "B"), -native_negll("B", b, d$y, d$x))
})

test_that("the engine gives the same bits on 1 and 2 threads", {
  # 2000 distinct rows at m = 5 are a dozen blocks, taken by the two threads
  # in whatever order they come free; the blocks' sums are combined in
  # block order, so score, information and fit are identical.
  d <- sim_data(5, 2000, 3, 41)
  w <- rep(c(1, 2, 0, 3), length.out = 2000)
  on_threads <- function(n, expr) withr_options(list(quorvel.threads = n), expr)
  for (f in c("A", "B", "C")) {
    b <- seq(-0.3, 0.3, length.out = quorvel:::form_dim(f, 5, 3))
    one <- on_threads(1L, qv_score(b, d$y, d$x, form = f, weights = w, hessian = TRUE))
    two <- on_threads(2L, qv_score(b, d$y, d$x, form = f, weights = w, hessian = TRUE))
    expect_identical(two, one)
  }
  expect_identical(on_threads(2L, qv_threads()), min(2L, on_threads(NULL, qv_threads())))
})

test_that("a bad thread count is an error that names the option", {
  for (bad in list(0, 1.5, "2", c(1, 2), NA_real_)) {
    expect_error(withr_options(list(quorvel.threads = bad), qv_threads()),
                 "options(quorvel.threads)", fixed = TRUE)
  }
})

test_that("the engine refuses by the cost of an evaluation, not by a count of outcomes", {
  # 21 outcomes over two distinct rows are some milliseconds of work: the
  # score is its central difference as at small m.
  d <- sim_data(21, 2, 2, 5)
  b <- rep(0.02, quorvel:::form_dim("A", 21, 2))
  g <- qv_score(b, d$y, d$x, form = "A")
  h <- 1e-5
  up <- b; up[22] <- up[22] + h
  down <- b; down[22] <- down[22] - h
  lik <- function(beta) quorvel:::engine_eval(quorvel:::engine_data("A", d), beta, 0L)$value
  expect_equal(unname(g[22]), (lik(up) - lik(down)) / (2 * h), tolerance = 1e-6)
  # 28 outcomes over 2000 rows: minutes per evaluation; 30 outcomes: a
  # workspace of 3 * 2^30 doubles per thread.  Both refused, naming y.
  for (case in list(c(28, 2000), c(30, 2))) {
    big <- list(y = matrix(0L, case[2], case[1]), x = cbind(1, seq_len(case[2])))
    e <- expect_error(qv_score(rep(0, quorvel:::form_dim("A", case[1], 2)), big$y, big$x),
                      class = "qv_bad_argument")
    expect_match(conditionMessage(e), "^'y' asks for [0-9]+ outcomes over")
  }
  expect_error(qv_score(0, matrix(0L, 1, 31), matrix(1, 1, 1)), "at most 30 outcomes")
})

test_that("a fit says where its log-likelihood comes from, and both sources agree", {
  # 13 outcomes over 2100 rows are 17 million pattern scores, beyond the
  # library's share of a fit; 100 rows (0.8 million) are within it.
  for (n in c(100, 2100)) {
    d <- sim_data(13, n, 2, 17)
    fit <- qv_fit(y = d$y, x = d$x, form = "A")
    expect_identical(fit$loglik_source, if (n > 2000) "engine" else "library")
    expect_equal(fit$loglik, -native_negll("A", unname(coef(fit)), d$y, d$x),
                 tolerance = 1e-12)
  }
  fw <- qv_fit(y = d$y[1:50, ], x = d$x[1:50, ], form = "A", weights = rep(2, 50))
  expect_identical(fw$loglik_source, "engine")
})
