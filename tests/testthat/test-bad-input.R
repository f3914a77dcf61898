# One table of bad inputs, covering every kind the native library leaves
# unchecked: dimensions and lengths, types, NA/NaN/Inf, outcomes outside
# {0, 1}, covariances that are not symmetric positive definite, bad
# iteration counts and thinning, too many outcomes, formula terms that do
# not exist, and the arguments of the building blocks.  Each must stop with
# an error of class "qv_bad_argument" that names the argument, and leave
# every object of the caller as it was.

user <- new.env()
local({
  set.seed(1)
  y <- matrix(rbinom(60, 1, 0.4), 20, 3)
  storage.mode(y) <- "integer"
  x <- cbind(1, z = rnorm(20))
  beta <- c(0.1, -0.2, 0.3, 0.1, 0.2)         # form A: 2 coefficients, 3 interactions
  df <- data.frame(y1 = y[, 1], y2 = y[, 2], y3 = y[, 3], z = x[, 2])
  df_na <- df
  df_na$z[4] <- NA
  df_two <- df
  df_two$y2[7] <- 2
  y_two <- y
  y_two[3, 2] <- 2L
  y_half <- y + 0.5
  y_neg <- -y
  y_na <- y
  y_na[5, 1] <- NA
  y_chr <- matrix(as.character(y), 20)
  y_wide <- matrix(0L, 20, 21)
  x_nan <- x
  x_nan[2, 2] <- NaN
  x_inf <- x
  x_inf[9, 2] <- Inf
  x_chr <- matrix(as.character(x), 20)
  x_short <- x[-1, ]
  x_noint <- x[, 2, drop = FALSE]
  cov_ok <- diag(5)
  cov_asym <- diag(5)
  cov_asym[1, 2] <- 0.5
  cov_indef <- diag(c(1, 1, -1, 1, 1))
  cov_na <- diag(5)
  cov_na[2, 2] <- NA
  v <- c(3, 1, 2, 5, 4, 8, 7, 6, 9, 10)
  a_zero_row <- matrix(c(1, 0, 2, 0), 2)
  a_nonsquare <- matrix(1, 2, 3)
}, envir = user)

f <- cbind(y1, y2, y3) ~ z

