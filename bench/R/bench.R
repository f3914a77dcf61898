# bench.R - quorvel from R against what an R user would otherwise write or
# use, all in one run:
#   negll      the negative log-likelihood through .Fortran (argument copies
#              included) against a vectorised R likelihood written from the
#              model definition (pattern matrix, matrix products,
#              log-sum-exp), m = 1..12, n = 500, p = 3, forms A, B, C;
#   grouped    the same with n = 5000 drawn from 4 distinct covariate rows;
#   mha        mha_ against MCMCpack::MCMClogit with m = 1 (n = 1000, p = 5,
#              the same N(0, 4 I) prior, 20000 iterations);
#   mhb        mhb_ against mcmc::metrop with the R log posterior (m = 4,
#              n = 500, p = 3, 2000 iterations, the same proposal scale);
#   hpd        hpd_ against coda::HPDinterval on 1e4, 1e5, 1e6 draws, with
#              the intervals compared;
#   optim      qv_fit against the same optim + optimHess on the R likelihood;
#   fit        qv_fit (Newton, exact derivatives) against m = 2..12, n = 2000,
#              p = 3, form B, against the finite-difference BFGS path and
#              BFGS on the exact gradient, in the same run;
#   vgam       qv_fit against VGAM::vglm with loglinb2 (m = 2) and loglinb3
#              (m = 3) on the same data, log-likelihoods compared.
# Then reads the native Google Benchmark results (JSON) and writes
#   <out>/r.csv, <out>/fit.csv, <out>/native.csv, <out>/r.md, <out>/native.md,
#   <out>/summary.md and <out>/negll.png.
#
# Usage: Rscript bench/R/bench.R <out dir> <native json> [quick]
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args) >= 1) args[[1]] else "out/bench"
native_json <- if (length(args) >= 2) args[[2]] else file.path(out, "native.json")
quick <- length(args) >= 3 && args[[3]] == "quick"
dir.create(out, showWarnings = FALSE, recursive = TRUE)

suppressPackageStartupMessages({
  library(quorvel)
  library(bench)
})

min_time <- if (quick) 0.1 else 0.5
close_enough <- function(a, b) isTRUE(all.equal(a, b, tolerance = 1e-9))
results <- list()
record <- function(task, size, r_what, r_time, q_time, note = "", speedup = r_time / q_time) {
  results[[length(results) + 1L]] <<- data.frame(
    task = task, size = size, r_reference = r_what, r_seconds = r_time,
    quorvel_seconds = q_time, speedup = speedup, note = note,
    stringsAsFactors = FALSE)
  cat(sprintf("%-8s %-22s %-26s R %10.3g s  quorvel %10.3g s  x%7.2f %s\n", task, size,
              r_what, r_time, q_time, speedup, note))
}
median_s <- function(b, i) as.numeric(b$median[[i]])

# fr() against fq() by bench::mark in several short rounds, one right after
# the other, so that a change of load on a shared machine falls on both
# sides of a round: the times are the medians over the rounds of the
# bench::mark medians, the speed-up the median of the rounds' ratios.
# Iterations with a garbage collection are left out; the two results are
# checked against each other.
paired <- function(fr, fq, check = close_enough, rounds = if (quick) 2 else 7) {
  tr <- tq <- numeric(rounds)
  for (k in seq_len(rounds)) {
    b <- bench::mark(R = fr(), quorvel = fq(), check = check, min_time = min_time / 4,
                     time_unit = "s", memory = FALSE)
    tr[k] <- median_s(b, 1)
    tq[k] <- median_s(b, 2)
  }
  c(r = median(tr), q = median(tq), speedup = median(tr / tq))
}

# ---- data ------------------------------------------------------------------
npar_of <- function(form, m, p) {
  switch(form, A = p + m * (m - 1) / 2, B = p * m + m * (m - 1) / 2,
         C = m + p - 1 + m * (m - 1) / 2)
}
make_data <- function(form, m, n, p, distinct = 0, seed = 1) {
  set.seed(seed + 100 * m)
  rows <- if (distinct > 0) distinct else n
  pool <- cbind(1, matrix(rnorm(rows * (p - 1)), rows, p - 1))
  x <- if (distinct > 0) pool[sample.int(distinct, n, replace = TRUE), , drop = FALSE] else pool
  y <- matrix(rbinom(n * m, 1, 0.5), n, m)
  k <- npar_of(form, m, p)
  ncoef <- k - m * (m - 1) / 2
  beta <- c(0.3 * rnorm(ncoef), 0.2 * rnorm(k - ncoef))
  list(form = form, m = m, n = n, p = p, x = x, y = y, beta = beta)
}

