# Posterior predictions of chains: every draw's prediction against the
# library's likelihood, the summaries against the draws.

d3 <- three_outcomes(n = 80)
# chains from matrices, whose new data are covariate matrices
ch <- qv_sample(y = as.matrix(d3[, c("y1", "y2", "y3")]), x = cbind(1, x1 = d3$x1), form = "B",
                n_iter = 600, n_burn = 200, n_chains = 2, seed = 4, progress = FALSE)
z <- qv_patterns(3)
nd <- cbind(1, x1 = c(-1, 0.5))

test_that("predictions at every draw match the library's probabilities", {
  beta <- as.matrix(ch)
  pat <- predict(ch, nd, type = "pattern", draws = TRUE)
  marg <- predict(ch, nd, draws = TRUE)
  expect_identical(dim(pat$draws), c(1200L, 2L, 8L))
  expect_identical(colnames(pat$fit), apply(z, 1, paste0, collapse = ""))
  for (s in c(1, 1200)) {
    for (i in 1:2) {
      ref <- library_pattern_probs(beta[s, ], nd[i, ], "B", 3)
      expect_close(pat$draws[s, i, ], ref, tol = 1e-12)
      expect_close(marg$draws[s, i, ], colSums(ref * z), tol = 1e-12)
    }
  }
  expect_equal(marg$fit, apply(marg$draws, c(2, 3), mean), ignore_attr = TRUE)
  iv <- qv_interval(marg$draws[, 2, ], alpha = 0.05)
  expect_equal(marg$lower[2, ], iv[, "hpd_lower"], ignore_attr = TRUE)
  expect_equal(marg$upper[2, ], iv[, "hpd_upper"], ignore_attr = TRUE)
  et <- predict(ch, nd, interval = "equal-tail", level = 0.8)
  iv <- qv_interval(marg$draws[, 1, ], alpha = 0.2)
  expect_equal(et$lower[1, ], iv[, "et_lower"], ignore_attr = TRUE)
  expect_null(et$draws)
})

test_that("conditional and link predictions of the chains' own rows", {
  beta <- as.matrix(ch)
  cond <- predict(ch, type = "conditional", draws = TRUE)
  link <- predict(ch, type = "link")
  expect_identical(dim(cond$fit), c(80L, 3L))
  y <- as.matrix(d3[, c("y1", "y2", "y3")])
  i <- 17
  ref <- library_pattern_probs(beta[5, ], c(1, d3$x1[i]), "B", 3)
  with1 <- y[i, ]; with1[2] <- 1
  with0 <- y[i, ]; with0[2] <- 0
  p1 <- ref[which(colSums(t(z) == with1) == 3)]
  p0 <- ref[which(colSums(t(z) == with0) == 3)]
  expect_close(cond$draws[5, i, 2], p1 / (p1 + p0), tol = 1e-12)
  expect_close(link$fit[i, 3], mean(beta[, 5] + beta[, 6] * d3$x1[i]), tol = 1e-12)
  expect_error(predict(ch, nd, type = "conditional"), "^'outcomes' is needed")
  expect_error(predict(ch, nd[, 1, drop = FALSE]), "^'newdata' must be a numeric covariate matrix")
  expect_error(predict(ch, level = 1), "^'level' must be")
  expect_error(predict(ch, interval = "hdi"), "^'interval' must be one of")
})

test_that("chains that carry their formula's terms take a data frame as newdata", {
  fit <- qv_fit(cbind(y1, y2, y3) ~ x1, data = d3, form = "B")
  with_terms <- ch
  attr(with_terms, "terms") <- fit$terms
  expect_identical(predict(with_terms, data.frame(x1 = c(-1, 0.5)))$fit,
                   predict(ch, nd)$fit)
})

test_that("repeated rows get the predictions of their first occurrence", {
  rep_rows <- nd[c(2, 1, 2, 2, 1), ]
  p <- predict(ch, rep_rows, type = "pattern", draws = TRUE)
  one <- predict(ch, nd, type = "pattern", draws = TRUE)
  expect_identical(p$fit, one$fit[c(2, 1, 2, 2, 1), ])
  expect_identical(p$lower, one$lower[c(2, 1, 2, 2, 1), ])
  expect_identical(p$draws, one$draws[, c(2, 1, 2, 2, 1), ])
})
