# Associations that depend on covariates, theta_jk(x) = gamma_jk0 + gamma_jk' w,
# against independent computations: a brute-force log-likelihood over the
# 2^m patterns written here (its central differences for the score and
# second differences for the information), VGAM's loglinb2 and loglinb3,
# and the Poisson log-linear glm of the expanded table.

# The log-likelihood by brute force: every row's 2^m pattern scores from
# the parameter layout of ?qv_loglik (the linear predictors' coefficients,
# then one block of m(m-1)/2 interactions per column of w).
brute_loglik <- function(beta, y, x, w, form, weights = rep(1, nrow(y))) {
  m <- ncol(y)
  n <- nrow(y)
  p <- ncol(x)
  eta <- switch(form,
    A = matrix(x %*% beta[seq_len(p)], n, m),
    B = x %*% matrix(beta[seq_len(m * p)], p, m),
    C = matrix(beta[seq_len(m)], n, m, byrow = TRUE) +
      drop(x[, -1L, drop = FALSE] %*% beta[m + seq_len(p - 1L)]))
  base <- switch(form, A = p, B = m * p, C = m + p - 1L)
  z <- as.matrix(expand.grid(rep(list(0:1), m)))
  pairs <- if (m > 1L) utils::combn(m, 2L) else matrix(integer(0), 2L, 0L)
  zz <- z[, pairs[1L, ], drop = FALSE] * z[, pairs[2L, ], drop = FALSE]
  yy <- y[, pairs[1L, ], drop = FALSE] * y[, pairs[2L, ], drop = FALSE]
  nint <- ncol(pairs)
  gamma <- matrix(beta[base + seq_len(nint * ncol(w))], nint, ncol(w))
  theta <- w %*% t(gamma)  # n x nint
  scores <- eta %*% t(z) + theta %*% t(zz)
  top <- apply(scores, 1L, max)
  log_s <- top + log(rowSums(exp(scores - top)))
  sum(weights * (rowSums(eta * y) + rowSums(theta * yy) - log_s))
}

# The n x 2^m pattern probabilities by brute force, columns in the order of
# qv_patterns() (outcome 1 the most significant digit).
brute_probs <- function(beta, x, w, form, m) {
  z <- qv_patterns(m)
  n <- nrow(x)
  vapply(seq_len(nrow(z)), function(r) {
    zr <- matrix(z[r, ], n, m, byrow = TRUE)
    vapply(seq_len(n), function(i)
      exp(brute_loglik(beta, zr[i, , drop = FALSE], x[i, , drop = FALSE],
                       w[i, , drop = FALSE], form)), double(1))
  }, double(n))
}

# A data frame of n rows: numeric x1 and age, a factor g of three levels,
# and m outcomes drawn independently.
assoc_data <- function(m, n, seed) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), age = runif(n, -1, 1),
                  g = factor(sample(c("a", "b", "c"), n, replace = TRUE)))
  for (j in seq_len(m)) d[[paste0("y", j)]] <- rbinom(n, 1, 0.45)
  d
}

test_that("score and information are the differences of a brute-force likelihood", {
  cases <- expand.grid(form = c("A", "B", "C"), m = 1:6,
                       assoc = c("~ age", "~ g", "~ g * age"), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    f <- cases$form[i]
    m <- cases$m[i]
    d <- assoc_data(m, 30, 200 + i)
    y <- as.matrix(d[paste0("y", seq_len(m))])
    x <- cbind(1, d$x1)
    assoc <- stats::as.formula(cases$assoc[i], env = environment())
    w <- stats::model.matrix(assoc, d)
    wt <- rep(c(1, 2, 0, 3), length.out = 30)
    k <- switch(f, A = 2L, B = 2L * m, C = m + 1L) + ncol(w) * m * (m - 1L) / 2
    set.seed(i)
    b <- rnorm(k, sd = 0.4)
    label <- paste(f, m, cases$assoc[i])
    bf <- function(beta) brute_loglik(beta, y, x, w, f, wt)
    g <- qv_score(b, y, x, form = f, weights = wt, hessian = TRUE, assoc = w)
    expect_length(g, k)
    # central differences of a sum of ~100 terms: error ~1e-16 * 100 / 1e-6
    num <- vapply(seq_len(k), function(j) {
      h <- 1e-6 * (seq_len(k) == j)
      (bf(b + h) - bf(b - h)) / 2e-6
    }, double(1))
    expect_close(unname(g), num, tol = 1e-6, label = label)
    # u' I v by second differences along random directions (error ~1e-16 *
    # 100 / h^2 with h = 1e-4)
    info <- attr(g, "information")
    h <- 1e-4
    for (r in 1:3) {
      u <- rnorm(k)
      v <- rnorm(k)
      sd2 <- (bf(b + h * u + h * v) - bf(b + h * u - h * v) - bf(b - h * u + h * v) +
                bf(b - h * u - h * v)) / (4 * h^2)
      expect_close(drop(u %*% info %*% v), -sd2, tol = 1e-5, label = label)
    }
    expect_close(qv_loglik(b, y, x, form = f, assoc = w), brute_loglik(b, y, x, w, f),
                 tol = 1e-12, label = label)
  }
})

