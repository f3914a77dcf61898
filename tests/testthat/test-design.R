# The data handling of the formula interface against glm's own: weights
# evaluated in the data, rows with missing values dropped by na.action, and
# the terms, factor levels and contrasts kept for predictions on new data.
# Weighted chains against the same chains on the rows repeated by hand.

design_data <- quorvel:::design_data
plain <- function(m) matrix(as.double(m), nrow(m))

design_fixture <- function() {
  set.seed(21)
  n <- 40
  d <- data.frame(z = rnorm(n), f = factor(sample(c("u", "v", "w"), n, TRUE)),
                  Freq = rpois(n, 2) + 1)
  d$y1 <- rbinom(n, 1, plogis(d$z))
  d$y2 <- rbinom(n, 1, 0.4)
  d
}

test_that("weights, na.action, terms, levels and contrasts are glm's", {
  d <- design_fixture()
  d$z[c(3, 17)] <- NA
  d$f[25] <- NA
  # glm on the first outcome alone: the same rows, weights and factor
  # coding, computed by R's own model fitting.
  ref <- suppressWarnings(glm(y1 ~ z + f, family = binomial(), data = d, weights = Freq))
  fit <- qv_fit(cbind(y1, y2) ~ z + f, data = d, form = "B", weights = Freq)
  expect_identical(fit$na.action, ref$na.action)
  expect_identical(fit$xlevels, ref$xlevels)
  expect_identical(fit$contrasts, ref$contrasts)
  expect_identical(fit$weights, unname(ref$prior.weights))
  expect_identical(plain(fit$x), plain(model.matrix(ref)))
  expect_identical(fit$nobs, sum(ref$prior.weights))   # frequency weights: their sum
  expect_equal(attr(fit$terms, "response"), 0)
  expect_identical(attr(fit$terms, "term.labels"), c("z", "f"))
  # The terms rebuild the covariate matrix from new data.
  mf <- model.frame(fit$terms, d[-fit$na.action, ], xlev = fit$xlevels)
  expect_identical(plain(model.matrix(fit$terms, mf, contrasts.arg = fit$contrasts)),
                   plain(fit$x))
  # A vector of weights is the same as the column.
  dd <- design_data(cbind(y1, y2) ~ z + f, d, weights = d$Freq)
  expect_identical(dd$weights, fit$weights)
  expect_identical(dd$na.action, fit$na.action)
  # No weights: all 1; nothing dropped: NULL.
  full <- design_data(cbind(y1, y2) ~ z, design_fixture())
  expect_identical(full$weights, rep(1, 40))
  expect_null(full$na.action)
  expect_null(design_data(y = cbind(0:1, 1:0))$terms)
})

test_that("the default na.action drops rows; na.exclude and options(na.action) are honoured", {
  d <- design_fixture()
  d$z[c(5, 9)] <- NA
  fit <- qv_fit(cbind(y1, y2) ~ z, data = d)
  complete <- qv_fit(cbind(y1, y2) ~ z, data = d[-c(5, 9), ])
  expect_identical(coef(fit), coef(complete))
  expect_identical(as.vector(fit$na.action), c(5L, 9L))
  expect_s3_class(fit$na.action, "omit")
  expect_match(capture.output(print(fit)), "(2 rows dropped for missing values by na.action)",
               fixed = TRUE, all = FALSE)
  expect_match(capture.output(print(summary(fit))),
               "(2 rows dropped for missing values by na.action)", fixed = TRUE, all = FALSE)
  expect_false(any(grepl("dropped", capture.output(print(complete)))))
  expect_s3_class(qv_fit(cbind(y1, y2) ~ z, data = d, na.action = na.exclude)$na.action,
                  "exclude")
  withr_old <- options(na.action = "na.fail")
  on.exit(options(withr_old))
  e <- expect_error(qv_fit(cbind(y1, y2) ~ z, data = d), class = "qv_bad_argument")
  expect_match(conditionMessage(e), "2 missing values (NA) in variable 'z' (rows 5, 9)",
               fixed = TRUE)
  # A missing outcome, as a missing row (complete cases), is named by its
  # column of the response.
  d <- design_fixture()
  d$y2[c(2, 4, 6)] <- NA
  e <- expect_error(qv_fit(cbind(y1, y2) ~ z, data = d, na.action = "na.fail",
                           na.outcomes = "omit"),
                    class = "qv_bad_argument")
  expect_match(conditionMessage(e), "variable 'y2' (rows 2, 4, 6)", fixed = TRUE)
})