# ---- the vectorised R likelihood, from the model definition ------------------
r_model <- function(m) {
  z <- as.matrix(expand.grid(rep(list(0:1), m)))[, m:1, drop = FALSE]
  pairs <- if (m >= 2) utils::combn(m, 2) else matrix(integer(0), 2, 0)
  list(z = z, pairs = pairs, zz = z[, pairs[1, ], drop = FALSE] * z[, pairs[2, ], drop = FALSE])
}
r_eta <- function(beta, x, form, m) {
  p <- ncol(x)
  switch(form,
         A = matrix(drop(x %*% beta[seq_len(p)]), nrow(x), m),
         B = x %*% matrix(beta[seq_len(p * m)], p, m),
         C = matrix(beta[seq_len(m)], nrow(x), m, byrow = TRUE) +
           drop(x[, -1, drop = FALSE] %*% beta[m + seq_len(p - 1)]))
}
r_negll <- function(beta, y, x, form, mod) {
  m <- ncol(y)
  p <- ncol(x)
  eta <- r_eta(beta, x, form, m)
  nint <- ncol(mod$pairs)
  base <- switch(form, A = p, B = p * m, C = m + p - 1)
  theta <- beta[base + seq_len(nint)]
  s <- eta %*% t(mod$z)
  if (nint > 0) s <- s + rep(drop(mod$zz %*% theta), each = nrow(s))
  top <- s[cbind(seq_len(nrow(s)), max.col(s, ties.method = "first"))]
  lse <- top + log(rowSums(exp(s - top)))
  observed <- rowSums(eta * y)
  if (nint > 0) {
    observed <- observed + drop((y[, mod$pairs[1, ], drop = FALSE] *
                                   y[, mod$pairs[2, ], drop = FALSE]) %*% theta)
  }
  sum(lse - observed)
}

# ---- the library through .Fortran, every argument converted at the call ------
q_negll <- function(beta, y, x, form) {
  m <- ncol(y)
  .Fortran(switch(form, A = "cloga", B = "clogb", C = "clogc"),
           nvar = as.integer(m), nobs = as.integer(nrow(y)), ncov = as.integer(ncol(x)),
           nint = as.integer(m * (m - 1) / 2), y = as.integer(y), x = as.double(x),
           beta = as.double(beta), patterns = integer(2^m * m), negll = double(1),
           PACKAGE = "quorvel")$negll
}

# ---- negative log-likelihood, time against m ---------------------------------
negll_rows <- list()
for (form in c("A", "B", "C")) {
  for (m in 1:12) {
    d <- make_data(form, m, 500, 3)
    mod <- r_model(m)
    tm <- paired(function() r_negll(d$beta, d$y, d$x, form, mod),
                 function() q_negll(d$beta, d$y, d$x, form))
    record("negll", sprintf("%s m=%d n=500", form, m), "vectorised R likelihood",
           tm[["r"]], tm[["q"]], speedup = tm[["speedup"]])
    negll_rows[[length(negll_rows) + 1]] <- data.frame(
      form = form, m = m, r_vectorised = tm[["r"]], fortran_call = tm[["q"]],
      speedup = tm[["speedup"]])
  }
}
negll_r <- do.call(rbind, negll_rows)

for (form in c("A", "B", "C")) {
  for (m in if (form == "A") c(2, 4, 6, 8, 10) else 8) {
    d <- make_data(form, m, 5000, 3, distinct = 4)
    mod <- r_model(m)
    tm <- paired(function() r_negll(d$beta, d$y, d$x, form, mod),
                 function() q_negll(d$beta, d$y, d$x, form))
    record("grouped", sprintf("%s m=%d n=5000 (4 rows)", form, m), "vectorised R likelihood",
           tm[["r"]], tm[["q"]], speedup = tm[["speedup"]])
  }
}