test_that("rows whose theta is too large for products take the direct route, equally", {
  # theta_12 up to 900 in size: beyond the products' bound of 512, and
  # against eta so that the pattern weights of the product form underflow
  d <- assoc_data(3, 20, 5)
  y <- as.matrix(d[c("y1", "y2", "y3")])
  x <- cbind(1, d$x1)
  w <- cbind(1, d$age)
  # form C: intercepts, slope, then gamma_0 and gamma_age of the pairs
  # (1,2), (1,3), (2,3): theta_12 = 600 + 300 age
  b <- c(-300, 0, 0, 0.5, 600, 1, 2, 300, 0, 0)
  bf <- function(beta) brute_loglik(beta, y, x, w, "C")
  g <- qv_score(b, y, x, form = "C", assoc = w)
  expect_close(qv_loglik(b, y, x, form = "C", assoc = w), bf(b), tol = 1e-12)
  num <- vapply(seq_along(b), function(j) {
    h <- 1e-5 * (seq_along(b) == j)
    (bf(b + h) - bf(b - h)) / 2e-5
  }, double(1))
  expect_close(unname(g), num, tol = 1e-5)
})

test_that("assoc = ~ 1 is the constant-association fit, bit for bit", {
  d <- three_outcomes()
  f <- cbind(y1, y2, y3) ~ x1 + f
  for (form in c("A", "B", "C")) {
    base <- qv_fit(f, data = d, form = form)
    one <- qv_fit(f, data = d, form = form, assoc = ~ 1)
    expect_identical(one$coefficients, base$coefficients, label = form)
    expect_identical(one$vcov, base$vcov, label = form)
    expect_identical(one$loglik, base$loglik, label = form)
    expect_null(one$assoc)
    # a column of ones as association design takes the per-row route: the
    # same model, the same optimum
    y <- as.matrix(d[c("y1", "y2", "y3")])
    ones <- qv_fit(y = y, x = model.matrix(base), form = form,
                   assoc = matrix(1, nrow(d), 1L))
    expect_identical(names(ones$coefficients), names(base$coefficients))
    expect_close(ones$coefficients, base$coefficients, tol = 1e-8, label = form)
    expect_close(ones$loglik, base$loglik, tol = 1e-12, label = form)
  }
})

test_that("association parameters are named by pair and term, factors expanded", {
  d <- three_outcomes()
  fit <- qv_fit(cbind(y1, y2, y3) ~ x1, data = d, form = "B", assoc = ~ f + x1)
  pairs <- c("y1:y2", "y1:y3", "y2:y3")
  expect_identical(tail(names(coef(fit)), 12L),
                   c(pairs, paste0(pairs, ":fb"), paste0(pairs, ":fc"), paste0(pairs, ":x1")))
  fit2 <- qv_fit(cbind(y1, y2) ~ x1, data = d, form = "A", assoc = ~ poly(x1, 2))
  expect_identical(tail(names(coef(fit2)), 3L),
                   c("y1:y2", "y1:y2:poly(x1, 2)1", "y1:y2:poly(x1, 2)2"))
})

test_that("missing values of the association's variables drop rows as the formula's do", {
  d <- three_outcomes()
  d$age <- rnorm(nrow(d))
  d$age[c(3, 50)] <- NA
  fit <- qv_fit(cbind(y1, y2, y3) ~ x1, data = d, assoc = ~ age, na.action = na.omit)
  ref <- qv_fit(cbind(y1, y2, y3) ~ x1, data = d[-c(3, 50), ], assoc = ~ age)
  expect_identical(fit$coefficients, ref$coefficients)
  expect_identical(as.integer(fit$na.action), c(3L, 50L))
  expect_error(qv_fit(cbind(y1, y2, y3) ~ x1, data = d, assoc = ~ age, na.action = na.fail),
               "age")
})

