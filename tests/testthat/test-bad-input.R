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
  y_nan <- y
  y_nan[3, 2] <- NaN
  y_chr <- matrix(as.character(y), 20)
  y_wide <- matrix(0L, 20, 21)
  y_huge <- matrix(0L, 20, 31)
  y_costly <- matrix(0L, 20, 29)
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
  df_col <- transform(df, z3 = -2 * z)              # a covariate a multiple of another
  x_col <- cbind(x, 10 * x[, 2])
  y_named <- structure(y, dimnames = list(NULL, c("y1", "y2", "y3")))
  x_like_y <- cbind(1, y2 = x[, 2])                 # a covariate named like an outcome
  beta_named <- stats::setNames(beta, c("(Intercept)", "z", "y1:y2", "y1:y3", "y9:y9"))
  chains <- qv_sample(sampler = "rwmh", y = y, x = x, n_iter = 20, n_burn = 0, n_chains = 2, seed = 3,
                      progress = FALSE)
  chains_nosettings <- structure(chains, settings = NULL)
  chains_zeroseed <- structure(chains, final_seeds = 0L * attr(chains, "final_seeds"))
  chains_cut <- window(chains, end = 10)
  fit <- qv_fit(cbind(y1, y2, y3) ~ z, data = df)
  nuts <- qv_sample(y = y, x = x, n_iter = 20, n_burn = 10, n_chains = 2, seed = 3,
                    progress = FALSE)
  damage <- function(what, value) {
    out <- nuts
    attr(out, what) <- value
    out
  }
  nuts_badstate <- damage("nuts_state", lapply(attr(nuts, "nuts_state"), function(s) {
    s[2] <- -1                                     # a negative step size
    s
  }))
  nuts_shortstate <- damage("nuts_state", lapply(attr(nuts, "nuts_state"), function(s) s[-1]))
  nuts_badcontrol <- damage("settings", modifyList(attr(nuts, "settings"),
                                                   list(control = list(max_depth = 0))))
  nuts_shortstats <- damage("nuts_stats", lapply(attr(nuts, "nuts_stats"),
                                                 function(s) s[-1, , drop = FALSE]))
  nuts_nostats <- damage("nuts_stats", NULL)
  nuts_noform <- damage("form", NULL)
  nuts_nodata <- damage("data", NULL)
  nuts_nan <- nuts
  draws <- nuts_nan[[1]]
  draws[3, 2] <- NaN
  nuts_nan[[1]] <- draws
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
  # (qv_loglik sums over a missing outcome; the log posterior has none)
  list(quote(qv_logpost(beta, y_na, x)), "y", "NA at row 5, column 1"),
  list(quote(qv_loglik(beta, y_nan, x)), "y", "NaN at row 3, column 2"),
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
  # fits: refused by the engine's limit of 30 outcomes, or by the workspace
  # of one evaluation (29 outcomes: 3 * 2^29 doubles a thread)
  list(quote(qv_fit(y = y_huge, x = x)), "y", "at most 30 outcomes"),
  list(quote(qv_fit(y = y_costly, x = x)), "y", "8.0 GiB of workspace"),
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
  list(quote(qv_lu_solve(matrix(1, 2, 2), c(1, 2))), "a", "singular"),
  # terms and covariates that a fit cannot use
  list(quote(qv_fit(cbind(y1, y2, y3) ~ z + offset(z), data = df)), "formula", "offset(z)"),
  list(quote(qv_fit(cbind(y1, y2, y3) ~ z + z3, data = df_col)), "formula",
       "'z3' is a linear combination"),
  list(quote(qv_fit(y = y, x = x_col)), "x", "rank 2 with 3 columns"),
  # names: a covariate named like an outcome; names of beta matched
  list(quote(qv_fit(y = y_named, x = x_like_y, form = "B")), "x", "'y1:y2'"),
  list(quote(qv_sample(y = y_named, x = x_like_y, form = "B", n_iter = 10)), "x", "'y1:y2'"),
  list(quote(qv_loglik(beta_named, y, x)), "beta", "not the parameter names"),
  # messages name the arguments of the call, in plain grammar
  list(quote(qv_loglik(beta, NULL, x)), "y", "not NULL"),
  list(quote(qv_fit(y_huge ~ z, data = df)), "formula", "2^31"),
  list(quote(qv_loglik(beta, y, x, form = 1L)), "form", "an integer vector"),
  list(quote(qv_loglik(c(0, 0), y[, 1:2], x)), "beta",
       "2 outcomes and 2 covariate columns (2 coefficients plus 1 interaction)"),
  list(quote(qv_loglik(c(0, 0, 0), y[, 1], x, form = "C")), "beta",
       "1 outcome and 2 covariate columns (1 intercept and 1 slope plus 0 interactions)"),
  list(quote(plot(chains, type = "histogram")), "type", "\"histogram\""),
  # runs that could not move or could not be held
  list(quote(qv_sample(y = y, x = x, start = c(1e6, 0, 0, 0, 0), proposal = diag(5),
                       n_iter = 10, sampler = "rwmh")), "start", "chain 1 a log posterior of -Inf"),
  list(quote(qv_sample(y = y, x = x, start = c(1e300, 0, 0, 0, 0), proposal = diag(5),
                       n_iter = 10)), "start", "chain 1 a log posterior of -Inf"),
  list(quote(qv_sample(y = y, x = x, n_iter = 2^31 - 2, n_burn = 0)), "n_iter",
       "2,147,483,646 draws of 5 parameters per chain (10,737,418,230 numbers, 80.0 GiB)"),
  # results that cannot be continued
  list(quote(qv_continue(chains_nosettings, 10)), "object", "'settings' is missing"),
  list(quote(qv_continue(chains_zeroseed, 10)), "object", "final seeds of chain 1"),
  list(quote(qv_continue(chains_cut, 10)), "object", "cut by window()"),
  # methods of a fit: the argument of the call, not of a function it calls
  list(quote(tidy.qv_fit(fit, conf.int = TRUE, conf.level = 2)), "conf.level"),
  list(quote(tidy.qv_fit(fit, conf.level = 2)), "conf.level"),
  list(quote(confint(fit, level = 2)), "level"),
  list(quote(confint(fit, method = "Wald", parm = "w")), "parm"),
  list(quote(profile(fit, which = 9)), "which"),
  list(quote(qv_fit(f, data = df, subset = 1:30)), "subset", "between 1 and 20"),
  list(quote(qv_fit(f, data = df, subset = z > 5)), "subset", "selects no rows"),
  # a score that overflows
  list(quote(qv_score(rep(1e308, 5), y, x)), "beta", "not finite"),
  list(quote(qv_score(rep(1e308, 5), y, x, hessian = TRUE)), "beta", "not finite"),
  list(quote(qv_continue(nuts_badstate, 10)), "object", "'nuts_state'"),
  list(quote(qv_continue(nuts_shortstate, 10)), "object", "'nuts_state'"),
  list(quote(qv_continue(nuts_badcontrol, 10)), "object", "'control'"),
  list(quote(qv_continue(nuts_shortstats, 10)), "object", "'nuts_stats'"),
  list(quote(qv_continue(nuts_nostats, 10)), "object", "'nuts_stats'"),
  list(quote(qv_continue(nuts_noform, 10)), "object", "'form' is missing"),
  list(quote(qv_continue(nuts_nodata, 10)), "object", "'data'"),
  list(quote(qv_continue(nuts_nan, 10)), "object", "chain 1 holds NaN at draw 3, parameter 2"),
  # the sampler and its settings
  list(quote(qv_sample(y = y, x = x, sampler = "hmc", n_iter = 10)), "sampler", "\"hmc\""),
  list(quote(qv_sample(y = y, x = x, sampler = "rwmh", control = list(foo = 1), n_iter = 10)),
       "control", "foo"),
  list(quote(qv_sample(y = y, x = x, weights = rep(1e9, 20), sampler = "rwmh", n_iter = 10)),
       "weights", "sum to 20,000,000,000 observations"),
  list(quote(qv_sample(y = y, x = x, proposal = diag(1e-20, 5), start = rep(0, 5), n_iter = 10,
                       n_burn = 10)), "proposal", "first inverse metric"))

