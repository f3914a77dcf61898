# Newton's iterations at every size and weight scale, and separation judged
# the same whatever the location and units of the covariates.  The
# reference for each fit is the fit of the same data with the covariate
# standardised (mean 0, standard deviation 1), whose optimum has the same
# log-likelihood: a shift or change of units of a covariate only
# reparametrises the model.

# Four outcomes of form B with one covariate z (standard normal) and a
# shared random effect, n rows from a fixed seed.
four_outcomes <- function(n, seed = 5) {
  set.seed(seed)
  z <- rnorm(n)
  u <- rnorm(n)
  y <- sapply(1:4, function(j) rbinom(n, 1, plogis(-0.5 + 0.2 * j + (0.3 + 0.1 * j) * z + u)))
  list(y = y, z = z)
}

test_that("Newton converges in few iterations at every n and weight scale", {
  cases <- expand.grid(n = c(1e3, 1e4, 1e5), scale = c(1, 1e4, 1e8), form = c("A", "B"),
                       stringsAsFactors = FALSE)
  data <- lapply(c(1e3, 1e4, 1e5), four_outcomes)
  names(data) <- c(1e3, 1e4, 1e5)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    label <- sprintf("n = %g, weights %g, form %s", cs$n, cs$scale, cs$form)
    d <- data[[as.character(cs$n)]]
    w <- rep(cs$scale, cs$n)
    standard <- (d$z - mean(d$z)) / sd(d$z)
    ref <- qv_fit(y = d$y, x = cbind(1, z = standard), form = cs$form, weights = w)
    # a calendar year: far from zero and in other units
    fit <- expect_warning(qv_fit(y = d$y, x = cbind(1, z = 2005 + 8 * d$z), form = cs$form,
                                 weights = w), NA)
    expect_identical(fit$optim$convergence, 0L, label = label)
    expect_lte(fit$iterations, 10L, label = label)
    expect_close(fit$loglik, ref$loglik, tol = 1e-10, label = label)
    # the weights only multiply the log-likelihood
    expect_close(fit$loglik / cs$scale, ref$loglik / cs$scale, tol = 1e-10, label = label)
    expect_identical(nobs(fit), cs$n * cs$scale)
  }
})

test_that("a rare outcome: few iterations from the observed proportions, no false alarm", {
  set.seed(12)
  n <- 1e5
  z <- rnorm(n)
  # some 20 events in 10^5 rows: an intercept near -9 on the scaled design
  y <- cbind(rbinom(n, 1, plogis(-9 + z)), rbinom(n, 1, 0.5))
  for (form in c("A", "B", "C")) {
    fit <- expect_warning(qv_fit(y = y, x = cbind(1, z = z), form = form), NA)
    expect_identical(fit$optim$convergence, 0L, label = form)
    expect_lte(fit$iterations, 10L, label = form)
    expect_null(fit$separation, label = form)
    # the same maximum from a start of zeros
    zero <- qv_fit(y = y, x = cbind(1, z = z), form = form, start = rep(0, length(coef(fit))))
    expect_close(fit$loglik, zero$loglik, tol = 1e-12, label = form)
  }
})

test_that("weights of 10^7 per row: counts beyond 2^31 as doubles", {
  fit <- qv_fit(cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke, data = wheeze,
                form = "A", weights = rep(1e7, 537))
  plain <- qv_fit(cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke, data = wheeze,
                  form = "A")
  expect_identical(nobs(fit), 537e7)
  expect_output(print(fit), "5,370,000,000 observations", fixed = TRUE)
  expect_output(print(summary(fit)), "5,370,000,000 observations", fixed = TRUE)
  expect_close(BIC(fit), -2 * fit$loglik + log(537e7) * 8, tol = 1e-14)
  expect_close(unname(coef(fit)), unname(coef(plain)), tol = 1e-8)
  expect_lte(fit$iterations, 10L)
})