test_that("missing outcomes with associations that depend on covariates are marginalised", {
  d <- three_outcomes()
  d$age <- rnorm(nrow(d))
  d$y2[c(4, 9)] <- NA
  f <- cbind(y1, y2, y3) ~ x1
  y <- as.matrix(d[c("y1", "y2", "y3")])
  x <- cbind(1, x1 = d$x1)
  aw <- cbind(1, d$age)
  fit <- qv_fit(f, data = d, assoc = ~ age)
  expect_equal(fit$missing_outcomes$cells, 2L)
  expect_close(unname(coef(qv_fit(y = y, x = x, assoc = aw))), unname(coef(fit)), tol = 1e-8)
  # the value is the sum over the missing cells' completions
  b <- unname(coef(fit))
  expect_close(qv_loglik(b, y, x, assoc = aw), bf_loglik(b, y, x, "A", aw = aw), tol = 1e-12)
  expect_lt(max(abs(qv_score(b, y, x, assoc = aw))), 1e-6)
  ch <- qv_sample(f, data = d, assoc = ~ age, n_iter = 20, n_burn = 20, n_chains = 1,
                  progress = FALSE)
  ll <- qv_log_lik(ch)
  draw <- unname(as.matrix(ch)[7, ])
  expect_close(ll[7, ], bf_rows(draw, y, x, "A", aw), tol = 1e-12)
  expect_error(qv_fit(f, data = d, method = "pseudo", assoc = ~ age),
               class = "qv_bad_argument", regexp = "'assoc'.*pseudo")
  # constant associations still take the missing outcomes, and complete
  # cases take the covariate-dependent ones
  expect_identical(coef(qv_fit(f, data = d, assoc = ~ 1)), coef(qv_fit(f, data = d)))
  omit <- qv_fit(f, data = d, assoc = ~ age, na.outcomes = "omit")
  ref <- qv_fit(f, data = d[-c(4, 9), ], assoc = ~ age)
  expect_identical(coef(omit), coef(ref))
  omit_m <- qv_fit(y = y, x = x, assoc = cbind(1, age = d$age), na.outcomes = "omit")
  ref_m <- qv_fit(y = y[-c(4, 9), ], x = x[-c(4, 9), ], assoc = cbind(1, age = d$age[-c(4, 9)]))
  expect_identical(unname(coef(omit_m)), unname(coef(ref_m)))
})

test_that("bad association formulas are refused, naming the argument", {
  d <- three_outcomes()
  f <- cbind(y1, y2) ~ x1
  cases <- list(list(assoc = "age", msg = "assoc.*one-sided formula"),
                list(assoc = y1 ~ x1, msg = "assoc.*one-sided"),
                list(assoc = ~ 0, msg = "assoc.*neither an intercept"),
                list(assoc = ~ x1 + I(2 * x1), msg = "assoc.*linear combination"),
                list(assoc = ~ nosuch, msg = "nosuch"))
  for (cs in cases) expect_error(qv_fit(f, data = d, assoc = cs$assoc), cs$msg)
  y <- as.matrix(d[c("y1", "y2")])
  by_matrix <- qv_fit(y = y, x = cbind(1, d$x1), assoc = cbind(1, d$x1))
  expect_error(predict(by_matrix, cbind(1, 0.5)), "newdata")
})

# coalminers (VGAM): breathlessness and wheeze by age group, tabulated as
# counts of the four patterns; one row per (age group, pattern) with the
# count as frequency weight.
vgam_data <- function(name) {
  e <- new.env()
  utils::data(list = name, package = "VGAM", envir = e)
  get(name, envir = e)
}

coalminers_long <- function() {
  cm <- vgam_data("coalminers")
  long <- data.frame(age = rep(cm$age, each = 4L), y1 = rep(c(1, 1, 0, 0), nrow(cm)),
                     y2 = rep(c(1, 0, 1, 0), nrow(cm)),
                     n = as.vector(t(as.matrix(cm[c("BW", "BnW", "nBW", "nBnW")]))))
  long$agec <- (long$age - 42) / 5
  long
}