# ---- samplers ------------------------------------------------------------------
q_sampler <- function(name, d, propcov, pcov, niter, seeds = c(11L, 22L, 33L)) {
  m <- d$m
  k <- length(d$beta)
  .Fortran(name, niter = as.integer(niter), nburn = 0L, nthin = 1L, nsave = as.integer(niter),
           seed1 = seeds[1], seed2 = seeds[2], seed3 = seeds[3], propcov = as.double(propcov),
           ncov = as.integer(d$p), nint = as.integer(m * (m - 1) / 2), npar = as.integer(k),
           nvar = as.integer(m), nobs = as.integer(d$n), y = as.integer(d$y),
           x = as.double(d$x), patterns = integer(2^m * m), beta = as.double(d$beta),
           prop = double(k), pmean = double(k), pcov = as.double(pcov),
           samples = double(niter * k), accrate = double(1), ufac = double(k * (k + 1) / 2),
           acopy = double(k * k), ainv = double(k * k), zwork = double(k), vv = double(k),
           diff = double(k), indx = integer(k), PACKAGE = "quorvel")
}
have <- function(routine) is.loaded(routine, PACKAGE = "quorvel")

# The least elapsed seconds of three runs each of fr() and fq(), alternated:
# on a shared machine the least is the run that others disturbed least.
least_of_three <- function(fr, fq) {
  tr <- tq <- Inf
  for (rep in 1:3) {
    tr <- min(tr, system.time(fr())[["elapsed"]])
    tq <- min(tq, system.time(fq())[["elapsed"]])
  }
  c(r = tr, q = tq)
}

if (have("mha") && requireNamespace("MCMCpack", quietly = TRUE)) {
  # Logistic regression: model A with one outcome.  Prior N(0, 4 I) in both;
  # the proposal of MCMClogit (tune^2 times its Laplace covariance) given
  # to mha_ as propcov.
  d <- make_data("A", 1, 1000, 5)
  d$beta <- rep(0, 5)
  df <- data.frame(y = d$y[, 1], d$x[, -1])
  niter <- if (quick) 2000 else 20000
  fit <- glm(y ~ ., family = binomial, data = df)
  prec <- diag(0.25, 5)
  propcov <- 1.1^2 * solve(prec + solve(vcov(fit)))
  run <- q_sampler("mha", d, propcov, diag(4, 5), niter)
  tm <- least_of_three(
    function() suppressMessages(MCMCpack::MCMClogit(
      y ~ ., data = df, burnin = 0, mcmc = niter, thin = 1, tune = 1.1, b0 = 0, B0 = 0.25,
      beta.start = 0)),
    function() q_sampler("mha", d, propcov, diag(4, 5), niter))
  record("mha", sprintf("m=1 n=1000 p=5, %d iter", niter), "MCMCpack::MCMClogit",
         tm[["r"]] / niter, tm[["q"]] / niter,
         sprintf("per iteration, least of 3 runs; accrate %.2f", run$accrate))
}

if (have("mhb") && requireNamespace("mcmc", quietly = TRUE)) {
  d <- make_data("B", 4, 500, 3)
  mod <- r_model(4)
  k <- length(d$beta)
  scale <- 0.03
  niter <- if (quick) 200 else 2000
  r_logpost <- function(b) {
    -r_negll(b, d$y, d$x, "B", mod) - 0.5 * sum(b^2) / 4 - 0.5 * k * log(2 * pi * 4)
  }
  run <- q_sampler("mhb", d, diag(scale^2, k), diag(4, k), niter)
  tm <- least_of_three(
    function() mcmc::metrop(r_logpost, d$beta, nbatch = niter, scale = scale),
    function() q_sampler("mhb", d, diag(scale^2, k), diag(4, k), niter))
  record("mhb", sprintf("m=4 n=500 p=3, %d iter", niter), "mcmc::metrop, R log posterior",
         tm[["r"]] / niter, tm[["q"]] / niter,
         sprintf("per iteration, least of 3 runs; accrate %.2f", run$accrate))
}

