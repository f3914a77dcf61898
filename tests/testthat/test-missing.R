# Missing outcomes: the observed-data log-likelihood, its score and its
# information against a brute-force sum over the completions of each row
# (helper-missing.R) and its differences; the fits against an EM fit made
# of complete-data fits; the data handling of NA in outcomes, covariates
# and weights.

cases <- data.frame(form = c("A", "B", "C", "A", "B", "C"),
                    m = c(2L, 3L, 3L, 4L, 4L, 5L),
                    miss = c(0.3, 0.25, 0.4, 0.2, 0.3, 0.3),
                    seed = 1:6, stringsAsFactors = FALSE)

test_that("value, score and information equal the brute-force sum and its differences", {
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    dat <- partial_data(40, cs$m, cs$miss, cs$seed)
    k <- quorvel:::form_dim(cs$form, cs$m, 2L)
    set.seed(100 + r)
    beta <- rnorm(k, sd = 0.6)
    label <- sprintf("form %s, m = %d", cs$form, cs$m)
    f <- function(b) bf_loglik(b, dat$y, dat$x, cs$form, dat$w)
    g <- qv_score(beta, dat$y, dat$x, form = cs$form, weights = dat$w, hessian = TRUE)
    # the value, unweighted (qv_loglik) and weighted (the fit's engine)
    expect_close(qv_loglik(beta, dat$y, dat$x, form = cs$form),
                 bf_loglik(beta, dat$y, dat$x, cs$form), tol = 1e-12, label = label)
    e <- quorvel:::engine_data(cs$form, list(y = dat$y, x = dat$x), dat$w)
    expect_close(quorvel:::engine_eval(e, beta, 0L)$value, f(beta), tol = 1e-12, label = label)
    # score: central differences, error O(h^2) ~ 1e-10 relative
    expect_close(unname(g), fd_gradient(f, beta), tol = 1e-7, label = label)
    # information: minus the central differences of the score, which the
    # line above has tied to the brute-force sum
    score <- function(b) unname(qv_score(b, dat$y, dat$x, form = cs$form, weights = dat$w))
    info <- attr(g, "information")
    expect_close(unname(info), fd_information(score, beta), tol = 1e-5, label = label)
    expect_identical(info, t(info))
  }
})

test_that("rows observed in full give the complete-data results bit for bit", {
  dat <- partial_data(60, 4L, 0.25, 7)
  full <- !apply(is.na(dat$y), 1L, any)
  beta <- seq(-0.5, 0.5, length.out = quorvel:::form_dim("B", 4L, 2L))
  for (f in c("A", "B", "C")) {
    b <- beta[seq_len(quorvel:::form_dim(f, 4L, 2L))]
    # a missing cell in a row of weight 0 changes nothing but the path
    y <- dat$y[full, ]
    w <- dat$w[full]
    y0 <- y
    y0[which(w == 0)[1L], 2L] <- NA
    expect_identical(qv_score(b, y0, dat$x[full, ], form = f, weights = w, hessian = TRUE),
                     qv_score(b, y, dat$x[full, ], form = f, weights = w, hessian = TRUE),
                     label = f)
  }
})

test_that("the observed information is the complete-data information less a covariance", {
  # Louis: I_complete - I_observed = sum_i w_i D_i' Cov(t | y_O) D_i, positive
  # semidefinite; zero when nothing is missing.
  dat <- partial_data(50, 4L, 0.3, 8)
  for (f in c("A", "B", "C")) {
    e <- quorvel:::engine_data(f, list(y = dat$y, x = dat$x), dat$w)
    k <- quorvel:::form_dim(f, 4L, 2L)
    r <- quorvel:::engine_eval(e, rep(0.2, k), 2L)
    ev <- eigen(r$complete_information - r$information, symmetric = TRUE, only.values = TRUE)
    expect_gt(min(ev$values), -1e-10 * max(ev$values))
    expect_gt(max(ev$values), 1)
    yc <- dat$y
    yc[is.na(yc)] <- 0L
    ec <- quorvel:::engine_data(f, list(y = yc, x = dat$x), dat$w)
    # the complete-data information does not depend on the outcomes
    expect_close(r$complete_information, quorvel:::engine_eval(ec, rep(0.2, k), 2L)$information,
                 tol = 1e-12, label = f)
  }
})

