# pseudo.R - the pseudo-likelihood fit beyond 20 outcomes against the
# nodewise regressions an R user would otherwise run, in one run:
#   fit       qv_fit(method = "pseudo") at m = 10, 20, 50, 100, 200
#             (n = 2000, form C with two covariates, p = 3), without and
#             (m <= 50) with the Godambe standard errors, against nodewise
#             logistic regressions by glm.fit (each outcome on the covariates
#             and the other outcomes; skipped at m = 200 in quick mode) and
#             nodewise lasso paths by glmnet (100 penalties each), and
#             qv_network (the glmnet paths, the extended BIC and the refit);
#   coverage  the Godambe 95% intervals at m = 12 (n = 1000, 300 replicates
#             drawn exactly by inversion of the 2^12 pattern probabilities).
# The data of the fit rows are drawn by the package's Gibbs sampler (100
# sweeps of burn-in) from sparse interactions (2m of them non-zero, N(0,
# 0.8^2)).  quorvel runs on options(quorvel.threads) threads, 4 unless set.
# Writes <out>/pseudo.csv and <out>/pseudo.md.
#
# Usage: Rscript bench/R/pseudo.R <out dir> [quick]
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args) >= 1) args[[1]] else "out/bench"
quick <- length(args) >= 2 && args[[2]] == "quick"
dir.create(out, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(quorvel))
if (is.null(getOption("quorvel.threads"))) options(quorvel.threads = 4)
has_glmnet <- requireNamespace("glmnet", quietly = TRUE)

# The median elapsed time of reps calls of f.
elapsed <- function(f, reps = 1) {
  stats::median(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))
}

draw <- function(m, n = 2000, seed = m) {
  set.seed(seed)
  x <- cbind(1, matrix(stats::rnorm(n * 2), n))
  nint <- m * (m - 1) / 2
  theta <- numeric(nint)
  theta[sample(nint, 2 * m)] <- stats::rnorm(2 * m, 0, 0.8)
  beta <- c(stats::rnorm(m, -0.5, 0.3), 0.3, -0.2, theta)
  y <- quorvel:::gibbs_draws("C", beta, x, paste0("y", seq_len(m)), 1, 100, 1)[[1]]
  list(y = y, x = x, beta = beta)
}

rows <- list()
for (m in c(10, 20, 50, 100, 200)) {
  d <- draw(m)
  reps <- if (m <= 20) 5 else 1
  fit <- NULL
  t_pl <- elapsed(function() fit <<- qv_fit(y = d$y, x = d$x, form = "C", method = "pseudo",
                                             control = list(se = FALSE)), reps)
  t_se <- if (m <= 50) {
    elapsed(function() qv_fit(y = d$y, x = d$x, form = "C", method = "pseudo"), reps)
  } else NA_real_
  t_glm <- if (m == 200 && quick) NA_real_ else elapsed(function() {
    for (j in seq_len(m))
      stats::glm.fit(cbind(d$x, d$y[, -j]), d$y[, j], family = stats::binomial())
  }, if (m <= 20) 3 else 1)
  t_glmnet <- if (has_glmnet) elapsed(function() {
    for (j in seq_len(m))
      glmnet::glmnet(cbind(d$x[, -1], d$y[, -j]), d$y[, j], family = "binomial",
                     penalty.factor = c(0, 0, rep(1, m - 1)))
  }) else NA_real_
  t_net <- if (has_glmnet) {
    elapsed(function() qv_network(y = d$y, x = d$x, form = "C", control = list(se = m <= 50)))
  } else NA_real_
  rows[[length(rows) + 1L]] <- data.frame(
    m = m, k = length(coef(fit)), iterations = fit$iterations, pseudo_s = t_pl,
    pseudo_se_s = t_se, glm_nodewise_s = t_glm, glmnet_nodewise_s = t_glmnet,
    network_s = t_net, glm_over_pseudo = t_glm / t_pl,
    rmse_theta = sqrt(mean((coef(fit) - d$beta)[-(1:(m + 2))]^2)))
  cat(sprintf("m = %3d: pseudo %.3f s (with SEs %s), glm %s, glmnet %s, network %s\n", m, t_pl,
              format(t_se, digits = 3), format(t_glm, digits = 3), format(t_glmnet, digits = 3),
              format(t_net, digits = 3)))
}
tab <- do.call(rbind, rows)
utils::write.csv(tab, file.path(out, "pseudo.csv"), row.names = FALSE)

# The coverage of the Godambe intervals, drawn exactly.
exact_draws <- function(n, alpha, theta) {
  m <- length(alpha)
  pairs <- utils::combn(m, 2)
  z <- as.matrix(expand.grid(rep(list(0:1), m)))
  s <- drop(z %*% alpha + (z[, pairs[1, ]] * z[, pairs[2, ]]) %*% theta)
  p <- exp(s - max(s))
  z[sample.int(nrow(z), n, replace = TRUE, prob = p / sum(p)), ]
}
set.seed(12)
m <- 12
alpha <- stats::rnorm(m, -0.6, 0.3)
theta <- stats::rnorm(m * (m - 1) / 2, 0, 0.3)
nrep <- if (quick) 100 else 300
hits <- replicate(nrep, {
  y <- exact_draws(1000, alpha, theta)
  f <- qv_fit(y = y, x = matrix(1, 1000, 1), form = "C", method = "pseudo")
  abs(coef(f) - c(alpha, theta)) <= stats::qnorm(0.975) * sqrt(diag(vcov(f)))
})
coverage <- mean(hits)
cat(sprintf("Godambe 95%% intervals, m = 12, n = 1000: coverage %.4f over %d replicates x %d parameters\n",
            coverage, nrep, nrow(hits)))

fmt <- function(v) ifelse(is.na(v), "-", formatC(v, digits = 3, format = "g"))
md <- c(sprintf("Pseudo-likelihood fits, n = 2000, form C, p = 3, %d threads (seconds)",
                getOption("quorvel.threads")),
        "",
        "| m | parameters | Newton steps | pseudo fit | with Godambe SEs | nodewise glm.fit | nodewise glmnet | qv_network | glm / pseudo | RMSE of theta |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
        sprintf("| %d | %d | %d | %s | %s | %s | %s | %s | %s | %s |", tab$m, tab$k, tab$iterations,
                fmt(tab$pseudo_s), fmt(tab$pseudo_se_s), fmt(tab$glm_nodewise_s),
                fmt(tab$glmnet_nodewise_s), fmt(tab$network_s), fmt(tab$glm_over_pseudo),
                fmt(tab$rmse_theta)),
        "",
        sprintf(paste("Godambe 95%% intervals at m = 12, n = 1000: coverage %.4f over %d",
                      "replicates x %d parameters."), coverage, nrep, nrow(hits)))
writeLines(md, file.path(out, "pseudo.md"))
cat(md, sep = "\n")
