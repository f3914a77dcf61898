# In the manner of R's own make-no-segfault check: every exported function
# is called from a valid call with one argument at a time replaced by a
# wrong value: NULL, empty vectors, NA, NaN, infinities, wrong types and
# wrong lengths.  Nothing may crash the session; every value of a kind no
# argument accepts must stop with an R error.  The data have more than 16
# elements per array so that R allocates them outside its small-vector
# pages, where valgrind and R's bounds check see an overrun.
#
# Then the two ways a user stops a long native run: setTimeLimit(elapsed =
# 1) and SIGINT sent from a child process.  Each must stop a sampler run of
# hours within 2 seconds and leave the session usable: the same short run
# afterwards gives the same result as before.

nsf_data <- local({
  set.seed(11)
  y <- matrix(rbinom(80, 1, 0.4), 20, 4)
  x <- cbind(1, z1 = rnorm(20), z2 = rnorm(20))
  df <- data.frame(y1 = y[, 1], y2 = y[, 2], y3 = y[, 3], y4 = y[, 4],
                   z1 = x[, 2], z2 = x[, 3])
  s <- diag(17) + 0.05
  list(y = y, x = x, df = df, s = s, k = 18L)   # form B: 4 * 3 + 6 parameters
})

nsf_calls <- with(nsf_data, list(
  qv_chol = list(a = s),
  qv_inverse = list(a = s),
  qv_lu_solve = list(a = s, b = seq_len(17) / 17),
  qv_dmvnorm = list(x = seq_len(17) / 20, mean = double(17), sigma = s, log = TRUE),
  qv_rmvnorm = list(n = 2, mean = double(17), sigma = s),
  qv_interval = list(x = sin(1:40), alpha = 0.05),
  qv_patterns = list(m = 5),
  qv_loglik = list(beta = rep(0.1, k), y = y, x = x, form = "B", weights = rep(2, 20)),
  qv_logpost = list(beta = rep(0.1, k), y = y, x = x, form = "B",
                    prior_mean = double(k), prior_cov = diag(k)),
  qv_score = list(beta = rep(0.1, k), y = y, x = x, form = "B", weights = rep(2, 20),
                  hessian = TRUE),
  qv_runif = list(n = 20),
  qv_rnorm = list(n = 20, mean = 0, sd = 1),
  qv_set_seeds = list(seeds = c(1, 2, 3)),
  qv_seeds = list(),
  qv_threads = list(),
  qv_fit = list(formula = cbind(y1, y2, y3, y4) ~ z1 + z2, data = df, form = "B"),
  qv_sample = list(formula = cbind(y1, y2, y3, y4) ~ z1 + z2, data = df, form = "B",
                   n_iter = 20, n_burn = 5, n_chains = 1, progress = FALSE)
))
nsf_calls$qv_network_plot <- list(x = do.call(qv_fit, nsf_calls$qv_fit))
nsf_has_glmnet <- requireNamespace("glmnet", quietly = TRUE)
if (nsf_has_glmnet) {
  nsf_calls$qv_network <- list(formula = cbind(y1, y2, y3, y4) ~ z1 + z2, data = nsf_data$df)
}
nsf_calls$qv_continue <- list(object = do.call(qv_sample, nsf_calls$qv_sample), n_iter = 10,
                              progress = FALSE)
nsf_calls$qv_log_lik <- list(chains = nsf_calls$qv_continue$object)
# The convergence diagnostics and the no-U-turn sampler's statistics.
nsf_calls$qv_rhat <- list(x = matrix(sin(1:40), 20, 2))
nsf_calls$qv_ess_bulk <- nsf_calls$qv_rhat
nsf_calls$qv_ess_tail <- nsf_calls$qv_rhat
nsf_calls$qv_nuts_stats <- list(x = do.call(qv_sample, c(nsf_calls$qv_sample, sampler = "nuts")))

# Values no argument of the package accepts (NULL only where NULL is not
# the argument's default; "a" only for arguments that are not strings).
nsf_never <- list(
  "NULL" = NULL, "integer(0)" = integer(0), "double(0)" = double(0),
  "character(0)" = character(0), "logical(0)" = logical(0), "NA" = NA,
  "NA_real_" = NA_real_, "NaN" = NaN, "'a'" = "a", "list(1)" = list(1),
  "a function" = sum, "an environment" = globalenv(), "a factor" = factor(letters[1:20]),
  "1i" = 1i, "an NA 18 x 18 matrix" = matrix(NA_real_, 18, 18))
