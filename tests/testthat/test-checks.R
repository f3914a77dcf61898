# The internal checks: what they accept and return, and the sizes and names
# they derive.  Expected values come from the parameter layout of the three
# forms (worked by hand for m = 3, p = 2) and from identities.

check_form <- quorvel:::check_form
check_count <- quorvel:::check_count
check_seed <- quorvel:::check_seed
check_spd <- quorvel:::check_spd
check_vector <- quorvel:::check_vector
check_prior <- quorvel:::check_prior
form_dim <- quorvel:::form_dim
param_names <- quorvel:::param_names
design_data <- quorvel:::design_data
check_patterns_cost <- quorvel:::check_patterns_cost

test_that("accepted forms, counts and seeds come back converted", {
  cases <- list(
    list(quote(check_form("a")), "A"),
    list(quote(check_form("C")), "C"),
    list(quote(check_count(3, "n")), 3L),
    list(quote(check_count(0, "n", min = 0)), 0L),
    list(quote(check_count(2147483647, "n")), .Machine$integer.max),
    list(quote(check_seed(c(5, 6, 7))), c(5L, 6L, 7L)),
    list(quote(check_seed(c(30268, 30306, 30322))), c(30268L, 30306L, 30322L)),
    # one number s stands for (1 + s mod 30268, 1 + (3s+1) mod 30306, 1 + (7s+2) mod 30322)
    list(quote(check_seed(1)), c(2L, 5L, 10L)),
    # s = 30268: 1 + 0, 1 + 90805 mod 30306 = 30194, 1 + 211878 mod 30322 = 29947
    list(quote(check_seed(30268)), c(1L, 30194L, 29947L)),
    list(quote(check_vector(c(a = 1, b = 2), 2, "v")), c(1, 2)),
    list(quote(check_vector(matrix(1:3, 1), 3, "v")), c(1, 2, 3))
  )
  for (cs in cases) {
    expect_identical(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]]))
  }
})

test_that("parameter counts and names follow the layout of each form", {
  # m = 3 outcomes, p = 2 columns: the worked layouts.
  yn <- c("y1", "y2", "y3")
  xn <- c("(Intercept)", "x1")
  pairs <- c("y1:y2", "y1:y3", "y2:y3")
  expected <- list(
    A = c("(Intercept)", "x1", pairs),
    B = c("y1:(Intercept)", "y1:x1", "y2:(Intercept)", "y2:x1", "y3:(Intercept)", "y3:x1",
          pairs),
    C = c("y1:(Intercept)", "y2:(Intercept)", "y3:(Intercept)", "x1", pairs))
  for (f in names(expected)) {
    expect_identical(param_names(f, yn, xn), expected[[f]], label = f)
    expect_identical(form_dim(f, 3, 2), length(expected[[f]]), label = f)
  }
  # Identity over a grid: the names are as many as the form's parameters
  # and unique.
  for (f in c("A", "B", "C")) for (m in 1:5) for (p in 1:4) {
    xn <- c("(Intercept)", sprintf("x%d", seq_len(p - 1)))
    nm <- param_names(f, sprintf("y%d", seq_len(m)), xn)
    expect_identical(length(nm), form_dim(f, m, p), label = paste(f, m, p))
    expect_false(anyDuplicated(nm) > 0, label = paste(f, m, p))
  }
})

test_that("check_spd accepts symmetric positive definite matrices only", {
  good <- matrix(c(4, 2, 2, 3), 2)
  expect_identical(check_spd(good, 2, "s"), good)
  expect_identical(check_spd(2.5, 1, "s"), matrix(2.5, 1, 1))
  bad <- list(not_symmetric = matrix(c(4, 2, 1, 3), 2),
              indefinite = matrix(c(1, 2, 2, 1), 2),
              singular = matrix(1, 2, 2),
              not_finite = matrix(c(1, NA, NA, 1), 2),
              wrong_size = diag(3))
  for (nm in names(bad)) {
    expect_error(check_spd(bad[[nm]], 2, "prior_cov"), "^'prior_cov' ",
                 class = "qv_bad_argument", label = nm)
  }
})

test_that("check_prior fills the default prior and recycles one number", {
  expect_identical(check_prior(NULL, NULL, 3), list(mean = c(0, 0, 0), cov = diag(100, 3)))
  expect_identical(check_prior(1, 4, 2), list(mean = c(1, 1), cov = diag(4, 2)))
})

test_that("the pattern cost check refuses too many outcomes and says what they cost", {
  expect_silent(check_patterns_cost(20, 1))
  expect_silent(check_patterns_cost(4, 537))
  e <- expect_error(check_patterns_cost(21, 1), class = "qv_bad_argument")
  # 2^21 rows x 21 columns x 4 bytes = 168 MiB
  expect_match(conditionMessage(e), "2^21 = 2,097,152 patterns", fixed = TRUE)
  expect_match(conditionMessage(e), "168.0 MiB", fixed = TRUE)
  e <- expect_error(check_patterns_cost(16, 5000), class = "qv_bad_argument")
  expect_match(conditionMessage(e), "327,680,000 pattern scores", fixed = TRUE)
})

test_that("the formula and the matrix interface give the same design", {
  set.seed(3)
  df <- data.frame(a = rbinom(12, 1, 0.5), b = rbinom(12, 1, 0.5) == 1,
                   z = rnorm(12), f = factor(rep(c("u", "v", "w"), 4)))
  from_formula <- design_data(cbind(a, b) ~ z + f, df)
  from_matrices <- design_data(y = cbind(a = df$a, b = df$b),
                               x = cbind(1, z = df$z, fv = df$f == "v", fw = df$f == "w"))
  # a formula design also carries what new data need (terms, xlevels, contrasts)
  common <- names(from_matrices)
  expect_identical(from_formula[common], from_matrices)
  expect_identical(setdiff(names(from_formula), common), c("terms", "xlevels", "contrasts"))
  expect_identical(from_formula$xnames, c("(Intercept)", "z", "fv", "fw"))
  expect_identical(design_data(cbind(a, b) ~ ., df)[common], from_formula[common])   # `.`: all but the outcomes
  expect_type(from_formula$y, "integer")
  no_intercept <- design_data(cbind(a, b) ~ z - 1, df)
  expect_identical(no_intercept$x, matrix(df$z, ncol = 1))
  # x = NULL is the intercept alone; unnamed columns get default names
  d <- design_data(y = matrix(c(0, 1, 1, 0), 2), x = NULL)
  expect_identical(d$x, matrix(1, 2, 1))
  expect_identical(d$ynames, c("y1", "y2"))
  expect_identical(d$xnames, "(Intercept)")
})

test_that("errors name variables of the formula that do not exist", {
  df <- data.frame(a = c(0, 1), b = c(1, 0), z = c(1, 2))
  e <- expect_error(design_data(cbind(a, bb) ~ z + zz, df), class = "qv_bad_argument")
  expect_identical(e$arg, "formula")
  expect_match(conditionMessage(e), "bb, zz", fixed = TRUE)
})