# ---- intervals -------------------------------------------------------------------
if (have("hpd") && requireNamespace("coda", quietly = TRUE)) {
  q_hpd <- function(draws, alpha = 0.05) {
    .Fortran("hpd", nsample = as.integer(length(draws)), alpha = as.double(alpha),
             sample = as.double(draws), lower = double(2), upper = double(2),
             PACKAGE = "quorvel")
  }
  last <- NULL
  for (n in c(1e4, 1e5, 1e6)) {
    set.seed(n)
    draws <- rnorm(n)
    # An exchange sort makes each tenfold size a hundredfold time: a size
    # predicted past two minutes is skipped, and says so.
    if (!is.null(last) && last$t * (n / last$n)^2 > 120 && last$growth > 30) {
      record("hpd", sprintf("n=%g", n), "coda::HPDinterval", NA, NA,
             sprintf("skipped: hpd_ grows as n^2 here, predicted %.0f s",
                     last$t * (n / last$n)^2))
      next
    }
    t_q <- system.time(res <- q_hpd(draws))[["elapsed"]]
    h <- coda::HPDinterval(coda::as.mcmc(draws), prob = 0.95)
    same <- identical(c(res$lower[1], res$upper[1]), unname(c(h[1, 1], h[1, 2])))
    if (t_q < 10) {  # a sort that is not quadratic: time both properly
      b <- bench::mark(R = coda::HPDinterval(coda::as.mcmc(draws), prob = 0.95),
                       quorvel = q_hpd(draws), check = FALSE, min_time = min_time,
                       time_unit = "s", memory = FALSE)
      t_r <- median_s(b, 1)
      t_q <- median_s(b, 2)
    } else {
      t_r <- median(replicate(3, system.time(
        coda::HPDinterval(coda::as.mcmc(draws), prob = 0.95))[["elapsed"]]))
    }
    record("hpd", sprintf("n=%g", n), "coda::HPDinterval", t_r, t_q,
           if (same) "identical HPD interval" else "HPD intervals differ")
    last <- list(n = n, t = t_q, growth = if (is.null(last)) 1 else t_q / max(last$t, 1e-6))
  }
}

# ---- a maximum-likelihood fit ------------------------------------------------------
if (exists("qv_fit", where = asNamespace("quorvel"))) {
  d <- make_data("A", 4, 500, 3)
  mod <- r_model(4)
  k <- length(d$beta)
  r_fit <- function() {
    fn <- function(b) r_negll(b, d$y, d$x, "A", mod)
    opt <- stats::optim(rep(0, k), fn, method = "BFGS")
    list(opt = opt, hess = stats::optimHess(opt$par, fn, control = list(ndeps = rep(1e-4, k))))
  }
  b <- bench::mark(R = r_fit()$opt$value, quorvel = -as.numeric(logLik(quorvel::qv_fit(
    y = d$y, x = d$x, form = "A"))), check = function(a, b) isTRUE(all.equal(a, b, tolerance = 1e-6)),
    min_time = min_time, time_unit = "s", memory = FALSE)
  record("optim", "A m=4 n=500 p=3", "optim + optimHess on R", median_s(b, 1), median_s(b, 2),
         "BFGS, numerical gradient, same start")
}

# ---- fits against m: Newton on the exact derivatives, the finite-difference ----
# ---- path, quasi-Newton on the exact gradient, VGAM ---------------------------
# Form B, n = 2000, p = 3 (intercept and two normal columns), outcomes drawn
# from the model itself.  The finite-difference path is the one qv_fit took
# before the engine: optim's BFGS on central differences of the library's
# negative log-likelihood, then optimHess.  It runs once per m (m <= 8; it
# takes about a minute at m = 8), the others as medians of three runs.
sim_fit_data <- function(m, n = 2000, p = 3, seed = 7) {
  set.seed(seed + m)
  x <- cbind(1, matrix(rnorm(n * (p - 1)), n, p - 1))
  k <- npar_of("B", m, p)
  beta <- c(as.vector(rbind(-0.5, matrix(0.4 * rnorm(m * (p - 1)), p - 1, m))),
            0.3 * rnorm(m * (m - 1) / 2))
  # draw each row's pattern from its exact distribution
  mod <- r_model(m)
  eta <- r_eta(beta, x, "B", m)
  theta <- beta[p * m + seq_len(m * (m - 1) / 2)]
  s <- eta %*% t(mod$z)
  if (m > 1) s <- s + rep(drop(mod$zz %*% theta), each = n)
  pr <- exp(s - apply(s, 1, max))
  pick <- apply(pr, 1, function(w) sample.int(nrow(mod$z), 1, prob = w))
  y <- mod$z[pick, , drop = FALSE]
  colnames(y) <- paste0("y", seq_len(m))
  list(y = y, x = x, m = m)
}
fd_fit <- function(d) {
  m <- d$m
  k <- npar_of("B", m, ncol(d$x))
  fn <- function(b) q_negll(b, d$y, d$x, "B")
  opt <- stats::optim(rep(0, k), fn, method = "BFGS",
                      control = list(maxit = 1000, reltol = 1e-12, ndeps = rep(1e-5, k)))
  stats::optimHess(opt$par, fn, control = list(ndeps = rep(1e-4, k)))
  opt
}
median3 <- function(f) median(replicate(if (quick) 1 else 3, system.time(f())[["elapsed"]]))
fit_rows <- list()
fit_ms <- if (quick) c(2, 3, 4, 6, 8) else 2:12
for (m in fit_ms) {
  d <- sim_fit_data(m)
  newton <- quorvel::qv_fit(y = d$y, x = d$x, form = "B")
  t_newton <- median3(function() quorvel::qv_fit(y = d$y, x = d$x, form = "B"))
  t_bfgs <- median3(function() quorvel::qv_fit(y = d$y, x = d$x, form = "B", method = "BFGS"))
  t_fd <- NA_real_
  ll_fd <- NA_real_
  if (m <= (if (quick) 6 else 8)) {
    t_fd <- system.time(opt <- fd_fit(d))[["elapsed"]]
    ll_fd <- -opt$value
  }
  fit_rows[[length(fit_rows) + 1L]] <- data.frame(
    m = m, k = length(coef(newton)), newton_s = t_newton, iterations = newton$iterations,
    bfgs_exact_s = t_bfgs, finite_diff_s = t_fd, speedup_vs_fd = t_fd / t_newton,
    loglik = newton$loglik, loglik_minus_fd = newton$loglik - ll_fd)
  record("fit", sprintf("B m=%d n=2000 p=3", m), "finite-difference BFGS", t_fd, t_newton,
         sprintf("%d Newton iterations; exact-gradient BFGS %.3g s", newton$iterations, t_bfgs))
}
fit_r <- do.call(rbind, fit_rows)
utils::write.csv(fit_r, file.path(out, "fit.csv"), row.names = FALSE)