# Values that are wrong for most arguments but right for some: only no crash.
nsf_maybe <- list(
  "Inf" = Inf, "-Inf" = -Inf, "TRUE" = TRUE, "1:40" = 1:40, "a 20 x 20 matrix" = diag(20),
  "-1" = -1, "0" = 0, "0.5" = 0.5, "2^31" = 2^31, "1e300" = 1e300)

nsf_string_args <- c("form")

# "value", "error" for the package's own refusal of an argument (class
# qv_bad_argument), or the message of any other error: a check that let the
# value through to fail somewhere inside.
nsf_call <- function(f, args) {
  qv_set_seeds(c(1, 2, 3))
  grDevices::pdf(NULL)  # qv_network_plot draws
  on.exit(grDevices::dev.off())
  tryCatch({
    utils::capture.output(  # progress = TRUE draws a bar on the message stream
      invisible(suppressWarnings(do.call(f, args, envir = asNamespace("quorvel")))),
      type = "message")
    "value"
  }, qv_bad_argument = function(e) "error",
  error = function(e) paste("unchecked:", conditionMessage(e)))
}

test_that("the valid calls of the table are valid", {
  for (f in names(nsf_calls)) {
    expect_identical(nsf_call(f, nsf_calls[[f]]), "value", label = f)
  }
})

test_that("every exported function is in the table", {
  exported <- getNamespaceExports("quorvel")
  # new_qv_fit is the constructor of the fit class: it builds, it does not check.
  # qv_network needs the suggested package glmnet.
  expect_setequal(setdiff(exported, c("new_qv_fit", if (!nsf_has_glmnet) "qv_network")),
                  names(nsf_calls))
})

test_that("wrong arguments give an R error, never a crash", {
  for (f in names(nsf_calls)) {
    base <- nsf_calls[[f]]
    defaults <- formals(getExportedValue("quorvel", f))
    for (a in names(base)) {
      for (b in names(nsf_never)) {
        v <- nsf_never[[b]]
        if (is.null(v) && a %in% names(defaults) && is.null(defaults[[a]])) next
        if (identical(v, "a") && a %in% nsf_string_args) next
        args <- base
        args[a] <- list(v)
        expect_identical(nsf_call(f, args), "error", label = sprintf("%s(%s = %s)", f, a, b))
      }
      for (b in names(nsf_maybe)) {
        args <- base
        args[a] <- list(nsf_maybe[[b]])
        r <- nsf_call(f, args)
        expect_true(r %in% c("error", "value"), label = sprintf("%s(%s = %s): %s", f, a, b, r))
      }
    }
  }
})

