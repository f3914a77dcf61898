# Chains of both samplers run in parallel, on forked cores, on a socket
# cluster and under a future plan, are identical to the same chains run
# serially.

parallel_data <- function() {
  set.seed(13)
  n <- 70
  x1 <- rnorm(n)
  y1 <- rbinom(n, 1, plogis(x1))
  y2 <- rbinom(n, 1, plogis(-0.5 + y1))
  data.frame(y1, y2, x1)
}

samplers <- c("rwmh", "nuts")

run_chains <- function(sampler, ...) {
  qv_sample(sampler = sampler, cbind(y1, y2) ~ x1, data = parallel_data(), form = "C",
            n_iter = 150, n_burn = 25, n_thin = 2, n_chains = 3, seed = 31, ...)
}

test_that("chains on forked cores equal serial chains", {
  skip_on_os("windows")
  skip_if(parallel::detectCores() < 2, "one core")
  for (sampler in samplers) {
    serial <- run_chains(sampler)
    expect_identical(run_chains(sampler, cores = 2), serial, label = sampler)
    expect_identical(qv_continue(serial, 30, cores = 2, progress = FALSE),
                     qv_continue(serial, 30, progress = FALSE), label = sampler)
  }
})

test_that("chains on a socket cluster equal serial chains", {
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
  for (sampler in samplers) {
    serial <- run_chains(sampler)
    expect_identical(run_chains(sampler, cluster = cl), serial, label = sampler)
    pieces <- NULL
    capture.output(pieces <- run_chains(sampler, cluster = cl, progress = TRUE),
                   type = "message")
    expect_identical(pieces, serial, label = sampler)
  }
})

test_that("chains under a multisession future plan equal serial chains", {
  # future sets the plan, future.apply runs the chains under it: both needed
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old))
  for (sampler in samplers) {
    serial <- run_chains(sampler)
    expect_identical(run_chains(sampler, use_future = TRUE), serial, label = sampler)
  }
})

# Enough distinct rows at m = 8 for two blocks of the engine's loop (455
# rows each), so that 2 threads run a team of 2.
threaded_data <- function() {
  set.seed(29)
  n <- 600
  x <- cbind(1, rnorm(n))
  y <- matrix(rbinom(n * 8, 1, plogis(-0.3 + 0.5 * x[, 2])), n, 8)
  list(y = y, x = x)
}

test_that("a process forked after a threaded fit runs the engine on threads", {
  # The parent's fit starts OpenMP's pool of threads, which a forked child
  # does not inherit: the child's chain on 2 threads must finish (it takes
  # about a second, and used to wait forever) with the draws of the same
  # chain run here.
  skip_on_os("windows")
  d <- threaded_data()
  sample_one <- function() {
    qv_sample(y = d$y, x = d$x, form = "C", n_iter = 20, n_burn = 20, n_chains = 1,
              seed = 3, progress = FALSE)
  }
  withr_options(list(quorvel.threads = 2L), qv_fit(y = d$y, x = d$x, form = "C"))
  r <- here_and_forked(sample_one)
  expect_false(is.null(r$child), label = "the forked child's result")
  expect_identical(r$child, r$here)
})

test_that("chains forked after a threaded fit equal serial chains", {
  skip_on_os("windows")
  skip_if(parallel::detectCores() < 2, "one core")
  d <- threaded_data()
  run <- function(...) {
    qv_sample(y = d$y, x = d$x, form = "C", n_iter = 20, n_burn = 20, n_chains = 2,
              seed = 5, progress = FALSE, ...)
  }
  withr_options(list(quorvel.threads = 2L), {
    fit <- qv_fit(y = d$y, x = d$x, form = "C")
    serial <- run()
    forked <- run(cores = 2)
  })
  expect_identical(forked, serial)
})