test_that("per-observation log-likelihoods and scores add up to the totals", {
  dat <- partial_data(30, 3L, 0.3, 9)
  for (f in c("A", "B", "C")) {
    k <- quorvel:::form_dim(f, 3L, 2L)
    beta <- seq(-0.4, 0.6, length.out = k)
    shape <- as.integer(c(quorvel:::form_code(f), 3L, 2L))
    ll <- quorvel:::partial_obs_terms(shape, dat$y, dat$x, dat$w, beta)
    sc <- quorvel:::partial_obs_terms(shape, dat$y, dat$x, dat$w, beta, scores = TRUE)
    expect_close(drop(ll), dat$w * bf_rows(beta, dat$y, dat$x, f), tol = 1e-12, label = f)
    expect_close(colSums(sc), unname(qv_score(beta, dat$y, dat$x, form = f, weights = dat$w)),
                 tol = 1e-12, label = f)
    # every row's score: differences of its own brute-force term (rows of
    # weight 0 and rows without an observed outcome have none)
    for (i in seq_len(nrow(dat$y))) {
      one <- function(b) bf_loglik(b, dat$y[i, , drop = FALSE], dat$x[i, , drop = FALSE], f,
                                   dat$w[i])
      expect_close(sc[i, ], fd_gradient(one, beta), tol = 1e-7, label = paste(f, "row", i))
    }
    # several parameter vectors at once: a column each
    many <- quorvel:::partial_obs_terms(shape, dat$y, dat$x, dat$w, cbind(beta, -beta))
    expect_identical(many[, 1L], drop(ll))
    expect_close(many[, 2L], dat$w * bf_rows(-beta, dat$y, dat$x, f), tol = 1e-12, label = f)
  }
})

test_that("the fit equals an EM fit built from complete-data fits", {
  for (r in c(1L, 2L, 5L)) {
    cs <- cases[r, ]
    dat <- partial_data(80, cs$m, cs$miss, 20 + r)
    fit <- qv_fit(y = dat$y, x = dat$x, form = cs$form, weights = dat$w)
    em <- em_fit(dat$y, dat$x, cs$form, dat$w, tol = 1e-10)
    expect_lt(em$iterations, 2000L)
    # EM stops when its steps fall below 1e-10; its remaining error is
    # that over (1 - rate), well below 1e-7 here
    expect_close(unname(coef(fit)), unname(em$coefficients), tol = 1e-7,
                 label = paste("form", cs$form))
    expect_close(as.numeric(logLik(fit)),
                 bf_loglik(em$coefficients, dat$y, dat$x, cs$form, dat$w), tol = 1e-10)
  }
})

wz_missing <- function(share = 0.1, seed = 3) {
  set.seed(seed)
  wz <- wheeze
  cols <- c("wheeze7", "wheeze8", "wheeze9", "wheeze10")
  y <- as.matrix(wz[cols])
  y[sample(length(y), round(share * length(y)))] <- NA
  wz[cols] <- y
  wz
}
wz_formula <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke

test_that("NA outcomes are kept; na.action sees covariates and empty rows", {
  wz <- wz_missing()
  wz$smoke[5] <- NA
  wz$smoke[9] <- NA
  wz[7, c("wheeze7", "wheeze8", "wheeze9", "wheeze10")] <- NA
  fit <- qv_fit(wz_formula, data = wz, form = "B")
  expect_equal(sort(unname(fit$na.action)), c(5L, 7L, 9L))
  expect_identical(nobs(fit), as.double(nrow(wz) - 3L))
  used <- wz[-c(5, 7, 9), ]
  ymat <- as.matrix(used[c("wheeze7", "wheeze8", "wheeze9", "wheeze10")])
  expect_identical(fit$missing_outcomes$cells, sum(is.na(ymat)))
  expect_identical(fit$missing_outcomes$rows, sum(rowSums(is.na(ymat)) > 0))
  # the matrix interface: the same fit, the empty row dropped there too
  ym <- as.matrix(wz[-c(5, 9), c("wheeze7", "wheeze8", "wheeze9", "wheeze10")])
  byx <- qv_fit(y = ym, x = cbind(1, smoke = wz$smoke[-c(5, 9)]), form = "B")
  expect_identical(coef(byx), coef(fit))
  expect_identical(as.vector(byx$na.action), 6L)
  # print and summary count the missing cells
  line <- sprintf("%d outcome cells missing in %d rows partly observed",
                  sum(is.na(ymat)), sum(rowSums(is.na(ymat)) > 0))
  expect_true(any(grepl(line, format(fit), fixed = TRUE)))
  expect_true(any(grepl(line, utils::capture.output(summary(fit)), fixed = TRUE)))
})

