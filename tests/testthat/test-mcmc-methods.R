# summary(), print() and plot() of qv_mcmc results.

methods_chains <- function(n_chains = 3) {
  set.seed(2)
  n <- 90
  x1 <- rnorm(n)
  y1 <- rbinom(n, 1, plogis(0.4 * x1))
  y2 <- rbinom(n, 1, plogis(-0.3 + 0.9 * y1))
  qv_sample(sampler = "rwmh", cbind(y1, y2) ~ x1, data = data.frame(y1, y2, x1), form = "B",
            n_iter = 400, n_burn = 100, n_chains = n_chains, seed = 9)
}

test_that("summary() pools the chains: its parts against independent computations", {
  ch <- methods_chains()
  s <- suppressWarnings(summary(ch, alpha = 0.1))
  pooled <- as.matrix(ch)
  tab <- s$table
  expect_identical(rownames(tab), colnames(pooled))
  expect_identical(names(tab), c("mean", "sd", "hpd_lower", "hpd_upper", "et_lower",
                                 "et_upper", "ess_bulk", "ess_tail", "rhat"))
  expect_close(tab$mean, unname(colMeans(pooled)), tol = 1e-14)
  expect_close(tab$sd, unname(apply(pooled, 2, sd)), tol = 1e-12)
  # the interval ends are sample values (helper-intervals.R)
  expect_identical(unname(as.matrix(tab[, c("hpd_lower", "hpd_upper", "et_lower", "et_upper")])),
                   unname(t(apply(pooled, 2, direct_intervals, alpha = 0.1))))
  # intervals hold the bulk and nest: the HPD interval is never wider
  expect_true(all(tab$hpd_lower < tab$mean & tab$mean < tab$hpd_upper))
  expect_true(all(tab$hpd_upper - tab$hpd_lower <= tab$et_upper - tab$et_lower))
  expect_identical(s$acceptance, attr(ch, "acceptance"))
  # the caller's draws are not sorted by the intervals
  expect_identical(ch, methods_chains())
  # R-hat and the ESS of Vehtari et al. (2021), per parameter over the
  # chains, as the posterior package computes them
  skip_if_not_installed("posterior")
  per_par <- function(f) vapply(seq_len(ncol(pooled)), function(j)
    suppressWarnings(f(vapply(ch, function(c) c[, j], double(coda::niter(ch))))), double(1))
  expect_equal(tab$ess_bulk, per_par(posterior::ess_bulk), tolerance = 1e-12)
  expect_equal(tab$ess_tail, per_par(posterior::ess_tail), tolerance = 1e-12)
  expect_equal(tab$rhat, per_par(posterior::rhat), tolerance = 1e-12)
})

test_that("summary() of chains that never move: exact pooled moments and intervals", {
  # A vanishing proposal keeps each chain at its start (no start is 0, where
  # a step of 1e-150 would still show), so the pooled draws
  # are 400 copies of each chain's start: the mean and sd of the starts
  # weighted alike, and (alpha = 0.1, 1200 draws: ranks 60 and 1140, width
  # 1080) both intervals run from the least start to the largest.
  set.seed(2)
  d <- data.frame(y1 = rbinom(40, 1, 0.5), y2 = rbinom(40, 1, 0.5), x1 = rnorm(40))
  start <- rbind(c(1, -2, 0.5, 0.125, 4), c(2, -1, 0.25, 1, 2), c(3, -3, 0.75, 2, 3))
  ch <- qv_sample(cbind(y1, y2) ~ x1, data = d, form = "B", n_iter = 400, n_burn = 0,
                  n_chains = 3, start = start, proposal = diag(1e-300, 5), seed = 4,
                  sampler = "rwmh")
  # chains that stay where they start do not mix: summary() says so
  expect_warning(tab <- summary(ch, alpha = 0.1)$table, "R-hat above 1.01 (worst Inf)",
                 fixed = TRUE)
  expect_identical(tab$mean, colMeans(start))
  expect_close(tab$sd, sqrt(400 * colSums(sweep(start, 2, colMeans(start))^2) / 1199))
  expect_identical(tab$hpd_lower, apply(start, 2, min))
  expect_identical(tab$hpd_upper, apply(start, 2, max))
  expect_identical(tab$et_lower, apply(start, 2, min))
  expect_identical(tab$et_upper, apply(start, 2, max))
})

test_that("one chain gets the split R-hat of its two halves", {
  ch <- methods_chains(1)
  s <- suppressWarnings(summary(ch))
  expect_false(anyNA(s$table$rhat))
  expect_identical(s$table$rhat, vapply(1:5, function(j) qv_rhat(ch[[1]][, j]), 1))
})

test_that("summary() warns about R-hat, low ESS and divergences", {
  ch <- methods_chains()
  w <- character(0)
  s <- withCallingHandlers(summary(ch), warning = function(e) {
    w <<- c(w, conditionMessage(e))
    invokeRestart("muffleWarning")
  })
  # 3 x 400 random-walk draws of 5 parameters: fewer than 400 effective.
  expect_true(any(grepl("^bulk or tail ESS below 400 \\(lowest [0-9]+\\) for: ", w)))
  expect_identical(w, s$warnings)
  expect_true(any(grepl("^Warning: bulk or tail ESS below 400", format(s))))
  # Chains stuck apart: R-hat far above 1.01.
  stuck <- qv_sample(sampler = "rwmh", cbind(y1, y2) ~ x1, data = data.frame(y1 = rep(0:1, 20),
                     y2 = rep(c(0, 0, 1, 1), 10), x1 = rnorm(40)), form = "A",
                     n_iter = 50, n_burn = 0, n_chains = 2, start = rbind(c(-3, 0, 0), c(3, 0, 0)),
                     proposal = diag(1e-6, 3), seed = 3, progress = FALSE)
  w <- character(0)
  withCallingHandlers(summary(stuck), warning = function(e) {
    w <<- c(w, conditionMessage(e))
    invokeRestart("muffleWarning")
  })
  expect_true(any(grepl("^R-hat above 1.01 \\(worst [0-9.]+\\) for: ", w)))
  expect_output(suppressWarnings(print(stuck)), "Warning: R-hat above 1.01")
})

test_that("print() and the summary's print() show the run and every parameter", {
  ch <- methods_chains()
  out <- capture.output(print(ch))
  expect_identical(out[1:2], c("Metropolis-Hastings chains of model form B",
                               "3 chains x 400 draws: iterations 101 to 500 by 1, after 100 of burn-in"))
  lines <- capture.output(print(suppressWarnings(summary(ch))))
  for (p in colnames(ch[[1]])) expect_true(any(grepl(p, lines, fixed = TRUE)), label = p)
  expect_true(any(grepl("HPD 95%", lines, fixed = TRUE)))
  expect_true(any(grepl("R-hat", lines, fixed = TRUE)))
  expect_true(any(grepl("bulk ESS", lines, fixed = TRUE)))
  expect_true(any(grepl("tail ESS", lines, fixed = TRUE)))
})

test_that("plot() draws trace and density pages and refuses unknown parameters", {
  ch <- methods_chains(2)
  file <- tempfile(fileext = "-%d.png")
  grDevices::png(file, width = 900, height = 700)
  plot(ch)
  plot(ch, type = "density", pars = c("y1:y2", "y2:x1"))
  grDevices::dev.off()
  pages <- sprintf(file, 1:3)
  expect_true(all(file.exists(pages)))
  expect_true(all(file.size(pages) > 5000))
  err <- expect_error(plot(ch, pars = "nonesuch"), class = "qv_bad_argument")
  expect_identical(err$arg, "pars")
})