test_that("every bad input stops with an error naming the argument", {
  qv_set_seeds(c(1, 2, 3))
  for (cs in cases) {
    label <- paste(deparse(cs[[1]]), collapse = " ")
    e <- tryCatch(eval(cs[[1]], user), error = identity)
    expect_s3_class(e, "qv_bad_argument")
    expect_identical(e$arg, cs[[2]], label = label)
    expect_match(conditionMessage(e), paste0("^'", cs[[2]], "'"), label = label)
    if (length(cs) > 2L) {
      expect_match(conditionMessage(e), cs[[3]], fixed = TRUE, label = label)
    }
    # refused before anything reaches the library: the seed block is as set
    expect_identical(qv_seeds(), c(ix = 1L, iy = 2L, iz = 3L), label = label)
  }
})

test_that("a run too large for memory is refused before the mode search", {
  skip_if(is.na(quorvel:::available_memory()), "the memory available is not known")
  set.seed(1)
  y <- matrix(rbinom(60, 1, 0.4), 20, 3)
  # 100 chains x 2e8 draws x 6 parameters x 8 bytes = 960 GB, more than this
  # machine has; a mode search before the refusal would fail the test.
  suppressMessages(trace("posterior_mode", quote(stop("the mode search ran")), print = FALSE,
                         where = asNamespace("quorvel")))
  on.exit(suppressMessages(untrace("posterior_mode", where = asNamespace("quorvel"))))
  e <- expect_error(qv_sample(y = y, x = cbind(1, rnorm(20), rnorm(20)), n_iter = 2e8,
                              n_burn = 0, n_chains = 100),
                    class = "qv_bad_argument")
  expect_identical(e$arg, "n_iter")
  expect_match(conditionMessage(e), "200,000,000 draws of 6 parameters per chain", fixed = TRUE)
  expect_match(conditionMessage(e), "more than the [0-9.]+ [KMGT]iB of memory available")
})