test_that("na.outcomes = \"omit\" is the complete-case fit", {
  wz <- wz_missing()
  cc <- wz[stats::complete.cases(wz), ]
  for (f in c("A", "B", "C")) {
    omit <- qv_fit(wz_formula, data = wz, form = f, na.outcomes = "omit")
    ref <- qv_fit(wz_formula, data = cc, form = f)
    expect_identical(coef(omit), coef(ref))
    expect_identical(logLik(omit), logLik(ref))
    expect_identical(length(omit$na.action), nrow(wz) - nrow(cc))
  }
  y <- as.matrix(wz[c("wheeze7", "wheeze8", "wheeze9", "wheeze10")])
  byx <- qv_fit(y = y, x = cbind(1, smoke = wz$smoke), na.outcomes = "omit")
  expect_identical(unname(coef(byx)), unname(coef(qv_fit(wz_formula, data = cc))))
  expect_error(qv_fit(wz_formula, data = wz, na.outcomes = "drop"),
               class = "qv_bad_argument", regexp = "'na.outcomes'")
})

test_that("na.fail names every variable that holds NA", {
  wz <- wz_missing()
  wz$smoke[3] <- NA
  err <- tryCatch(qv_fit(wz_formula, data = wz, na.action = na.fail, na.outcomes = "omit"),
                  error = identity)
  for (v in c("wheeze7", "wheeze8", "wheeze9", "wheeze10", "smoke")) {
    expect_match(conditionMessage(err), sprintf("'%s' (", v), fixed = TRUE)
  }
  # marginalising, na.fail refuses only the missing covariate
  err <- tryCatch(qv_fit(wz_formula, data = wz, na.action = na.fail), error = identity)
  expect_match(conditionMessage(err), "1 missing value (NA) in variable 'smoke' (row 3)",
               fixed = TRUE)
  expect_error(qv_fit(y = matrix(c(1, 0, NA, 1), 2), x = matrix(c(1, NA), 2)),
               regexp = "complete.cases")
})

test_that("residuals are NA in the missing cells, estfun sums to the score", {
  wz <- wz_missing()
  fit <- qv_fit(wz_formula, data = wz, form = "C")
  y <- as.matrix(wz[c("wheeze7", "wheeze8", "wheeze9", "wheeze10")])
  expect_identical(is.na(unname(residuals(fit))), is.na(unname(y)))
  expect_false(anyNA(fitted(fit)))
  s <- quorvel:::qv_obs_scores(fit)
  expect_close(colSums(s), unname(qv_score(unname(coef(fit)), y, cbind(1, wz$smoke),
                                           form = "C")),
               tol = 1e-10)
  expect_lt(max(abs(colSums(s))), 1e-8)
})

test_that("predict type \"conditional\" imputes P(y_j = 1 | observed) by brute force", {
  dat <- partial_data(150, 4L, 0.3, 31)
  for (f in c("A", "B", "C")) {
    fit <- qv_fit(y = dat$y, x = dat$x, form = f)
    p <- predict(fit, type = "conditional")
    y <- fit$y
    sc <- bf_scores(unname(coef(fit)), fit$x, f, 4L)
    ref <- matrix(NA_real_, nrow(y), 4L)
    for (i in seq_len(nrow(y))) for (j in 1:4) {
      given <- !is.na(y[i, ]) & seq_len(4L) != j
      ok <- apply(sc$z[, given, drop = FALSE], 1L, function(r) all(r == y[i, given]))
      ref[i, j] <- sum(exp(sc$s[i, ok & sc$z[, j] == 1])) / sum(exp(sc$s[i, ok]))
    }
    expect_close(unname(p), ref, tol = 1e-12, label = f)
  }
})

