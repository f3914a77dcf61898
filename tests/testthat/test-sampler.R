# The native samplers mha_, mhb_, mhc_ called directly: reproducibility from
# the seeds, the advance of the uniform stream by T (npar + 1) variates
# (as many runif_ draws from the same seeds), and a chain continued from its
# final state and the seed block it left equals one long chain.  A run left through R's own rchkusr_ (a
# time limit, SIGINT) is tested in test-no-segfault.R.

# One sampler call, every argument named and converted.  pr holds the data
# and prior of one form; npar = k.
sampler_call <- function(pr, niter, nburn = 0L, nthin = 1L, nsave = niter %/% nthin,
                         seeds = c(101L, 202L, 303L), beta = pr$beta) {
  npar <- length(beta)
  k <- length(pr$pmean)
  m <- ncol(pr$y)
  .Fortran(paste0("mh", tolower(pr$form)),
           niter = as.integer(niter), nburn = as.integer(nburn), nthin = as.integer(nthin),
           nsave = as.integer(nsave), seed1 = as.integer(seeds[1]),
           seed2 = as.integer(seeds[2]), seed3 = as.integer(seeds[3]),
           propcov = as.double(pr$propcov), ncov = as.integer(ncol(pr$x)),
           nint = as.integer(m * (m - 1) / 2), npar = as.integer(npar), nvar = as.integer(m),
           nobs = as.integer(nrow(pr$y)), y = as.integer(pr$y), x = as.double(pr$x),
           patterns = integer(2^m * m), beta = as.double(beta), prop = double(npar),
           pmean = as.double(pr$pmean), pcov = as.double(pr$pcov),
           samples = double(nsave * npar), accrate = double(1),
           ufac = double(npar * (npar + 1) / 2), acopy = double(k * k), ainv = double(k * k),
           zwork = double(npar), vv = double(k), diff = double(k), indx = integer(k),
           PACKAGE = "quorvel")
}

# m = 2 outcomes, n = 30, an intercept and one covariate: k = 3 (A), 5 (B),
# 3 (C).
sampler_problem <- function(form, seed = 8) {
  set.seed(seed)
  n <- 30
  x <- cbind(1, rnorm(n))
  y <- cbind(rbinom(n, 1, 0.4), rbinom(n, 1, 0.6))
  k <- switch(form, A = 2 + 1, B = 2 * 2 + 1, C = 2 + 2 - 1 + 1)
  list(form = form, y = y, x = x, beta = rep(0.1, k), pmean = rep(0, k),
       pcov = diag(4, k), propcov = diag(0.08, k))
}

# The seed block after K uniform variates of the library from the seeds.
seeds_after <- function(seeds, K) {
  quorvel:::.glue_set_seeds(seeds)
  invisible(quorvel:::.glue_runif(K))
  quorvel:::.glue_seeds()
}

test_that("identical seeds give identical runs, other seeds other runs", {
  for (form in c("A", "B", "C")) {
    pr <- sampler_problem(form)
    a <- sampler_call(pr, niter = 300, nburn = 20, nthin = 3, seeds = c(5L, 6L, 7L))
    block_a <- quorvel:::.glue_seeds()
    b <- sampler_call(pr, niter = 300, nburn = 20, nthin = 3, seeds = c(5L, 6L, 7L))
    expect_identical(a, b, info = form)
    expect_identical(quorvel:::.glue_seeds(), block_a, info = form)
    other <- sampler_call(pr, niter = 300, nburn = 20, nthin = 3, seeds = c(5L, 6L, 8L))
    expect_false(identical(a$samples, other$samples), info = form)
    # The rate is the share of iterations that moved the chain: with every
    # state stored, the rows that differ from the one before (a continuous
    # proposal never lands on the state itself).
    all_rows <- sampler_call(pr, niter = 300, seeds = c(5L, 6L, 7L))
    draws <- rbind(pr$beta, matrix(all_rows$samples, 300))
    moved <- sum(rowSums(draws[-1, , drop = FALSE] != draws[-301, , drop = FALSE]) > 0)
    expect_identical(all_rows$accrate, moved / 300, info = form)
    expect_gt(moved, 0)
    expect_lt(moved, 300)
  }
})

test_that("a run of T iterations advances the seed block by T (npar + 1) variates", {
  cases <- list(list(form = "A", niter = 250, nburn = 50, seeds = c(1L, 2L, 3L)),
                list(form = "B", niter = 17, nburn = 0, seeds = c(30268L, 30306L, 30322L)),
                list(form = "C", niter = 0, nburn = 9, seeds = c(12345L, 23456L, 4567L)),
                list(form = "A", niter = 0, nburn = 0, seeds = c(77L, 88L, 99L)))
  for (cs in cases) {
    info <- sprintf("model %s, T = %d", cs$form, cs$niter + cs$nburn)
    pr <- sampler_problem(cs$form)
    npar <- length(pr$beta)
    out <- sampler_call(pr, niter = cs$niter, nburn = cs$nburn, seeds = cs$seeds)
    after_run <- quorvel:::.glue_seeds()
    expect_identical(after_run, seeds_after(cs$seeds, (cs$niter + cs$nburn) * (npar + 1)),
                     info = info)
  }
})

test_that("a chain continued from its final state and seeds equals one long chain", {
  for (form in c("A", "B", "C")) {
    pr <- sampler_problem(form)
    s0 <- c(2024L, 1111L, 999L)
    whole <- sampler_call(pr, niter = 400, seeds = s0)
    first <- sampler_call(pr, niter = 150, seeds = s0)
    # continued from the seed block the first run left
    second <- sampler_call(pr, niter = 250, seeds = quorvel:::.glue_seeds(), beta = first$beta)
    expect_identical(matrix(whole$samples, 400),
                     rbind(matrix(first$samples, 150), matrix(second$samples, 250)),
                     info = form)
    expect_identical(whole$beta, second$beta, info = form)
    expect_identical(round(whole$accrate * 400),
                     round(first$accrate * 150) + round(second$accrate * 250), info = form)
  }
})