test_that("bad weights and na.action stop naming the argument", {
  d <- design_fixture()
  y <- as.matrix(d[, c("y1", "y2")])
  neg <- replace(d$Freq, 3, -1)
  cases <- list(
    list(quote(qv_fit(cbind(y1, y2) ~ z, data = d, weights = neg)), "weights", "-1 at element 3"),
    list(quote(qv_fit(cbind(y1, y2) ~ z, data = d, weights = replace(Freq, 7, NA))), "weights",
         "NA at element 7"),
    list(quote(qv_fit(cbind(y1, y2) ~ z, data = d, weights = Freq[-1])), "weights",
         "one value per observation (40), not 39"),
    list(quote(qv_fit(cbind(y1, y2) ~ z, data = d, weights = f)), "weights", "a factor"),
    list(quote(qv_fit(cbind(y1, y2) ~ z, data = d, weights = no_such_column)), "weights",
         "no_such_column"),
    list(quote(qv_fit(cbind(y1, y2) ~ z, data = d, weights = 0 * Freq)), "weights", "all zero"),
    list(quote(qv_fit(y = y, weights = rep(1, 39))), "weights", "(40), not 39"),
    list(quote(qv_fit(y = y, na.action = na.omit)), "na.action", "only used with 'formula'"),
    list(quote(qv_fit(cbind(y1, y2) ~ z, data = d, na.action = "no_such_action")), "na.action",
         "no_such_action"),
    list(quote(qv_fit(cbind(y1, y2) ~ z, data = d, na.action = 3)), "na.action", "numeric"),
    list(quote(qv_fit(cbind(y1, y2) ~ z, data = d, na.action = sum)), "na.action",
         "fails on the model frame"),
    list(quote(qv_sample(cbind(y1, y2) ~ z, data = d, weights = Freq / 2, n_iter = 10)),
         "weights", "whole numbers"))
  for (cs in cases) {
    label <- paste(deparse(cs[[1]]), collapse = " ")
    e <- tryCatch(eval(cs[[1]]), error = identity)
    expect_s3_class(e, "qv_bad_argument")
    expect_identical(e$arg, cs[[2]], label = label)
    expect_match(conditionMessage(e), cs[[3]], fixed = TRUE, label = label)
  }
})

test_that("whole-number weights in qv_sample() count rows as copies, and are kept", {
  d <- design_fixture()[1:15, ]
  d$Freq[4] <- 0
  run <- function(data, ...) {
    qv_sample(cbind(y1, y2) ~ z, data = data, form = "A", n_iter = 60, n_burn = 10,
              n_chains = 2, seed = 5, progress = FALSE, ...)
  }
  weighted <- run(d, weights = Freq)
  repeated <- run(d[rep(seq_len(nrow(d)), d$Freq), ])
  expect_identical(unclass(as.matrix(weighted)), unclass(as.matrix(repeated)))
  expect_identical(attr(weighted, "final_seeds"), attr(repeated, "final_seeds"))
  expect_identical(attr(weighted, "data")$weights, as.double(d$Freq))
  expect_identical(nrow(attr(weighted, "data")$y), 15L)
  # The continuation repeats the rows the same way.
  expect_identical(unclass(as.matrix(qv_continue(weighted, 20, progress = FALSE))),
                   unclass(as.matrix(qv_continue(repeated, 20, progress = FALSE))))
})