test_that("simulate draws complete vectors, or keeps the missingness pattern", {
  wz <- wz_missing()
  fit <- qv_fit(wz_formula, data = wz, form = "B")
  full <- simulate(fit, nsim = 2, seed = 4)
  kept <- simulate(fit, nsim = 2, seed = 4, keep_missing = TRUE)
  expect_false(anyNA(full$sim_1))
  expect_identical(is.na(kept$sim_2), is.na(fit$y))
  expect_identical(kept$sim_2[!is.na(fit$y)], full$sim_2[!is.na(fit$y)])
  expect_error(simulate(fit, keep_missing = NA), class = "qv_bad_argument",
               regexp = "'keep_missing'")
})

test_that("qv_log_lik of chains is the observed-data log-likelihood of each row", {
  dat <- partial_data(30, 3L, 0.3, 32)
  ch <- qv_sample(y = dat$y, x = dat$x, form = "B", n_iter = 20, n_burn = 20, n_chains = 1,
                  seed = 2, progress = FALSE)
  ll <- qv_log_lik(ch)
  draws <- as.matrix(ch)
  keep <- rowSums(!is.na(dat$y)) > 0
  for (s in c(1L, 20L)) {
    expect_close(ll[s, ], bf_rows(unname(draws[s, ]), dat$y[keep, ], dat$x[keep, ], "B"),
                 tol = 1e-12)
  }
})

test_that("anova and update compare fits on the same observations", {
  wz <- wz_missing()
  fit <- qv_fit(wz_formula, data = wz, form = "B")
  small <- update(fit, form = "A")
  expect_identical(small$missing_outcomes, fit$missing_outcomes)
  tab <- anova(small, fit)
  expect_close(tab$Deviance[2], 2 * (fit$loglik - small$loglik), tol = 1e-12)
  cc <- update(fit, na.outcomes = "omit")
  expect_identical(cc$missing_outcomes$cells, 0L)
  expect_error(anova(cc, fit), class = "qv_bad_argument", regexp = "different data")
})

test_that("where the observed information is indefinite Newton steps on the complete-data one", {
  # at beta = 0 these data's observed information has a negative eigenvalue
  # (-0.14): the first step uses the complete-data information, and the fit
  # still reaches the maximum (estimates below 3 in size, no separation),
  # where the observed information is positive definite again
  dat <- partial_data(200, 4L, 0.4, 15)
  e <- quorvel:::engine_data("B", list(y = dat$y, x = dat$x), dat$w)
  r0 <- quorvel:::engine_eval(e, rep(0, e$k), 2L)
  expect_lt(min(eigen(r0$information, symmetric = TRUE, only.values = TRUE)$values), 0)
  fit <- expect_silent(qv_fit(y = dat$y, x = dat$x, form = "B", weights = dat$w))
  expect_gte(fit$newton_fallbacks$count, 1L)
  expect_false(fit$newton_fallbacks$at_end)
  expect_false(any(grepl("not positive definite", format(fit))))
  expect_lt(max(abs(qv_score(unname(coef(fit)), dat$y, dat$x, form = "B", weights = dat$w))),
            1e-8)
  expect_gt(min(eigen(fit$hessian, symmetric = TRUE, only.values = TRUE)$values), 0)
  # a fit whose last steps needed it says so
  fit$newton_fallbacks$at_end <- TRUE
  expect_true(any(grepl("not positive definite at the estimate", format(fit))))
  expect_true(any(grepl("not positive definite at the estimate",
                        utils::capture.output(summary(fit)))))
})