test_that("methods on damaged result objects give R errors, never a crash", {
  # (small data and short chains: their warnings are beside the point here)
  fit <- suppressWarnings(do.call(qv_fit, nsf_calls$qv_fit))
  chains <- do.call(qv_sample, nsf_calls$qv_sample)
  damaged <- list(
    unclass(fit), structure(list(), class = class(fit)),
    structure(list(), class = class(chains)), structure(list(1:40), class = class(chains)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  # A valid evaluation before and after: what a verb wrote outside its own
  # objects (an overrun of the native arrays, the seed block) shows there.
  reference <- function() list(do.call(qv_loglik, nsf_calls$qv_loglik),
                               suppressWarnings(summary(chains)$table), qv_seeds())
  qv_set_seeds(c(4, 5, 6))
  before <- reference()
  verbs <- list(print = print, summary = summary, format = format, coef = coef, vcov = vcov,
                logLik = logLik, nobs = nobs, confint = confint, plot = plot)
  for (obj in damaged) {
    for (v in names(verbs)) {
      tryCatch(utils::capture.output(
        invisible(suppressWarnings(utils::capture.output(verbs[[v]](obj)))), type = "message"),
        error = function(e) NULL)
      expect_identical(qv_seeds(), before[[3]], label = paste(v, "leaves the seed block"))
    }
    expect_identical(tryCatch({ qv_continue(obj, n_iter = 5, progress = FALSE); "value" },
                              error = function(e) "error"), "error")
  }
  expect_identical(reference(), before)
})

# ---- interrupts -------------------------------------------------------

# The arguments of a sampler run of forty million iterations (a minute or
# two), for .Fortran straight, so that nothing of R's runs between the
# interrupt checks.  Long against the 2-second bound, yet finite: should an
# interrupt be lost, the test fails instead of holding the test run for
# hours.  The arguments are built before the limit or the signal is set: a
# time-limit error raised while R is still busy elsewhere, where it can be
# swallowed (the byte compiler catches errors; under valgrind compiling
# takes seconds), would leave the run without a limit.
nsf_run_args <- function(niter) {
  with(nsf_data, {
    m <- 2L; n <- 20L; p <- 3L; k <- p + 1L
    list("mha", niter = as.integer(niter), nburn = 0L, nthin = 1000000000L,
         nsave = 3L, seed1 = 11L, seed2 = 22L, seed3 = 33L,
         propcov = as.double(diag(0.01, k)), ncov = p, nint = 1L, npar = k,
         nvar = m, nobs = n, y = as.integer(y[, 1:2]), x = as.double(x),
         patterns = integer(2^m * m), beta = double(k), prop = double(k),
         pmean = double(k), pcov = as.double(diag(k)), samples = double(3 * k),
         accrate = double(1), ufac = double(k * (k + 1) / 2), acopy = double(k * k),
         ainv = double(k * k), zwork = double(k), vv = double(k), diff = double(k),
         indx = integer(k), PACKAGE = "quorvel")
  })
}
nsf_long <- nsf_run_args(40000000L)
nsf_short <- nsf_run_args(200L)

# The one bound on how long a stop may take.  Under valgrind every
# iteration is some fifty times slower.
nsf_stop_bound <- if (nzchar(Sys.getenv("QUORVEL_UNDER_VALGRIND"))) 20 else 2

# The short run in a fresh R process (NULL if that process fails): a session
# whose long run was stopped computes as one that never ran it.
nsf_fresh_short <- function() {
  args <- tempfile(fileext = ".rds")
  result <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  saveRDS(nsf_short, args)
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "invisible(loadNamespace('quorvel'))",
               sprintf("saveRDS(do.call(.Fortran, readRDS(%s)), %s)", deparse(args),
                       deparse(result))), script)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                    stdout = FALSE, stderr = FALSE, timeout = 120)
  if (identical(status, 0L)) readRDS(result) else NULL
}

test_that("setTimeLimit(elapsed = 1) stops a long sampler run and the session goes on", {
  before <- do.call(.Fortran, nsf_short)
  t0 <- proc.time()[["elapsed"]]
  msg <- tryCatch({
    setTimeLimit(elapsed = 1, transient = TRUE)
    do.call(.Fortran, nsf_long)
    "finished"
  }, error = function(e) conditionMessage(e))
  setTimeLimit()
  took <- proc.time()[["elapsed"]] - t0
  expect_match(msg, "elapsed time limit")
  expect_lt(took, nsf_stop_bound)
  expect_identical(do.call(.Fortran, nsf_short), before)
  expect_identical(nsf_fresh_short(), before)
})

test_that("SIGINT from a child process stops a long sampler run and the session goes on", {
  skip_on_os("windows")
  before <- do.call(.Fortran, nsf_short)
  t0 <- proc.time()[["elapsed"]]
  got <- tryCatch({
    # R's system(wait = FALSE) appends "&": without the parentheses the
    # sleep would run in the foreground and the signal could arrive while
    # system() itself still ignores SIGINT, and be lost.
    system(sprintf("(sleep 0.5; kill -INT %d)", Sys.getpid()), wait = FALSE)
    do.call(.Fortran, nsf_long)
    "finished"
  }, interrupt = function(i) "interrupted")
  took <- proc.time()[["elapsed"]] - t0
  expect_identical(got, "interrupted")
  expect_lt(took, nsf_stop_bound)
  expect_identical(do.call(.Fortran, nsf_short), before)
})