test_that("chains keep the rows dropped, the terms, levels and contrasts", {
  d <- design_fixture()
  d$z[8] <- NA
  ch <- qv_sample(cbind(y1, y2) ~ z + f, data = d, n_iter = 30, n_burn = 5, n_chains = 1,
                  progress = FALSE)
  fit <- qv_fit(cbind(y1, y2) ~ z + f, data = d)
  data <- attr(ch, "data")
  expect_identical(data$na.action, fit$na.action)
  expect_identical(data$xlevels, fit$xlevels)
  expect_identical(data$contrasts, fit$contrasts)
  expect_identical(nrow(data$y), 39L)
  expect_identical(attr(data$terms, "term.labels"), c("z", "f"))
  expect_output(print(ch), "(1 row dropped for missing values by na.action)", fixed = TRUE)
  # (the short chains' convergence warnings are beside the point here)
  expect_output(suppressWarnings(print(summary(ch))),
                "(1 row dropped for missing values by na.action)", fixed = TRUE)
})

test_that("collinear covariates are refused, naming the column glm finds aliased", {
  d <- design_fixture()
  d$z2 <- rnorm(40)
  d$zsum <- d$z - 3 * d$z2                    # a linear combination of two others
  d$g <- factor(ifelse(d$f == "u", "a", "b"))  # a merge of the levels of f
  for (rhs in c("z + z2 + zsum", "z + f + g")) {
    ref <- suppressWarnings(glm(as.formula(paste("y1 ~", rhs)), binomial(), d))
    aliased <- names(which(is.na(coef(ref))))
    expect_length(aliased, 1L)
    e <- expect_error(qv_fit(as.formula(paste("cbind(y1, y2) ~", rhs)), data = d),
                      class = "qv_bad_argument")
    expect_match(conditionMessage(e), sprintf("'%s' is a linear combination", aliased),
                 fixed = TRUE, label = rhs)
  }
  # Scale alone is no rank deficiency.
  d$zbig <- 1e4 * d$z
  expect_s3_class(suppressWarnings(qv_fit(cbind(y1, y2) ~ zbig + f, data = d)), "qv_fit")
})

test_that("the rank check gives qr()'s rank and pivot on the weighted rows", {
  # Against R's own qr() (LINPACK's dqrdc2, tol 1e-11) of the rows of
  # positive weight times the square roots of their weights: a column just
  # inside and just outside the tolerance, one aliased early (so the pivot
  # moves it last), weights with zeros, fewer rows than columns.
  set.seed(11)
  n <- 30
  z <- rnorm(n)
  u <- rnorm(n)
  wr <- as.double(rpois(n, 2))
  cases <- list(
    list("full rank", cbind(1, z, u), rep(1, n)),
    list("aliased second column", cbind(1, 2 * z - 1, z, u), rep(1, n)),
    list("inside the tolerance", cbind(1, z, z + 1e-13 * u), rep(1, n)),
    list("outside the tolerance", cbind(1, z, z + 1e-8 * u), rep(1, n)),
    list("weights with zeros", cbind(1, z, u, z - u), wr),
    list("rescaled rows", cbind(1, 1e6 * z, u), c(rep(0.25, 10), rep(4, 20))),
    list("aliased only where the weight is positive",
         cbind(1, z, ifelse(seq_len(n) <= 5, u, 3 * z)), c(rep(0, 5), rep(1, n - 5))),
    list("fewer rows than columns", cbind(1, z, u, z * u)[1:3, ], c(1, 2, 1))
  )
  for (cs in cases) {
    x <- cs[[2]]
    w <- cs[[3]]
    use <- w > 0
    xw <- if (all(w == 1)) x else x[use, , drop = FALSE] * sqrt(w[use])
    q <- qr(xw, tol = 1e-11)
    got <- .ext_call(design_rank, unname(x), w, 1e-11)
    expect_identical(got, c(q$rank, q$pivot), label = cs[[1]])
  }
  expect_identical(.ext_call(design_rank, cbind(1, z, z + 1e-13 * u), rep(1, n), 1e-11)[1L],
                   2L)
})