test_that("coalminers and hunua: VGAM's loglinb2 and loglinb3 with zero = NULL", {
  skip_if_not_installed("VGAM")
  tight <- VGAM::vglm.control(epsilon = 1e-13, maxit = 100)
  long <- coalminers_long()
  fit <- qv_fit(cbind(y1, y2) ~ agec, data = long, form = "B", weights = n, assoc = ~ agec)
  ref <- VGAM::vglm(cbind(y1, y2) ~ agec, VGAM::loglinb2(zero = NULL),
                    data = long[long$n > 0, ], weights = n, control = tight)
  # VGAM: u1, u2, u12 intercepts, then their agec slopes
  expect_close(logLik(fit)[1], VGAM::logLik(ref), tol = 1e-6 / 12863)
  expect_close(unname(coef(fit)), unname(VGAM::coef(ref))[c(1, 4, 2, 5, 3, 6)], tol = 1e-5)

  hunua <- vgam_data("hunua")
  fit3 <- qv_fit(cbind(cyadea, beitaw, kniexc) ~ altitude, data = hunua, form = "B",
                 assoc = ~ altitude)
  ref3 <- VGAM::vglm(cbind(cyadea, beitaw, kniexc) ~ altitude, VGAM::loglinb3(zero = NULL),
                     data = hunua, control = tight)
  expect_close(logLik(fit3)[1], VGAM::logLik(ref3), tol = 1e-6 / 739)
  expect_close(unname(coef(fit3)), unname(VGAM::coef(ref3))[c(1, 7, 2, 8, 3, 9, 4:6, 10:12)],
               tol = 1e-5)
})

test_that("standard errors are those of the Poisson log-linear model of the table", {
  skip_if_not_installed("VGAM")
  # The multinomial of each covariate row is the Poisson log-linear model
  # with a free total per row (a factor of the rows): the same estimates and
  # the same standard errors for the other parameters.
  long <- coalminers_long()
  fit <- qv_fit(cbind(y1, y2) ~ agec, data = long, form = "B", weights = n, assoc = ~ agec)
  pois <- stats::glm(n ~ factor(age) + y1 + y1:agec + y2 + y2:agec + y1:y2 + y1:y2:agec,
                     family = stats::poisson, data = long,
                     control = stats::glm.control(epsilon = 1e-14, maxit = 100))
  cf <- c("y1", "y1:agec", "y2", "agec:y2", "y1:y2", "y1:agec:y2")
  sp <- summary(pois)$coefficients
  expect_close(unname(coef(fit)), unname(sp[cf, 1]), tol = 1e-7)
  expect_close(unname(sqrt(diag(vcov(fit)))), unname(sp[cf, 2]), tol = 1e-6)

  hunua <- vgam_data("hunua")
  z <- as.matrix(expand.grid(z1 = 0:1, z2 = 0:1, z3 = 0:1))
  tab <- merge(data.frame(altitude = sort(unique(hunua$altitude))), as.data.frame(z))
  key <- function(alt, a, b, c) paste(alt, a, b, c)
  counts <- table(key(hunua$altitude, hunua$cyadea, hunua$beitaw, hunua$kniexc))
  tab$n <- as.vector(counts[key(tab$altitude, tab$z1, tab$z2, tab$z3)])
  tab$n[is.na(tab$n)] <- 0
  pois3 <- stats::glm(n ~ factor(altitude) + (z1 + z2 + z3 + z1:z2 + z1:z3 + z2:z3):altitude +
                        z1 + z2 + z3 + z1:z2 + z1:z3 + z2:z3,
                      family = stats::poisson, data = tab,
                      control = stats::glm.control(epsilon = 1e-14, maxit = 100))
  fit3 <- qv_fit(cbind(cyadea, beitaw, kniexc) ~ altitude, data = hunua, form = "B",
                 assoc = ~ altitude)
  cf3 <- c("z1", "z1:altitude", "z2", "z2:altitude", "z3", "z3:altitude", "z1:z2", "z1:z3",
           "z2:z3", "z1:z2:altitude", "z1:z3:altitude", "z2:z3:altitude")
  sp3 <- summary(pois3)$coefficients
  sp3 <- sp3[match(cf3, sub("altitude:(z.)$", "\\1:altitude", rownames(sp3))), ]
  expect_close(unname(coef(fit3)), unname(sp3[, 1]), tol = 1e-6)
  expect_close(unname(sqrt(diag(vcov(fit3)))), unname(sp3[, 2]), tol = 1e-6)
})