cases <- list(
  # dimensions and lengths
  list(quote(qv_loglik(beta, y, x_short)), "x"),
  list(quote(qv_loglik(beta[-1], y, x)), "beta"),
  list(quote(qv_loglik(c(beta, 0), y, x, form = "B")), "beta"),
  list(quote(qv_logpost(beta, y, x, prior_mean = rep(0, 6))), "prior_mean"),
  list(quote(qv_logpost(beta, y, x, prior_cov = diag(4))), "prior_cov"),
  list(quote(qv_fit(f, data = df, start = c(0, 0))), "start"),
  list(quote(qv_sample(y = y, x = x, proposal = diag(4), n_iter = 10, n_burn = 0)), "proposal"),
  list(quote(qv_dmvnorm(c(0, 0), mean = 0, sigma = diag(2))), "mean"),
  list(quote(qv_dmvnorm(c(0, 0), sigma = diag(3))), "sigma"),
  list(quote(qv_lu_solve(cov_ok, c(1, 2))), "b"),
  list(quote(qv_lu_solve(a_nonsquare, c(1, 2))), "a"),
  # types
  list(quote(qv_loglik(beta, y_chr, x)), "y"),
  list(quote(qv_loglik(beta, y, x_chr)), "x"),
  list(quote(qv_loglik(as.character(beta), y, x)), "beta"),
  list(quote(qv_loglik(beta, y, x, form = "D")), "form"),
  list(quote(qv_loglik(beta, y, x, form = 1)), "form"),
  list(quote(qv_fit("cbind(y1, y2, y3) ~ z", data = df)), "formula"),
  list(quote(qv_fit(f, data = 5)), "data"),
  list(quote(qv_fit(f, data = df, method = "SANN")), "method"),
  list(quote(qv_fit(f, data = df, control = list(fnscale = -1))), "control"),
  list(quote(qv_interval(as.character(v))), "x"),
  list(quote(qv_interval(v, alpha = 2)), "alpha"),
  list(quote(qv_interval(v, alpha = 0.05)), "x", "at least 20 values"),
  # NA, NaN, Inf
  list(quote(qv_loglik(beta, y_na, x)), "y", "NA at row 5, column 1"),
  list(quote(qv_loglik(beta, y, x_nan)), "x", "NaN at row 2, column 2"),
  list(quote(qv_loglik(beta, y, x_inf)), "x", "Inf at row 9"),
  list(quote(qv_loglik(c(NA, beta[-1]), y, x)), "beta"),
  list(quote(qv_logpost(beta, y, x, prior_mean = c(Inf, 0, 0, 0, 0))), "prior_mean"),
  list(quote(qv_logpost(beta, y, x, prior_cov = cov_na)), "prior_cov"),
  list(quote(qv_fit(f, data = df_na, na.action = na.fail)), "data", "variable 'z'"),
  list(quote(qv_interval(c(v, NA, v))), "x"),
  list(quote(qv_chol(cov_na)), "a"),
  # outcomes outside {0, 1}
  list(quote(qv_loglik(beta, y_two, x)), "y", "2 at row 3, column 2"),
  list(quote(qv_loglik(beta, y_half, x)), "y"),
  list(quote(qv_loglik(beta, y_neg, x)), "y"),
  list(quote(qv_fit(f, data = df_two)), "formula", "'y2'"),
  # covariances that are not symmetric positive definite
  list(quote(qv_logpost(beta, y, x, prior_cov = cov_asym)), "prior_cov", "symmetric"),
  list(quote(qv_logpost(beta, y, x, prior_cov = cov_indef)), "prior_cov", "positive definite"),
  list(quote(qv_sample(y = y, x = x, proposal = cov_asym, n_iter = 10)), "proposal"),
  list(quote(qv_sample(y = y, x = x, proposal = cov_indef, n_iter = 10)), "proposal"),
  list(quote(qv_chol(cov_asym)), "a"),
  list(quote(qv_rmvnorm(2, rep(0, 5), cov_indef)), "sigma"),
  # iteration counts and thinning
  list(quote(qv_sample(y = y, x = x, n_iter = 0)), "n_iter"),
  list(quote(qv_sample(y = y, x = x, n_iter = -5)), "n_iter"),
  list(quote(qv_sample(y = y, x = x, n_iter = 2.5)), "n_iter"),
  list(quote(qv_sample(y = y, x = x, n_iter = NA)), "n_iter"),
  list(quote(qv_sample(y = y, x = x, n_iter = "100")), "n_iter"),
  list(quote(qv_sample(y = y, x = x, n_iter = c(10, 20))), "n_iter"),
  list(quote(qv_sample(y = y, x = x, n_iter = 10, n_burn = -1)), "n_burn"),
  list(quote(qv_sample(y = y, x = x, n_iter = 10, n_thin = 0)), "n_thin"),
  list(quote(qv_sample(y = y, x = x, n_iter = 10, n_thin = 1.5)), "n_thin"),
  list(quote(qv_sample(y = y, x = x, n_iter = 10, n_chains = 0)), "n_chains"),
  list(quote(qv_sample(y = y, x = x, n_iter = 10, seed = -3)), "seed"),
  list(quote(qv_runif(-1)), "n"),
  list(quote(qv_rmvnorm(1.5, 0, 1)), "n"),
  # too many outcomes: the refusal says what 2^m patterns would cost
  list(quote(qv_loglik(rep(0, 212), y_wide, x)), "y", "2^21 = 2,097,152 patterns"),
  list(quote(qv_fit(y = y_wide, x = x)), "y", "168.0 MiB"),
  list(quote(qv_patterns(31)), "m", "2^31"),
  # formula terms that do not exist
  list(quote(qv_fit(cbind(y1, y2, y4) ~ z + w, data = df)), "formula", "y4, w"),
  list(quote(qv_fit(cbind(y1, y2) ~ zz, data = df, form = "B")), "formula", "zz"),
  # form C needs the intercept column in place of its own intercepts
  list(quote(qv_loglik(c(0, 0, 0, 0, 0, 0), y, x_noint, form = "C")), "x"),
  # the generator and the linear algebra
  list(quote(qv_set_seeds(c(0, 1, 2))), "seeds"),
  list(quote(qv_set_seeds(c(1, 30307, 2))), "seeds", "element 2"),
  list(quote(qv_rnorm(3, sd = -1)), "sd"),
  list(quote(qv_inverse(a_zero_row)), "a", "row 2 is all zeros"),
  list(quote(qv_lu_solve(matrix(1, 2, 2), c(1, 2))), "a", "singular"))

test_that("every bad input stops with an error naming the argument", {
  qv_set_seeds(c(1, 2, 3))
  for (cs in cases) {
    label <- paste(deparse(cs[[1]]), collapse = " ")
    before <- mget(ls(user), envir = user)
    e <- tryCatch(eval(cs[[1]], user), error = identity)
    expect_s3_class(e, "qv_bad_argument")
    expect_identical(e$arg, cs[[2]], label = label)
    expect_match(conditionMessage(e), paste0("^'", cs[[2]], "'"), label = label)
    if (length(cs) > 2L) {
      expect_match(conditionMessage(e), cs[[3]], fixed = TRUE, label = label)
    }
    expect_identical(mget(ls(user), envir = user), before, label = label)
  }
})