vgam_rows <- list()
if (requireNamespace("VGAM", quietly = TRUE)) {
  for (m in 2:3) {
    d <- sim_fit_data(m)
    df <- data.frame(d$y, x2 = d$x[, 2], x3 = d$x[, 3])
    fam <- if (m == 2) VGAM::loglinb2() else VGAM::loglinb3()
    lhs <- paste0("cbind(", paste(colnames(d$y), collapse = ", "), ")")
    vf <- function() VGAM::vglm(stats::as.formula(paste(lhs, "~ x2 + x3")), family = fam,
                                data = df)
    fit_v <- vf()
    fit_q <- quorvel::qv_fit(y = d$y, x = d$x, form = "B")
    t_v <- median3(vf)
    t_q <- median3(function() quorvel::qv_fit(y = d$y, x = d$x, form = "B"))
    diff_ll <- fit_q$loglik - as.numeric(stats::logLik(fit_v))
    vgam_rows[[length(vgam_rows) + 1L]] <- data.frame(
      m = m, vgam_s = t_v, quorvel_s = t_q, speedup = t_v / t_q,
      loglik_quorvel = fit_q$loglik, loglik_vgam = as.numeric(stats::logLik(fit_v)),
      loglik_difference = diff_ll)
    record("vgam", sprintf("B m=%d n=2000 p=3", m),
           if (m == 2) "VGAM::vglm loglinb2" else "VGAM::vglm loglinb3", t_v, t_q,
           sprintf("loglik difference %.2g", diff_ll))
  }
}
vgam_r <- if (length(vgam_rows)) do.call(rbind, vgam_rows) else NULL

res <- do.call(rbind, results)
utils::write.csv(res, file.path(out, "r.csv"), row.names = FALSE)

