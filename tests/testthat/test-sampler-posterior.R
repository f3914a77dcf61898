# The samplers draw from the posterior they are meant to: long chains of
# mha_, mhb_ and mhc_ on small models against posterior means and standard
# deviations by numerical integration of a log posterior written here from
# the model's definition (not the library's), and, for one outcome, mha_
# against MCMCpack's MCMClogit under the same prior.  Agreement is asked
# within 4 Monte Carlo standard errors, estimated by batch means.

posterior_call <- function(form, y, x, beta, pmean, pcov, propcov, niter, nburn,
                           nthin = 1L, seeds = c(4242L, 5353L, 6464L)) {
  m <- ncol(y)
  k <- length(pmean)
  npar <- length(beta)
  nsave <- niter %/% nthin
  out <- .Fortran(paste0("mh", tolower(form)),
                  niter = as.integer(niter), nburn = as.integer(nburn),
                  nthin = as.integer(nthin), nsave = as.integer(nsave),
                  seed1 = as.integer(seeds[1]), seed2 = as.integer(seeds[2]),
                  seed3 = as.integer(seeds[3]), propcov = as.double(propcov),
                  ncov = as.integer(ncol(x)), nint = as.integer(m * (m - 1) / 2),
                  npar = as.integer(npar), nvar = as.integer(m), nobs = as.integer(nrow(y)),
                  y = as.integer(y), x = as.double(x), patterns = integer(2^m * m),
                  beta = as.double(beta), prop = double(npar), pmean = as.double(pmean),
                  pcov = as.double(pcov), samples = double(nsave * npar), accrate = double(1),
                  ufac = double(npar * (npar + 1) / 2), acopy = double(k * k),
                  ainv = double(k * k), zwork = double(npar), vv = double(k), diff = double(k),
                  indx = integer(k), PACKAGE = "quorvel")
  list(draws = matrix(out$samples, nsave), accrate = out$accrate)
}

# The log posterior of two outcomes and one covariate column x, at each row
# of the parameter matrix b (one parameter vector a row), from the model's
# definition: P(y) = exp(eta1 y1 + eta2 y2 + theta y1 y2) / S with S the sum
# over the four patterns, and a N(0, prior_var I) prior.
#   A: eta1 = eta2 = b1 x;   B: eta_j = b_j x;   C: eta_j = b_j (x unused).
log_posterior_r <- function(b, form, y, x, prior_var) {
  b <- matrix(b, ncol = if (form == "A") 2 else 3)
  theta <- b[, ncol(b)]
  lp <- rowSums(-0.5 * (log(2 * pi * prior_var) + b^2 / prior_var))
  for (i in seq_len(nrow(y))) {
    eta1 <- switch(form, A = b[, 1] * x[i], B = b[, 1] * x[i], C = b[, 1])
    eta2 <- switch(form, A = b[, 1] * x[i], B = b[, 2] * x[i], C = b[, 2])
    score <- eta1 * y[i, 1] + eta2 * y[i, 2] + theta * y[i, 1] * y[i, 2]
    lp <- lp + score - log(1 + exp(eta1) + exp(eta2) + exp(eta1 + eta2 + theta))
  }
  lp
}

# Posterior mean and variance by the trapezoidal rule on a grid of `points`
# per axis over mode +- 7 Laplace standard deviations; also that covariance.
grid_moments <- function(form, y, x, prior_var, points) {
  k <- if (form == "A") 2 else 3
  f <- function(b) -log_posterior_r(b, form, y, x, prior_var)
  fit <- optim(rep(0, k), f, method = "BFGS")
  laplace <- solve(optimHess(fit$par, f))
  half <- 7 * sqrt(diag(laplace))
  axes <- lapply(seq_len(k), function(j) seq(fit$par[j] - half[j], fit$par[j] + half[j],
                                               length.out = points))
  grid <- as.matrix(expand.grid(axes))
  lp <- log_posterior_r(grid, form, y, x, prior_var)
  w <- exp(lp - max(lp))
  w <- w / sum(w)
  mean <- colSums(grid * w)
  var <- colSums(sweep(grid, 2, mean)^2 * w)
  list(mean = mean, var = var, laplace = laplace, mode = fit$par)
}