test_that("unnamed columns get default names that do not clash with given ones", {
  set.seed(2)
  y <- cbind(y2 = rbinom(20, 1, 0.5), rbinom(20, 1, 0.5), y1 = rbinom(20, 1, 0.5))
  x <- cbind(1, x3 = rnorm(20), rnorm(20))
  fit <- qv_fit(y = y, x = x, form = "B")
  expect_identical(fit$ynames, c("y2", "y2.1", "y1"))
  expect_identical(fit$xnames, c("(Intercept)", "x3", "x3.1"))
  expect_false(anyDuplicated(names(coef(fit))) > 0)
})

test_that("qv_loglik() and qv_logpost() match the names of beta as qv_fit(start =) does", {
  set.seed(3)
  y <- cbind(a = rbinom(30, 1, 0.5), b = rbinom(30, 1, 0.5))
  x <- cbind(1, z = rnorm(30))
  fit <- qv_fit(y = y, x = x, form = "C")
  b <- coef(fit)
  expect_identical(qv_loglik(rev(b), y, x, form = "C"), qv_loglik(unname(b), y, x, form = "C"))
  expect_identical(qv_loglik(b, y, x, form = "C"), fit$loglik)
  expect_identical(qv_logpost(rev(b), y, x, form = "C"), qv_logpost(unname(b), y, x, form = "C"))
})

test_that("an optimiser that stops short while claiming convergence is reported", {
  f <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke
  # From zeros Nelder-Mead stops some 2 standard errors from the optimum of
  # form C (1.9 log-likelihood units short) and reports convergence.
  expect_warning(fit <- qv_fit(f, data = wheeze, form = "C", method = "Nelder-Mead",
                               start = rep(0, 11)),
                 "standard errors from the optimum")
  expect_identical(fit$optim$convergence, 0L)
  ref <- qv_fit(f, data = wheeze, form = "C")
  expect_gt(ref$loglik - fit$loglik, 1)
  expect_warning(qv_fit(f, data = wheeze, form = "B"), NA)
})

test_that("a covariate on a large scale: Newton reaches the optimum of the unscaled fit", {
  # Rescaling a covariate by s rescales its coefficient by 1/s and leaves
  # the maximum of the likelihood where it was: an optimiser that stops
  # early on the badly scaled problem misses both identities.
  f <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke
  big <- transform(wheeze, smoke = smoke * 1e4)
  for (form in c("A", "B", "C")) {
    plain <- qv_fit(f, data = wheeze, form = form)
    scaled <- expect_warning(qv_fit(f, data = big, form = form), NA)
    slope <- grepl("smoke", names(coef(plain)))
    expect_equal(unname(coef(scaled)[slope]) * 1e4, unname(coef(plain)[slope]), tolerance = 1e-7,
                 label = form)
    expect_equal(unname(coef(scaled)[!slope]), unname(coef(plain)[!slope]), tolerance = 1e-7,
                 label = form)
    expect_equal(scaled$loglik, plain$loglik, tolerance = 1e-12, label = form)
  }
})