test_that("partly observed rows give the same bits on 1 and 2 threads", {
  dat <- partial_data(3000, 5L, 0.3, 41)
  fits <- lapply(1:2, function(t) withr_options(list(quorvel.threads = t),
                                               qv_fit(y = dat$y, x = dat$x, form = "B")))
  expect_identical(coef(fits[[1]]), coef(fits[[2]]))
  expect_identical(vcov(fits[[1]]), vcov(fits[[2]]))
  expect_identical(logLik(fits[[1]]), logLik(fits[[2]]))
  # associations on a covariate: each row its own conditional
  aw <- cbind(1, z = dat$x[, 2]^2)
  fits <- lapply(1:2, function(t) withr_options(list(quorvel.threads = t),
                                               qv_fit(y = dat$y, x = dat$x, form = "B",
                                                      assoc = aw)))
  expect_identical(coef(fits[[1]]), coef(fits[[2]]))
  expect_identical(vcov(fits[[1]]), vcov(fits[[2]]))
  scores <- lapply(1:2, function(t) withr_options(list(quorvel.threads = t),
                                                 quorvel:::qv_obs_scores(fits[[1]])))
  expect_identical(scores[[1]], scores[[2]])
})

test_that("a long evaluation of partly observed rows stops at R's interrupt check", {
  # 20 outcomes, 18 of them missing in each of 512 rows: the conditionals
  # alone sum 2^18 completions a row, seconds of work; the elapsed-time
  # limit stops it after 0.3 s (a false failure would need the evaluation
  # in under 0.3 s, several times faster than this machine)
  set.seed(5)
  x <- cbind(1, rnorm(512))
  y <- matrix(rbinom(512 * 20, 1, 0.4), 512, 20)
  y[, 3:20] <- NA
  b <- rep(0.01, quorvel:::form_dim("A", 20, 2))
  expect_stopped_in_time(qv_score(b, y, x, form = "A"))
  expect_length(qv_score(c(0, 0, 0), y[1:5, 1:2], x[1:5, ]), 3L)
})

test_that("subset with missing outcomes marginalised: the fit of the rows it selects", {
  wz <- wz_missing()
  rows <- c(seq(1, 537, by = 2), 1:40)               # positions, some repeated
  fit <- qv_fit(wz_formula, data = wz, form = "B", subset = rows)
  ref <- qv_fit(wz_formula, data = wz[rows, ], form = "B")
  expect_close(coef(fit), coef(ref), tol = 1e-12)
  expect_identical(nobs(fit), nobs(ref))
  expect_identical(fit$missing_outcomes$cells, ref$missing_outcomes$cells)
  fit <- qv_fit(wz_formula, data = wz, form = "B", subset = id %% 3 == 0)
  ref <- qv_fit(wz_formula, data = wz[wz$id %% 3 == 0, ], form = "B")
  expect_close(coef(fit), coef(ref), tol = 1e-12)
  expect_identical(nobs(fit), nobs(ref))
})

test_that("deviance residuals with missing outcomes: each row's observed-data term, their squares the deviance", {
  wz <- wz_missing()
  fit <- qv_fit(wz_formula, data = wz, form = "B", weights = rep(c(1, 2), length.out = 537))
  r <- residuals(fit, type = "deviance")
  expect_true(all(is.finite(r)))
  expect_close(sum(r^2), deviance(fit), tol = 1e-10)
})