test_that("the likelihood-ratio test of an odds ratio that changes with age, by anova", {
  skip_if_not_installed("VGAM")
  long <- coalminers_long()
  f0 <- qv_fit(cbind(y1, y2) ~ agec, data = long, form = "B", weights = n)
  f1 <- update(f0, assoc = ~ . + agec)
  expect_identical(f1$assoc$wnames, c("(Intercept)", "agec"))
  tab <- anova(f0, f1)
  expect_identical(tab$Df[2], 1L)
  # twice the gain in log-likelihood, by the brute-force likelihood at the
  # two optima
  y <- as.matrix(long[c("y1", "y2")])
  x <- cbind(1, long$agec)
  lr <- 2 * (brute_loglik(coef(f1), y, x, x, "B", long$n) -
               brute_loglik(coef(f0), y, x, x[, 1L, drop = FALSE], "B", long$n))
  expect_close(tab$Deviance[2], lr, tol = 1e-8)
  expect_gt(tab$Deviance[2], 37)
  expect_lt(tab[["Pr(>Chi)"]][2], 1e-8)
  expect_match(attr(tab, "heading")[2], "assoc ~agec")
  # the other order of nesting is the same test; a fit with a second
  # association term nests the first
  f2 <- update(f1, assoc = ~ . + I(agec^2))
  expect_identical(anova(f0, f1, f2)$Df[3], 1L)
  expect_identical(update(f1, assoc = ~ 1)$coefficients, f0$coefficients)
})

test_that("estfun's columns sum to the score; tidy names the association terms", {
  d <- three_outcomes()
  fit <- qv_fit(cbind(y1, y2, y3) ~ x1, data = d, form = "C", assoc = ~ f)
  b <- coef(fit) + 0.1
  y <- as.matrix(d[c("y1", "y2", "y3")])
  w <- model.matrix(~ f, d)
  scores <- quorvel:::qv_obs_scores(beta = b, y = y, x = model.matrix(fit), form = "C",
                                    assoc = list(w = w))
  expect_close(unname(colSums(scores)),
               unname(qv_score(b, y, model.matrix(fit), form = "C", assoc = w)), tol = 1e-10)
  skip_if_not_installed("sandwich")
  expect_close(unname(colSums(sandwich::estfun(fit))), rep(0, length(b)), tol = 1e-6)
  skip_if_not_installed("generics")
  td <- generics::tidy(fit)
  expect_identical(td$term, names(coef(fit)))
  expect_true(all(c("y1:y2:fb", "y2:y3:fc") %in% td$term))
})

test_that("simulated outcomes refit to gamma at m = 6", {
  # Outcomes drawn by inversion from the brute-force pattern probabilities
  # at known parameters, n = 3000; the estimated association parameters'
  # Wald statistic against the truth is chi-squared with 30 df
  # asymptotically, and the test fails above its 0.999 quantile: a
  # false-failure rate of about 1e-3 (fixed seed).
  m <- 6
  n <- 3000
  set.seed(2026)
  age <- runif(n, -1, 1)
  x <- cbind(1, rnorm(n))
  w <- cbind(1, age)
  nint <- m * (m - 1) / 2
  beta <- c(rnorm(m, -0.3, 0.3), 0.4, rnorm(nint, 0, 0.4), rnorm(nint, 0, 0.5))  # form C
  z <- as.matrix(expand.grid(rep(list(0:1), m)))
  pairs <- utils::combn(m, 2L)
  zz <- z[, pairs[1L, ]] * z[, pairs[2L, ]]
  eta <- matrix(beta[1:m], n, m, byrow = TRUE) + x[, 2] * beta[m + 1]
  theta <- w %*% t(matrix(beta[m + 1 + seq_len(2 * nint)], nint, 2))
  s <- eta %*% t(z) + theta %*% t(zz)
  prob <- exp(s - apply(s, 1L, max))
  cum <- t(apply(prob / rowSums(prob), 1L, cumsum))
  pick <- rowSums(stats::runif(n) > cum) + 1L
  y <- z[pmin(pick, nrow(z)), ]
  fit <- qv_fit(y = y, x = x, form = "C", assoc = w)
  g <- m + 1 + seq_len(2 * nint)
  dev <- fit$coefficients[g] - beta[g]
  stat <- drop(dev %*% solve(fit$vcov[g, g], dev))
  expect_lt(stat, stats::qchisq(0.999, 2 * nint))
})