# ---- tables and the plot ---------------------------------------------------------------
md_table <- function(df, digits = 3) {
  fmt <- vapply(df, function(col) if (is.numeric(col)) formatC(col, digits = digits, format = "g")
                else as.character(col), character(nrow(df)))
  fmt <- matrix(fmt, nrow = nrow(df))
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(fmt, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}
writeLines(md_table(res), file.path(out, "r.md"))

nat <- NULL
if (file.exists(native_json) && requireNamespace("jsonlite", quietly = TRUE)) {
  runs <- jsonlite::fromJSON(native_json)$benchmarks
  runs <- runs[is.null(runs$run_type) | runs$run_type == "iteration", ]
  nat <- data.frame(name = runs$name, iterations = runs$iterations, real_time = runs$real_time,
                    cpu_time = runs$cpu_time, time_unit = runs$time_unit,
                    ratio = if (is.null(runs$ratio)) NA else runs$ratio,
                    per_iteration = if (is.null(runs$per_iteration)) NA else runs$per_iteration,
                    stringsAsFactors = FALSE)
  parts <- strsplit(nat$name, "/")
  nat$bench <- vapply(parts, `[`, "", 1)
  nat$variant <- vapply(parts, function(v) if (length(v) >= 3) v[2] else "", "")
  nat$arg <- suppressWarnings(as.numeric(vapply(parts, function(v) v[length(v)], "")))
  to_s <- c(ns = 1e-9, us = 1e-6, ms = 1e-3, s = 1)
  nat$seconds <- nat$real_time * to_s[nat$time_unit]
  utils::write.csv(nat, file.path(out, "native.csv"), row.names = FALSE)
  writeLines(md_table(nat[, c("name", "iterations", "real_time", "cpu_time", "time_unit",
                              "ratio", "per_iteration")]), file.path(out, "native.md"))
}

summary_lines <- c("# quorvel benchmarks", "",
                   sprintf("Run %s on %s, load average at the end: %s.", format(Sys.time()),
                           Sys.info()[["nodename"]],
                           paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")), "")
if (!is.null(nat)) {
  ratio <- nat[nat$bench == "ratio", ]
  if (nrow(ratio) > 0) {
    tab <- reshape(ratio[, c("variant", "arg", "ratio")], idvar = "arg", timevar = "variant",
                   direction = "wide")
    names(tab) <- sub("ratio\\.", "form ", names(tab))
    names(tab)[1] <- "m"
    summary_lines <- c(summary_lines,
                       "Negative log-likelihood over its floor (n (2^m - 1) exp + n log on the same scores), measured call by call alternately in thread CPU time:", "",
                       md_table(tab[order(tab$m), ]), "")
  }
}
sp <- reshape(data.frame(form = negll_r$form, m = negll_r$m, speedup = negll_r$speedup),
              idvar = "m", timevar = "form", direction = "wide")
names(sp) <- sub("speedup\\.", "form ", names(sp))
summary_lines <- c(summary_lines,
                   "Speed-up of .Fortran (argument copies included) over the vectorised R likelihood, n = 500, p = 3 (median over alternating rounds):", "",
                   md_table(sp), "",
                   "qv_fit, form B, n = 2000, p = 3: Newton on the exact score and information against the finite-difference BFGS path (optim on central differences of the library's likelihood, then optimHess) and BFGS on the exact gradient, seconds:", "",
                   md_table(fit_r), "",
                   if (!is.null(vgam_r)) c("Against VGAM (same data, form B):", "", md_table(vgam_r), ""),
                   "All comparisons from R:", "", md_table(res), "")
writeLines(summary_lines, file.path(out, "summary.md"))

png(file.path(out, "negll.png"), width = 1000, height = 700, res = 110)
ms <- 1:12
cols <- c(A = "#1b9e77", B = "#d95f02", C = "#7570b3")
series <- list()
for (form in c("A", "B", "C")) {
  r <- negll_r[negll_r$form == form, ]
  series[[paste("R vectorised", form)]] <- list(m = r$m, t = r$r_vectorised, col = cols[[form]], lty = 3, pch = 1)
  series[[paste(".Fortran from R", form)]] <- list(m = r$m, t = r$fortran_call, col = cols[[form]], lty = 2, pch = 2)
  if (!is.null(nat)) {
    g <- nat[nat$bench == "negll" & nat$variant == form, ]
    series[[paste("native", form)]] <- list(m = g$arg, t = g$seconds, col = cols[[form]], lty = 1, pch = 16)
    f <- nat[nat$bench == "floor" & nat$variant == form, ]
    series[[paste("exp/log floor", form)]] <- list(m = f$arg, t = f$seconds, col = "grey40", lty = 1, pch = 4)
  }
}
all_t <- unlist(lapply(series, `[[`, "t"))
plot(NA, xlim = range(ms), ylim = range(all_t[all_t > 0], na.rm = TRUE), log = "y",
     xlab = "m (binary outcomes)", ylab = "seconds per evaluation (log scale)",
     main = "Negative log-likelihood, n = 500, p = 3", xaxt = "n")
axis(1, at = ms)
for (s in series) lines(s$m, s$t, col = s$col, lty = s$lty, type = "b", pch = s$pch)
legend("topleft", legend = names(series), col = vapply(series, `[[`, "", "col"),
       lty = vapply(series, `[[`, 0, "lty"), pch = vapply(series, `[[`, 0, "pch"), cex = 0.7,
       ncol = 2, bg = "white")
invisible(dev.off())
cat("bench: wrote", file.path(out, c("r.csv", "r.md", "native.md", "summary.md", "negll.png")), "\n")