test_that("associations that depend on covariates: value, score and information by brute force", {
  # each row's interactions theta_i = gamma_0 + gamma_1 age_i (two blocks of
  # pairs) or gamma_1 age_i, summed over the completions of its missing
  # outcomes in R
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    dat <- partial_data(40, cs$m, cs$miss, 30 + cs$seed)
    set.seed(200 + r)
    age <- round(rnorm(40), 1)
    # two blocks (an intercept and age), or age's alone
    aw <- if (r %% 2L == 1L) cbind(1, age = age) else cbind(age = age)
    k <- quorvel:::form_dim(cs$form, cs$m, 2L, ncol(aw))
    beta <- rnorm(k, sd = 0.5)
    label <- sprintf("form %s, m = %d", cs$form, cs$m)
    f <- function(b) bf_loglik(b, dat$y, dat$x, cs$form, dat$w, aw)
    g <- qv_score(beta, dat$y, dat$x, form = cs$form, weights = dat$w, hessian = TRUE,
                  assoc = aw)
    expect_close(qv_loglik(beta, dat$y, dat$x, form = cs$form, weights = dat$w, assoc = aw),
                 f(beta), tol = 1e-12, label = label)
    # score: central differences, error O(h^2) ~ 1e-10 relative
    expect_close(unname(g), fd_gradient(f, beta), tol = 1e-7, label = label)
    score <- function(b) {
      unname(qv_score(b, dat$y, dat$x, form = cs$form, weights = dat$w, assoc = aw))
    }
    # information: minus the central differences of that score
    info <- attr(g, "information")
    expect_close(unname(info), fd_information(score, beta), tol = 1e-5, label = label)
    expect_identical(info, t(info))
    # a block of association values all 1 is the constant interactions
    b1 <- beta[seq_len(quorvel:::form_dim(cs$form, cs$m, 2L))]
    one <- qv_score(b1, dat$y, dat$x, form = cs$form, weights = dat$w, hessian = TRUE,
                    assoc = matrix(1, 40, 1))
    const <- qv_score(b1, dat$y, dat$x, form = cs$form, weights = dat$w, hessian = TRUE)
    expect_close(unname(one), unname(const), tol = 1e-12, label = label)
    expect_close(unname(attr(one, "information")), unname(attr(const, "information")),
                 tol = 1e-12, label = label)
  }
})

test_that("fits with missing outcomes and associations on a covariate, and their methods", {
  dat <- partial_data(150, 3L, 0.25, 41)
  set.seed(41)
  age <- round(rnorm(150), 1)
  d <- data.frame(dat$y, x = dat$x[, 2], age = age, w = dat$w)
  names(d)[1:3] <- c("y1", "y2", "y3")
  fit <- qv_fit(cbind(y1, y2, y3) ~ x, data = d, form = "C", weights = w, assoc = ~ age)
  aw <- cbind(1, age)
  b <- unname(coef(fit))
  f <- function(b) bf_loglik(b, dat$y, dat$x, "C", dat$w, aw)
  # the maximum of the brute-force likelihood: no ascent direction left
  expect_lt(max(abs(fd_gradient(f, b))), 1e-5)
  expect_close(as.numeric(logLik(fit)), f(b), tol = 1e-12)
  # the matrix interface fits the same
  mfit <- qv_fit(y = dat$y, x = dat$x, form = "C", weights = dat$w, assoc = aw)
  expect_close(unname(coef(mfit)), b, tol = 1e-8)
  # per-observation scores sum to the score; deviance residuals square to
  # the deviance, each row its own observed-data term
  expect_close(colSums(quorvel:::qv_obs_scores(fit)),
               unname(qv_score(b, dat$y, dat$x, form = "C", weights = dat$w, assoc = aw)),
               tol = 1e-10)
  rd <- residuals(fit, type = "deviance")
  expect_close(sum(rd^2), deviance(fit), tol = 1e-10)
  kept <- rowSums(!is.na(dat$y)) > 0L  # na.action drops the rows without an outcome
  expect_close(rd^2, (-2 * dat$w * bf_rows(b, dat$y, dat$x, "C", aw))[kept], tol = 1e-10)
  # the imputation: P(y_j = 1 | what was observed) from the brute-force
  # pattern probabilities of each partly observed row
  pc <- predict(fit, type = "conditional")
  sc <- bf_scores(b, dat$x, "C", 3L, aw)
  for (i in which(rowSums(is.na(dat$y)) == 1L)[1:5]) {
    j <- which(is.na(dat$y[i, ]))
    obs <- !is.na(dat$y[i, ])
    ok <- apply(sc$z[, obs, drop = FALSE], 1L, function(z) all(z == dat$y[i, obs]))
    p <- exp(sc$s[i, ok] - max(sc$s[i, ok]))
    expect_close(pc[i, j], sum(p * sc$z[ok, j]) / sum(p), tol = 1e-12, label = paste("row", i))
  }
})