test_that("the no-U-turn sampler's posterior covers gamma: the normal approximation at the MLE", {
  skip_if_not_installed("VGAM")
  # 18,282 miners: the posterior under the N(0, 100 I) prior is within a
  # few 1e-3 standard errors of N(MLE, vcov).  With 4 x 1000 draws the
  # posterior mean's Monte Carlo error is about 0.03 standard errors, so
  # the bound of 0.3 is 10 Monte Carlo errors (false-failure rate below
  # 1e-20, fixed seed); the standard deviations within 15% (their Monte
  # Carlo error about 3%).
  long <- coalminers_long()
  fit <- qv_fit(cbind(y1, y2) ~ agec, data = long, form = "B", weights = n, assoc = ~ agec)
  chains <- qv_sample(cbind(y1, y2) ~ agec, data = long, form = "B", weights = n,
                      assoc = ~ agec, n_iter = 1000, n_burn = 500, seed = 22, progress = FALSE)
  draws <- as.matrix(chains)
  expect_identical(colnames(draws), names(coef(fit)))
  se <- sqrt(diag(vcov(fit)))
  expect_lt(max(abs(colMeans(draws) - coef(fit)) / se), 0.3)
  expect_lt(max(abs(apply(draws, 2L, stats::sd) / se - 1)), 0.15)
  expect_error(qv_sample(cbind(y1, y2) ~ agec, data = long, weights = n, assoc = ~ agec,
                         sampler = "rwmh", progress = FALSE), "assoc")
  # the chains' predictions at the draws: their mean over draws of the
  # engine's marginals equals the mean of the brute-force marginals
  nd <- long[c(1, 30), ]
  pm <- predict(chains, nd)$fit
  x <- cbind(1, nd$agec)
  z <- qv_patterns(2)
  ref <- Reduce(`+`, lapply(seq_len(nrow(draws)), function(s)
    brute_probs(draws[s, ], x, x, "B", 2) %*% z)) / nrow(draws)
  expect_close(unname(pm), ref, tol = 1e-10)
})

test_that("predictions, fitted values and simulations follow the brute-force probabilities", {
  d <- assoc_data(3, 40, 77)
  fit <- qv_fit(cbind(y1, y2, y3) ~ x1, data = d, form = "C", assoc = ~ g + poly(age, 2))
  x <- model.matrix(fit)
  w <- fit$assoc$w
  probs <- brute_probs(coef(fit), x, w, "C", 3)
  z <- qv_patterns(3)
  expect_close(unname(predict(fit, type = "pattern")), probs, tol = 1e-12)
  expect_close(unname(fitted(fit)), probs %*% z, tol = 1e-12)
  expect_close(unname(residuals(fit)), as.matrix(d[c("y1", "y2", "y3")]) - probs %*% z,
               tol = 1e-12)
  # new data through the association formula's terms: poly() keeps the fit's
  # coefficients, a factor its levels
  nd <- d[c(5, 9, 30), ]
  expect_close(unname(predict(fit, nd, type = "pattern")), probs[c(5, 9, 30), ], tol = 1e-12)
  # standard errors of the marginals: the delta method with the gradient by
  # central differences of the brute-force marginals in beta
  b <- coef(fit)
  grad <- vapply(seq_along(b), function(k) {
    h <- 1e-6 * (seq_along(b) == k)
    (brute_probs(b + h, x[1:4, ], w[1:4, ], "C", 3) %*% z -
       brute_probs(b - h, x[1:4, ], w[1:4, ], "C", 3) %*% z) / 2e-6
  }, matrix(0, 4, 3))
  quad <- function(i, j) drop(grad[i, j, ] %*% vcov(fit) %*% grad[i, j, ])
  se_ref <- sqrt(outer(1:4, 1:3, Vectorize(quad)))
  expect_close(unname(predict(fit, d[1:4, ], se.fit = TRUE)$se.fit), se_ref, tol = 1e-7)
  # conditional: P(y_j = 1 | the other outcomes), from the pattern probabilities
  y <- as.matrix(d[c("y1", "y2", "y3")])
  cond <- predict(fit, type = "conditional")
  for (j in 1:3) {
    key <- function(zz) drop(zz %*% 2^(2:0))
    one <- y
    one[, j] <- 1
    zero <- y
    zero[, j] <- 0
    p1 <- probs[cbind(seq_len(nrow(y)), key(one) + 1)]
    p0 <- probs[cbind(seq_len(nrow(y)), key(zero) + 1)]
    expect_close(unname(cond[, j]), p1 / (p0 + p1), tol = 1e-12, label = j)
  }
  # simulate(): each distinct row's pattern counts over 3000 draws against
  # the brute-force probabilities, a chi-squared test on 7 df per row for 3
  # rows; the bound is the 1 - 1e-4 quantile: false-failure rate about 3e-4
  # (fixed seed)
  sims <- simulate(fit, nsim = 3000, seed = 4)
  for (i in c(1, 17, 33)) {
    drawn <- vapply(sims, function(s) sum(s[i, ] * 2^(2:0)), double(1))
    counts <- tabulate(drawn + 1, 8)
    expect_lt(sum((counts - 3000 * probs[i, ])^2 / (3000 * probs[i, ])),
              stats::qchisq(1 - 1e-4, 7), label = i)
  }
})