test_that("no separation warning on shifted or rescaled covariates", {
  set.seed(9)
  w <- wheeze
  w$z <- rnorm(nrow(w))
  standard <- (w$z - mean(w$z)) / sd(w$z)
  # each row: the covariate as the user holds it
  shifts <- list(plus_1e3 = w$z + 1e3, plus_1e6 = w$z + 1e6, over_1e6 = w$z / 1e6,
                 year = 2005 + 8 * w$z)
  for (form in c("A", "B")) {
    w$u <- standard
    ref <- qv_fit(cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ u, data = w, form = form)
    for (nm in names(shifts)) {
      w$u <- shifts[[nm]]
      fit <- expect_warning(qv_fit(cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ u, data = w,
                                   form = form), NA)
      expect_null(fit$separation)
      expect_close(fit$loglik, ref$loglik, tol = 1e-10, label = paste(form, nm))
    }
  }
})

test_that("separation names the parameters that run away; summary and glance say so", {
  # z separates the outcome completely; centred, the intercept stays finite
  cases <- list(
    list(d = data.frame(y = c(0, 0, 0, 1, 1, 1), z = 1:6), f = y ~ z, runaway = "y:z"),
    list(d = data.frame(y = c(0, 0, 0, 1, 1, 1), z = 1e6 + (1:6) / 1e3), f = y ~ z,
         runaway = "y:z"),
    list(d = data.frame(y1 = c(0, 0, 0, 1, 1, 1), y2 = c(1, 0, 1, 0, 1, 0), z = 1:6),
         f = cbind(y1, y2) ~ z, runaway = "y1:z"))
  for (cs in cases) {
    expect_warning(fit <- qv_fit(cs$f, data = cs$d, form = "B"),
                   paste0("estimates of '", cs$runaway, "' run away"), fixed = TRUE)
    expect_identical(fit$separation, cs$runaway)
    expect_output(print(summary(fit)), "separation", fixed = TRUE)
    skip_if_not_installed("generics")
    g <- generics::glance(fit)
    expect_false(g$converged)
    expect_true(g$separation)
  }
})

test_that("a fit to a single row warns, with or without weights", {
  y <- matrix(c(1, 0, 1), 1)
  for (w in list(NULL, 5, 1e6)) {
    said <- character(0)
    withCallingHandlers(qv_fit(y = y, form = "A", weights = w), warning = function(cnd) {
      said <<- c(said, conditionMessage(cnd))
      invokeRestart("muffleWarning")
    })
    expect_true(any(grepl("run away .* \\(separation\\)", said)), label = format(w))
  }
})

test_that("associations that depend on a shifted covariate: the same optimum, no false alarm", {
  d <- four_outcomes(2000)
  standard <- (d$z - mean(d$z)) / sd(d$z)
  year <- 2005 + 8 * d$z
  for (form in c("A", "B", "C")) {
    ref <- qv_fit(y = d$y, x = cbind(1, z = standard), form = form, assoc = cbind(1, standard))
    fit <- expect_warning(qv_fit(y = d$y, x = cbind(1, z = year), form = form,
                                 assoc = cbind(1, year)), NA)
    expect_identical(fit$optim$convergence, 0L, label = form)
    expect_lte(fit$iterations, 10L, label = form)
    expect_null(fit$separation, label = form)
    expect_close(fit$loglik, ref$loglik, tol = 1e-10, label = form)
    # the association coefficients of the covariate in its own units
    nint <- choose(4, 2)
    k <- length(coef(fit))
    # (standard = (year - mean(year)) / sd(year))
    last <- k - nint + seq_len(nint)
    expect_close(unname(coef(fit)[last]), unname(coef(ref)[last]) / sd(year), tol = 1e-10,
                 label = form)
  }
})

test_that("missing outcomes and a shifted covariate: the start from the observed cells", {
  d <- four_outcomes(2000, seed = 8)
  set.seed(9)
  y <- d$y
  y[sample(length(y), 0.2 * length(y))] <- NA
  y[1:50, 1] <- NA            # some rows with outcome 1 missing and the others seen
  standard <- (d$z - mean(d$z)) / sd(d$z)
  for (form in c("A", "B", "C")) {
    ref <- qv_fit(y = y, x = cbind(1, z = standard), form = form)
    fit <- expect_warning(qv_fit(y = y, x = cbind(1, z = 2005 + 8 * d$z), form = form), NA)
    expect_identical(fit$optim$convergence, 0L, label = form)
    expect_lte(fit$iterations, 10L, label = form)
    expect_close(fit$loglik, ref$loglik, tol = 1e-10, label = form)
    expect_true(all(is.finite(coef(fit))), label = form)
  }
})

