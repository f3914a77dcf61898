# The negative log-likelihood against R's own model fitting: for several
# outcomes the Poisson log-linear model of the full contingency table,
# whose multinomial likelihood within each covariate stratum is the same
# model (one outcome, logistic regression: test-glm.R).

test_that("the worked example is reproduced through .Fortran", {
  expect_equal(native_negll("A", c(0.5, 0.25), matrix(1L, 1, 2), matrix(1, 1, 1)),
               log(1 + 2 * exp(0.5) + exp(1.25)) - 1.25, tolerance = 1e-15)
})

test_that("three outcomes: clogb agrees with the Poisson log-linear glm", {
  set.seed(5)
  n <- 900
  f <- factor(sample(c("a", "b", "c"), n, replace = TRUE))
  x <- model.matrix(~ f)                     # intercept and two dummies
  truth <- c(-0.5, 0.6, -0.3,   0.2, -0.4, 0.5,   0.1, 0.3, -0.6,  0.7, -0.5, 0.4)
  # Draw each observation's pattern from the model itself.
  pats <- as.matrix(expand.grid(y3 = 0:1, y2 = 0:1, y1 = 0:1)[, 3:1])
  B <- matrix(truth[1:9], nrow = 3)          # column j: coefficients of outcome j
  th <- truth[10:12]                         # theta12, theta13, theta23
  eta <- x %*% B
  score <- eta %*% t(pats) +
    matrix(drop(th[1] * pats[, 1] * pats[, 2] + th[2] * pats[, 1] * pats[, 3] +
                  th[3] * pats[, 2] * pats[, 3]), n, 8, byrow = TRUE)
  prob <- exp(score) / rowSums(exp(score))
  idx <- apply(prob, 1, function(pr) sample.int(8, 1, prob = pr))
  y <- pats[idx, ]
  storage.mode(y) <- "integer"

  # Contingency table: every stratum x pattern cell, zero counts included.
  cells <- expand.grid(p = 1:8, f = levels(f))
  cells$count <- mapply(function(p, lev) sum(idx == p & f == lev), cells$p, cells$f)
  cells$y1 <- pats[cells$p, 1]
  cells$y2 <- pats[cells$p, 2]
  cells$y3 <- pats[cells$p, 3]
  cells$f <- factor(cells$f, levels = levels(f))
  ll <- glm(count ~ f + (y1 + y2 + y3) * f + y1:y2 + y1:y3 + y2:y3,
            family = poisson(), data = cells,
            control = glm.control(epsilon = 1e-12, maxit = 100))
  cf <- coef(ll)
  coef_of <- function(a, b = NULL) {  # R may name an interaction either way round
    if (is.null(b)) return(cf[[a]])
    nm <- intersect(c(paste0(a, ":", b), paste0(b, ":", a)), names(cf))
    cf[[nm[1]]]
  }
  glm_beta <- c(coef_of("y1"), coef_of("fb", "y1"), coef_of("fc", "y1"),
                coef_of("y2"), coef_of("fb", "y2"), coef_of("fc", "y2"),
                coef_of("y3"), coef_of("fb", "y3"), coef_of("fc", "y3"),
                coef_of("y1", "y2"), coef_of("y1", "y3"), coef_of("y2", "y3"))
  expect_false(anyNA(glm_beta))

  fit <- optim(rep(0, 12), function(b) native_negll("B", b, y, x), method = "BFGS",
               control = list(reltol = 1e-15, maxit = 5000, ndeps = rep(1e-6, 12)))
  expect_equal(fit$convergence, 0)
  expect_equal(fit$par, unname(glm_beta), tolerance = 1e-4)

  # Minus clogb at the glm estimates is the multinomial log-likelihood of
  # the glm's fitted cell probabilities within each stratum.
  mu <- fitted(ll)
  stratum_total <- ave(mu, cells$f, FUN = sum)
  multinom_ll <- sum(cells$count * log(mu / stratum_total))
  expect_equal(-native_negll("B", unname(glm_beta), y, x), multinom_ll, tolerance = 1e-8)
})