test_that("the chains' pointwise log-likelihood is the brute-force one at each draw", {
  d <- assoc_data(3, 30, 5)
  chains <- qv_sample(cbind(y1, y2, y3) ~ x1, data = d, form = "B", assoc = ~ age,
                      n_iter = 20, n_burn = 20, n_chains = 1, seed = 3, progress = FALSE)
  ll <- qv_log_lik(chains)
  draws <- as.matrix(chains)
  y <- as.matrix(d[c("y1", "y2", "y3")])
  x <- cbind(1, d$x1)
  w <- cbind(1, d$age)
  for (s in c(1, 20)) {
    ref <- vapply(seq_len(nrow(y)), function(i)
      brute_loglik(draws[s, ], y[i, , drop = FALSE], x[i, , drop = FALSE],
                   w[i, , drop = FALSE], "B"), double(1))
    expect_close(unname(ll[s, ]), ref, tol = 1e-12, label = s)
  }
})

test_that("subset with associations that depend on covariates: the fit of the rows it selects", {
  set.seed(31)
  d <- data.frame(x = rnorm(300), z = runif(300))
  d$y1 <- rbinom(300, 1, plogis(0.3 * d$x))
  d$y2 <- rbinom(300, 1, plogis(-0.2 + d$z))
  d$y3 <- rbinom(300, 1, 0.4)
  d$z[7] <- NA
  f <- cbind(y1, y2, y3) ~ x
  fit <- qv_fit(f, data = d, form = "B", assoc = ~ z, subset = x > -0.5, na.action = na.omit)
  kept <- d[d$x > -0.5 & !is.na(d$z), ]
  ref <- qv_fit(f, data = kept, form = "B", assoc = ~ z)
  expect_close(coef(fit), coef(ref), tol = 1e-12)
  expect_close(fit$assoc$w, ref$assoc$w, tol = 0)
  rows <- c(2:150, 100:120)
  fit <- qv_fit(f, data = d, form = "B", assoc = ~ z, subset = rows, na.action = na.omit)
  ref <- qv_fit(f, data = d[rows[rows != 7], ], form = "B", assoc = ~ z)
  expect_close(coef(fit), coef(ref), tol = 1e-12)
  # matrices: the association matrix's rows go with the outcomes'
  dm <- d[-7, ]
  y <- as.matrix(dm[c("y1", "y2", "y3")])
  x <- cbind(1, x = dm$x)
  fit <- qv_fit(y = y, x = x, form = "B", assoc = cbind(1, z = dm$z), subset = 1:120)
  ref <- qv_fit(y = y[1:120, ], x = x[1:120, ], form = "B", assoc = cbind(1, z = dm$z[1:120]))
  expect_close(coef(fit), coef(ref), tol = 1e-12)
})

test_that("deviance residuals of a fit with associations on a covariate: their squares sum to the deviance", {
  set.seed(32)
  d <- data.frame(x = rnorm(200), z = runif(200))
  d$y1 <- rbinom(200, 1, plogis(0.3 * d$x))
  d$y2 <- rbinom(200, 1, plogis(-0.2 + d$z))
  d$y3 <- rbinom(200, 1, 0.4)
  fit <- qv_fit(cbind(y1, y2, y3) ~ x, data = d, form = "B", assoc = ~ z)
  r <- residuals(fit, type = "deviance")
  expect_close(sum(r^2), deviance(fit), tol = 1e-10)
})
