# The interval summary hpd_ against coda::HPDinterval on the same draws and
# against the sorted sample's order statistics.
#
# coda takes the window of gap = max(1, min(n - 1, round(n (1 - alpha))))
# steps (R's round: halves to even) and the first narrowest window
# (which.min); hpd_ takes w = nint((1 - h) n) - nint(h n) steps, h = alpha / 2,
# halves away from zero, and also keeps the first narrowest.  Where the two
# widths agree the intervals must be identical.

hpd_native <- function(x, alpha) {
  .Fortran("hpd", nsample = as.integer(length(x)), alpha = as.double(alpha),
           sample = as.double(x), lower = double(2), upper = double(2),
           PACKAGE = "quorvel")
}

# nint: the nearest whole number, halves away from zero.
nint <- function(v) sign(v) * floor(abs(v) + 0.5)

draws <- function(kind, n) {
  switch(kind,
         normal = rnorm(n),
         skewed = rgamma(n, shape = 1.5),
         bimodal = c(rnorm(n %/% 2, -2), rnorm(n - n %/% 2, 2, 0.5)),
         ties = sample(0:9, n, replace = TRUE) / 4)
}

test_that("the HPD interval is coda's wherever the two window widths agree", {
  set.seed(31)
  agreed <- 0
  for (kind in c("normal", "skewed", "bimodal", "ties")) {
    for (n in c(40, 101, 1000, 2001)) {
      for (alpha in c(0.05, 0.1, 0.2, 0.5)) {
        x <- draws(kind, n)
        h <- alpha * 0.5
        w <- nint((1 - h) * n) - nint(h * n)
        gap <- max(1, min(n - 1, round(n * (1 - alpha))))
        if (w != gap) next
        info <- sprintf("%s, n = %d, alpha = %g", kind, n, alpha)
        got <- hpd_native(x, alpha)
        want <- coda::HPDinterval(coda::mcmc(x), prob = 1 - alpha)
        expect_identical(c(got$lower[1], got$upper[1]), unname(want[1, ]), info = info)
        agreed <- agreed + 1
      }
    }
  }
  expect_gt(agreed, 50)  # 52 of the 64; elsewhere two roundings differ from one
})

test_that("the equal-tail limits are the order statistics nint(h n) and nint((1 - h) n)", {
  set.seed(32)
  cases <- expand.grid(kind = c("normal", "skewed", "ties"), n = c(20, 99, 500),
                       alpha = c(0.05, 0.1, 0.25, 1), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    info <- sprintf("%s, n = %d, alpha = %g", cs$kind, cs$n, cs$alpha)
    x <- draws(cs$kind, cs$n)
    got <- hpd_native(x, cs$alpha)
    sorted <- sort(x)
    h <- cs$alpha * 0.5
    expect_identical(got$sample, sorted, info = info)
    expect_identical(got$lower[2], sorted[nint(h * cs$n)], info = info)
    expect_identical(got$upper[2], sorted[nint((1 - h) * cs$n)], info = info)
    expect_lte(got$upper[1] - got$lower[1], got$upper[2] - got$lower[2])
  }
})

test_that("ranks outside the sample give NaN, not a read outside it", {
  x <- c(3, 1, 2, 5, 4, 6, 9, 8, 7, 10)
  # alpha 1.5: lo = 8 > hi = 3, no window; alpha 0: lo = 0.
  got <- hpd_native(x, 1.5)
  expect_identical(c(got$lower, got$upper), c(NaN, 8, NaN, 3))
  got <- hpd_native(x, 0)
  expect_identical(c(got$lower, got$upper), c(0, NaN, 0, 10))
})