# Batch-means Monte Carlo standard error of the mean of each column of v.
batch_se <- function(v, batches = 50) {
  v <- as.matrix(v)
  size <- nrow(v) %/% batches
  means <- apply(v[seq_len(size * batches), , drop = FALSE], 2,
                 function(col) colMeans(matrix(col, size)))
  apply(means, 2, sd) / sqrt(batches)
}

two_outcome_data <- function(form, n = 60, seed = 3) {
  set.seed(seed)
  x <- if (form == "B") rnorm(n, 0.3) else rep(1, n)
  y1 <- rbinom(n, 1, plogis(0.4 * x))
  y2 <- rbinom(n, 1, plogis(-0.2 + 0.8 * y1))
  list(y = cbind(y1, y2), x = matrix(x))
}

test_that("long chains of the three forms have the posterior's means and sds", {
  prior_var <- 4
  for (form in c("A", "B", "C")) {
    d <- two_outcome_data(form)
    ref <- grid_moments(form, d$y, d$x, prior_var, points = if (form == "A") 201 else 61)
    k <- length(ref$mean)
    chain <- posterior_call(form, d$y, d$x, beta = ref$mode, pmean = rep(0, k),
                            pcov = diag(prior_var, k), propcov = 2.4^2 / k * ref$laplace,
                            niter = 200000, nburn = 2000)
    draws <- chain$draws
    centred <- sweep(draws, 2, colMeans(draws))^2
    se_mean <- batch_se(draws)
    se_var <- batch_se(centred)
    info <- sprintf("model %s, acceptance %.3f", form, chain$accrate)
    expect_true(all(abs(colMeans(draws) - ref$mean) < 4 * se_mean), info = info)
    expect_true(all(abs(colMeans(centred) - ref$var) < 4 * se_var), info = info)
    # The check has power: 4 standard errors are a small part of a posterior sd.
    expect_true(all(4 * se_mean < 0.05 * sqrt(ref$var)), info = info)
    expect_true(all(4 * se_var < 0.1 * ref$var), info = info)
  }
})

test_that("with one outcome mha_ agrees with MCMClogit under the same prior", {
  skip_if_not_installed("MCMCpack")
  set.seed(11)
  n <- 150
  x <- rnorm(n)
  y <- rbinom(n, 1, plogis(-0.3 + 0.8 * x))
  design <- cbind(1, x)
  prior_var <- 4
  # Proposal from the Laplace approximation of the logistic posterior.
  fit <- glm(y ~ x, family = binomial())
  propcov <- 2.4^2 / 2 * vcov(fit)
  ours <- posterior_call("A", matrix(y), design, beta = coef(fit), pmean = c(0, 0),
                         pcov = diag(prior_var, 2), propcov = propcov, niter = 100000,
                         nburn = 2000, nthin = 5)$draws
  # MCMCpack parametrises the normal prior by its precision B0.
  theirs <- as.matrix(MCMCpack::MCMClogit(y ~ x, data = data.frame(y = y, x = x),
                                          burnin = 2000, mcmc = 100000, b0 = 0,
                                          B0 = 1 / prior_var, seed = 7, verbose = 0))
  se <- sqrt(batch_se(ours, 20)^2 + batch_se(theirs, 20)^2)
  expect_true(all(abs(colMeans(ours) - colMeans(theirs)) < 4 * se))

  # 95% equal-tail limits: hpd_'s order statistics against R's quantiles,
  # each with the batch standard error of its quantile estimate.
  batch_quantile_se <- function(v, p, batches = 20) {
    size <- length(v) %/% batches
    q <- apply(matrix(v[seq_len(size * batches)], size), 2, quantile, probs = p)
    sd(q) / sqrt(batches)
  }
  for (j in 1:2) {
    limits <- .Fortran("hpd", nsample = as.integer(nrow(ours)), alpha = as.double(0.05),
                       sample = as.double(ours[, j]), lower = double(2), upper = double(2),
                       PACKAGE = "quorvel")
    theirs_q <- quantile(theirs[, j], c(0.025, 0.975), names = FALSE)
    ours_q <- c(limits$lower[2], limits$upper[2])
    for (t in 1:2) {
      p <- c(0.025, 0.975)[t]
      tol <- 4 * sqrt(batch_quantile_se(ours[, j], p)^2 + batch_quantile_se(theirs[, j], p)^2)
      expect_lt(abs(ours_q[t] - theirs_q[t]), tol,
                label = sprintf("parameter %d, %g quantile", j, p))
    }
  }
})