test_that("covariance and information moved back to the covariates' units: full products", {
  # map %*% v %*% t(map) by the block of the moved parameters against the
  # product of the whole matrices.  The column c(0, 2, ...) has mean 1 and
  # standard deviation exactly 1: its coefficient's row of the map is the
  # identity's, its column is not.
  # (n a power of 2, so that the mean and the standard deviation are exact)
  set.seed(3)
  n <- 32
  x <- cbind(1, z = rnorm(n, 5, 3), half = rep(c(0, 2), n / 2), k = 7)
  map <- quorvel:::design_scaling("B", x, rep(1, n), 3L)$map
  half <- quorvel:::form_layout("B", 3L, 4L)$coef[1L, 3L]
  expect_identical(map[half, ], replace(double(nrow(map)), half, 1))
  expect_false(identical(map[, half], replace(double(nrow(map)), half, 1)))
  aw <- cbind(1, rnorm(n, -2, 4))
  cases <- list(list("A", x, NULL), list("B", x, NULL), list("C", x, NULL),
                list("B", x[, -1], NULL), list("C", x, aw), list("B", x[, 1, drop = FALSE], NULL))
  for (cs in cases) {
    sc <- quorvel:::design_scaling(cs[[1]], cs[[2]], rep(1, n), 3L, cs[[3]])
    k <- nrow(sc$map)
    v <- crossprod(matrix(rnorm(k * k), k))
    label <- sprintf("form %s, %d columns, assoc %s", cs[[1]], ncol(cs[[2]]), !is.null(cs[[3]]))
    expect_close(quorvel:::map_covariance(sc, v), sc$map %*% v %*% t(sc$map), tol = 1e-13,
                 label = label)
    # and the information and score back through the inverse map
    g <- rnorm(k)
    inv <- solve(sc$map)
    given <- quorvel:::map_derivatives(sc, v, g)
    expect_close(given$information, t(inv) %*% v %*% inv, tol = 1e-12, label = label)
    expect_close(given$gradient, drop(t(inv) %*% g), tol = 1e-12, label = label)
  }
})

test_that("the fit's information is that of the design as given, whatever its scaling", {
  # Newton runs on the centred and scaled design; the information the fit
  # reports is carried back to the covariates as given.  Reference: the
  # engine's own information at the estimate on the design as given, for
  # covariates far from zero and in other units, with missing outcomes,
  # and with associations that depend on a covariate (whose coefficients
  # the scaling moves too).
  d <- four_outcomes(400, seed = 21)
  x <- cbind(1, year = 2005 + 8 * d$z, dose = 1e-4 * exp(d$z))
  ym <- d$y
  ym[sample(length(ym), 120)] <- NA
  age <- 40 + 10 * d$z
  cases <- list(list(form = "A", y = d$y, assoc = NULL), list(form = "B", y = d$y, assoc = NULL),
                list(form = "C", y = d$y, assoc = NULL), list(form = "B", y = ym, assoc = NULL),
                list(form = "B", y = d$y, assoc = cbind(1, age)))
  for (cs in cases) {
    label <- paste(cs$form, if (anyNA(cs$y)) "missing" else "", if (!is.null(cs$assoc)) "assoc")
    w <- rep(c(1, 2, 3), length.out = nrow(cs$y))
    fit <- qv_fit(y = cs$y, x = x, form = cs$form, weights = w, assoc = cs$assoc)
    g <- qv_score(unname(coef(fit)), cs$y, x, form = cs$form, weights = w, hessian = TRUE,
                  assoc = cs$assoc)
    info <- attr(g, "information")
    expect_close(unname(fit$hessian), unname(info), tol = 1e-8, label = label)
    expect_identical(fit$hessian, t(fit$hessian), label = label)
    # at the maximum both scores are at rounding level
    expect_lt(abs(fit$gradient_norm - sqrt(sum(g^2))), 1e-6, label = label)
    expect_identical(fit$loglik, qv_loglik(unname(coef(fit)), cs$y, x, form = cs$form,
                                           weights = w, assoc = cs$assoc), label = label)
  }
})
