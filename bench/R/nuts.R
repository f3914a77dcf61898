# nuts.R - effective draws per second of quorvel's no-U-turn sampler
# (qv_sample(sampler = "nuts")), of its random-walk sampler (sampler =
# "rwmh", the defaults) and of a Stan model written the usual way (one
# log_sum_exp over the 2^m patterns per observation), on the same data,
# prior N(0, 100 I), 4 chains on 4 cores each:
#   wheeze   the wheeze data, form B (m = 4, k = 14)
#   sim6     simulated form B, m = 6, n = 2000, p = 3 (k = 33)
#   sim8     simulated form B, m = 8, n = 2000, p = 3 (k = 52)
#   sim12    simulated form B, m = 12, n = 2000, p = 3 (k = 102): NUTS alone,
#            its 4 chains on 4 forked cores and on a socket cluster of 4
#            workers, the gradient on 1 and on 3 threads per chain
#            (options(quorvel.threads) 4 and 12, shared out among the chains)
# Per run: wall time (quorvel: the whole qv_sample call, mode search
# included; Stan: sampling, with the compile time reported apart), the
# worst parameter's bulk and tail ESS from posterior::summarise_draws, their
# ratios to the time, the worst R-hat, divergences and the mean tree depth.
# Writes <out>/nuts.csv and <out>/nuts.md.  With "quick", the Stan rows of
# sim6 and sim8 (minutes each) are left out; BENCH_NUTS_CASES=wheeze,sim6
# runs only those cases (sim12 only when named there: minutes on 12 cores;
# BENCH_NUTS_THREADS=3 runs it with 3 threads per chain alone,
# BENCH_NUTS_BACKENDS=fork on forked cores alone).  The goal's run, 4 chains
# x 3 threads forked and on a cluster, on an otherwise idle machine:
#   BENCH_NUTS_CASES=sim12 BENCH_NUTS_THREADS=3 Rscript bench/R/nuts.R <out>
# and a shorter sim12 on a shared machine: BENCH_NUTS_CHAINS=2 (chains and
# cores), BENCH_NUTS_ITER=300 (warm-up and draws per chain).
#
# Usage: Rscript bench/R/nuts.R <out dir> [quick]
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args) >= 1) args[[1]] else "out/bench"
quick <- length(args) >= 2 && args[[2]] == "quick"
dir.create(out, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages({
  library(quorvel)
  library(posterior)
})
have_stan <- requireNamespace("rstan", quietly = TRUE)
if (!have_stan) {
  cat("bench nuts: rstan is not installed, the Stan rows are left out",
      "(apt-get install r-cran-rstan)\n")
}
chains <- 4L
cores <- 4L

# Form B data from the model: intercepts -0.6, slopes 0.4 and -0.3,
# interactions 0.3 for neighbouring outcomes, 0 otherwise.
simulate_b <- function(m, n, seed) {
  set.seed(seed)
  x <- cbind(1, matrix(rnorm(n * 2), n, 2))
  beta <- rbind(-0.6, 0.4, -0.3)[, rep(1, m)]
  pairs <- t(combn(m, 2))
  theta <- ifelse(pairs[, 2] - pairs[, 1] == 1, 0.3, 0)
  pat <- as.matrix(expand.grid(rep(list(0:1), m)))
  inter <- drop((pat[, pairs[, 1]] * pat[, pairs[, 2]]) %*% theta)
  eta <- x %*% beta
  y <- t(vapply(seq_len(n), function(i) {
    s <- drop(pat %*% eta[i, ]) + inter
    p <- exp(s - max(s))
    pat[sample.int(nrow(pat), 1, prob = p), ]
  }, double(m)))
  colnames(y) <- paste0("y", seq_len(m))
  colnames(x) <- c("(Intercept)", "x1", "x2")
  list(y = y, x = x)
}

data("wheeze", package = "quorvel")
wz <- {
  mf <- model.frame(cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke, wheeze)
  list(y = model.response(mf), x = model.matrix(~ smoke, mf))
}
# BENCH_NUTS_CASES (comma-separated) runs a subset.
wanted <- strsplit(Sys.getenv("BENCH_NUTS_CASES", "wheeze,sim6,sim8"), ",")[[1]]
cases <- list(wheeze = function() wz, sim6 = function() simulate_b(6, 2000, 6),
              sim8 = function() simulate_b(8, 2000, 8),
              sim12 = function() simulate_b(12, 2000, 12))
cases <- lapply(cases[intersect(names(cases), wanted)], function(f) f())

stan_code <- "
data {
  int<lower=1> N; int<lower=1> M; int<lower=1> P; int<lower=0> Q; int<lower=1> K;
  matrix[N, P] X; int<lower=1, upper=K> yidx[N];
  matrix[K, M] Z; matrix[K, Q] ZZ;
}
parameters { matrix[P, M] beta; vector[Q] theta; }
model {
  matrix[N, M] eta = X * beta;
  vector[K] inter = ZZ * theta;
  to_vector(beta) ~ normal(0, 10);
  theta ~ normal(0, 10);
  for (i in 1:N) {
    vector[K] s = Z * eta[i]' + inter;
    target += s[yidx[i]] - log_sum_exp(s);
  }
}
"

stan_data <- function(d) {
  m <- ncol(d$y)
  pat <- as.matrix(expand.grid(rep(list(0:1), m)))
  pairs <- t(combn(m, 2))
  idx <- 1 + drop(d$y %*% 2^(seq_len(m) - 1))
  list(N = nrow(d$y), M = m, P = ncol(d$x), Q = nrow(pairs), K = nrow(pat),
       X = d$x, yidx = as.integer(idx), Z = pat,
       ZZ = pat[, pairs[, 1], drop = FALSE] * pat[, pairs[, 2], drop = FALSE])
}

rows <- list()
record <- function(case, sampler, seconds, draws, extra = list(), compile = NA_real_) {
  s <- summarise_draws(draws, "rhat", "ess_bulk", "ess_tail")
  s <- data.frame(rhat = as.numeric(s$rhat), ess_bulk = as.numeric(s$ess_bulk),
                  ess_tail = as.numeric(s$ess_tail))
  r <- data.frame(case = case, k = nrow(s), sampler = sampler, draws = ndraws(draws),
                  seconds = seconds, compile_seconds = compile,
                  min_ess_bulk = min(s$ess_bulk), min_ess_tail = min(s$ess_tail),
                  ess_bulk_per_s = min(s$ess_bulk) / seconds,
                  ess_tail_per_s = min(s$ess_tail) / seconds,
                  max_rhat = max(s$rhat),
                  divergent = if (is.null(extra$divergent)) NA else extra$divergent,
                  mean_treedepth = if (is.null(extra$depth)) NA else extra$depth,
                  stringsAsFactors = FALSE)
  print(r, row.names = FALSE)
  rows[[length(rows) + 1L]] <<- r
}

qv_draws <- function(ch) {
  a <- simplify2array(lapply(ch, unclass))  # iterations x parameters x chains
  as_draws_array(aperm(a, c(1, 3, 2)))
}

cat("bench nuts: load before the run:", readLines("/proc/loadavg"), "\n")
stan_model <- NULL
for (case in names(cases)) {
  d <- cases[[case]]
  if (case == "sim12") {
    # Forked chains, or chains on a socket cluster of 4 workers (its
    # start-up included in the time).
    chains12 <- as.integer(Sys.getenv("BENCH_NUTS_CHAINS", chains))
    iter12 <- as.integer(Sys.getenv("BENCH_NUTS_ITER", 1000))
    for (backend in strsplit(Sys.getenv("BENCH_NUTS_BACKENDS", "fork,cluster"), ",")[[1]])
    for (per_chain in as.integer(strsplit(Sys.getenv("BENCH_NUTS_THREADS", "1,3"), ",")[[1]])) {
      old <- options(quorvel.threads = chains12 * per_chain)
      cat("bench nuts: sim12,", chains12, "chains,", backend, per_chain, "thread(s) per chain, load",
          readLines("/proc/loadavg"), "\n")
      t <- system.time({
        if (backend == "cluster") {
          cl <- parallel::makePSOCKcluster(chains12)
          parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
        }
        ch <- qv_sample(y = d$y, x = d$x, form = "B", sampler = "nuts", n_iter = iter12,
                        n_burn = iter12, n_chains = chains12, seed = 1, progress = FALSE,
                        cores = if (backend == "fork") chains12 else 1L,
                        cluster = if (backend == "cluster") cl)
        if (backend == "cluster") parallel::stopCluster(cl)
      })[["elapsed"]]
      options(old)
      st <- qv_nuts_stats(ch)
      record(case, sprintf("quorvel NUTS, %d chains %s, %d thread%s per chain", chains12,
                           if (backend == "fork") "forked" else "on a socket cluster", per_chain,
                           if (per_chain == 1L) "" else "s"), t, qv_draws(ch),
             list(divergent = sum(st$divergent), depth = mean(st$treedepth)))
    }
    next
  }
  t <- system.time(ch <- qv_sample(y = d$y, x = d$x, form = "B", sampler = "nuts",
                                   n_iter = 1000, n_burn = 1000, n_chains = chains,
                                   cores = cores, seed = 1, progress = FALSE))[["elapsed"]]
  st <- qv_nuts_stats(ch)
  record(case, "quorvel NUTS", t, qv_draws(ch),
         list(divergent = sum(st$divergent), depth = mean(st$treedepth)))
  t <- system.time(ch <- qv_sample(y = d$y, x = d$x, form = "B", sampler = "rwmh",
                                   n_iter = 10000, n_burn = 1000, n_chains = chains,
                                   cores = cores, seed = 1, progress = FALSE))[["elapsed"]]
  record(case, "quorvel rwmh", t, qv_draws(ch))
  if (have_stan && !(quick && case != "wheeze")) {
    rstan::rstan_options(boost_lib = "/usr/include", auto_write = FALSE)
    compile <- NA_real_
    if (is.null(stan_model)) {
      compile <- system.time(stan_model <- rstan::stan_model(model_code = stan_code,
                                                             verbose = FALSE))[["elapsed"]]
    }
    t <- system.time(fit <- rstan::sampling(stan_model, data = stan_data(d), chains = chains,
                                            cores = cores, iter = 2000, warmup = 1000,
                                            seed = 1, refresh = 0))[["elapsed"]]
    arr <- rstan::extract(fit, permuted = FALSE)
    arr <- arr[, , dimnames(arr)$parameters != "lp__", drop = FALSE]
    sp <- rstan::get_sampler_params(fit, inc_warmup = FALSE)
    record(case, "Stan (rstan)", t, as_draws_array(arr),
           list(divergent = sum(vapply(sp, function(s) sum(s[, "divergent__"]), 1)),
                depth = mean(vapply(sp, function(s) mean(s[, "treedepth__"]), 1))),
           compile = compile)
  }
}
res <- do.call(rbind, rows)
utils::write.csv(res, file.path(out, "nuts.csv"), row.names = FALSE)
fmt <- function(v, d = 0) formatC(v, format = "f", digits = d, big.mark = ",")
md <- c("| data | k | sampler | time (s) | worst bulk ESS | worst tail ESS | bulk ESS/s | tail ESS/s | max R-hat | divergent |",
        "|---|---|---|---|---|---|---|---|---|---|",
        sprintf("| %s | %d | %s | %s%s | %s | %s | %s | %s | %.3f | %s |", res$case, res$k,
                res$sampler, fmt(res$seconds, 1),
                ifelse(is.na(res$compile_seconds), "",
                       sprintf(" (+ %s compile)", fmt(res$compile_seconds, 0))),
                fmt(res$min_ess_bulk), fmt(res$min_ess_tail), fmt(res$ess_bulk_per_s, 1),
                fmt(res$ess_tail_per_s, 1), res$max_rhat,
                ifelse(is.na(res$divergent), "", res$divergent)))
writeLines(md, file.path(out, "nuts.md"))
writeLines(md)
