# window(), coef() and vcov() of chains.  A window that ends with the run
# continues into the same draws as the window of the continued run: the
# sampler's stream does not depend on which iterations are stored.

window_chains <- function(n_iter = 120, n_thin = 1) {
  set.seed(8)
  d <- data.frame(z = rnorm(50))
  d$y1 <- rbinom(50, 1, plogis(d$z))
  d$y2 <- rbinom(50, 1, 0.4)
  qv_sample(cbind(y1, y2) ~ z, data = d, n_iter = n_iter, n_burn = 30, n_thin = n_thin,
            n_chains = 2, seed = 9, progress = FALSE, sampler = "rwmh")
}

test_that("a window of a no-U-turn run keeps its sampler's statistics of the draws kept", {
  set.seed(8)
  d <- data.frame(z = rnorm(50))
  d$y1 <- rbinom(50, 1, plogis(d$z))
  d$y2 <- rbinom(50, 1, 0.4)
  ch <- qv_sample(cbind(y1, y2) ~ z, data = d, n_iter = 60, n_burn = 30, n_chains = 2,
                  seed = 9, progress = FALSE)
  expect_identical(window(ch), ch)
  w <- window(ch, start = 61, thin = 3)
  st <- qv_nuts_stats(ch)
  wst <- qv_nuts_stats(w)
  expect_identical(wst, st[st$iteration %in% seq(61, 90, by = 3), ], ignore_attr = TRUE)
  # its acceptance: the mean acceptance statistic of the draws it keeps
  expect_identical(attr(w, "acceptance"),
                   unname(vapply(split(wst$accept_stat, wst$chain), mean, double(1))))
  expect_false(identical(attr(w, "acceptance"), attr(ch, "acceptance")))
})

test_that("a window keeps the class and continues as the window of the continued run", {
  ch <- window_chains()
  expect_identical(window(ch), ch)
  cases <- list(list(start = 101), list(start = 62, thin = 2), list(thin = 4, start = 40))
  for (args in cases) {
    label <- paste(names(args), args, sep = " = ", collapse = ", ")
    w <- do.call(window, c(list(ch), args))
    expect_s3_class(w, "qv_mcmc")
    expect_identical(coda::mcpar(w[[2]])[c(1, 3)], c(args$start, if (is.null(args$thin)) 1
                                                                  else args$thin),
                     label = label)
    expect_identical(qv_continue(w, 45, progress = FALSE),
                     do.call(window, c(list(qv_continue(ch, 45, progress = FALSE)), args)),
                     label = label)
    expect_output(suppressWarnings(print(summary(w))), "after", label = label)   # short chains: ESS warnings
  }
  # Thinned runs: a window of every other stored draw of a run thinned by 3.
  th <- window_chains(n_thin = 3)
  w <- window(th, start = 36, thin = 6)
  expect_identical(qv_continue(w, 60, progress = FALSE),
                   window(qv_continue(th, 60, progress = FALSE), start = 36, thin = 6))
})

test_that("windows that are no stretch of a run are refused by qv_continue()", {
  ch <- window_chains()
  for (w in list(window(ch, end = 100), window(ch, start = 31, thin = 2))) {
    expect_s3_class(w, "qv_mcmc")
    e <- expect_error(qv_continue(w, 10), class = "qv_bad_argument")
    expect_match(conditionMessage(e), "^'object' was cut by window\\(\\)")
  }
})

test_that("coef() and vcov() of chains are the mean and covariance of all chains' draws", {
  ch <- window_chains()
  s <- suppressWarnings(summary(ch))$table   # short chains: ESS warnings
  pooled <- rbind(unclass(ch[[1]]), unclass(ch[[2]]))
  expect_identical(names(coef(ch)), rownames(s))
  expect_close(coef(ch), s$mean, tol = 1e-14)
  expect_close(unname(sqrt(diag(vcov(ch)))), s$sd, tol = 1e-12)
  expect_close(unname(vcov(ch)[1, 3]),
               sum((pooled[, 1] - mean(pooled[, 1])) * (pooled[, 3] - mean(pooled[, 3]))) /
                 (nrow(pooled) - 1), tol = 1e-12)
  expect_identical(dimnames(vcov(ch)), list(rownames(s), rownames(s)))
})
