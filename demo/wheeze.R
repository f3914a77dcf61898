# The children's wheeze study: the three model forms fitted by maximum
# likelihood and by Metropolis-Hastings chains, compared in one table; form
# B's estimates checked against a Poisson log-linear glm on the contingency
# table and against its fit from the tabulated counts; trace and density
# plots written as PNG files; with a tenth of the visits removed, the fit
# that sums over the missing visits beside the complete-case fit.
#
# Plots go to the folder named by the environment variable QUORVEL_DEMO_OUT
# (default "out" in the working folder).
library(quorvel)

out_dir <- Sys.getenv("QUORVEL_DEMO_OUT", "out")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
n_iter <- 10000
n_burn <- 1000
n_chains <- 4
cores <- max(1L, min(n_chains, parallel::detectCores(), na.rm = TRUE))

data(wheeze, package = "quorvel")
outcomes <- c("wheeze7", "wheeze8", "wheeze9", "wheeze10")
f <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke
cat(sprintf("Wheeze study: %d children, %d binary outcomes (wheezing at ages 7 to 10),",
            nrow(wheeze), length(outcomes)),
    sprintf("covariate smoke (maternal smoking, %d of %d mothers)\n",
            sum(wheeze$smoke), nrow(wheeze)))
cat(sprintf("MCMC: %d chains of %d iterations after %d of burn-in, on %d core%s\n\n",
            n_chains, n_iter, n_burn, cores, if (cores == 1L) "" else "s"))

forms <- c(A = "one coefficient vector for all ages",
           B = "own coefficients per age",
           C = "own intercept per age, common smoking effect")
fits <- list()
chains <- list()
tables <- list()
for (form in names(forms)) {
  fits[[form]] <- qv_fit(f, data = wheeze, form = form)
  chains[[form]] <- qv_sample(f, data = wheeze, form = form, n_iter = n_iter,
                              n_burn = n_burn, n_chains = n_chains, seed = 2024,
                              cores = cores, progress = TRUE)
  message(sprintf("form %s: intervals of %d parameters from %d draws", form,
                  coda::nvar(chains[[form]]), n_chains * n_iter))
  s <- summary(chains[[form]])$table
  ml <- coef(fits[[form]])
  tables[[form]] <- data.frame(
    parameter = rownames(s), ML = ml, SE = sqrt(diag(vcov(fits[[form]]))),
    mean = s$mean, sd = s$sd, hpd_lower = s$hpd_lower, hpd_upper = s$hpd_upper,
    rhat = s$rhat, row.names = NULL, stringsAsFactors = FALSE)
}

cat("\nMaximum likelihood (ML, SE) against the posterior (mean, sd, 95% HPD interval, R-hat)\n")
cat("prior N(0, 100) on every parameter\n")
fmt <- function(v, d = 3) formatC(v, format = "f", digits = d)
for (form in names(forms)) {
  t <- tables[[form]]
  fit <- fits[[form]]
  acc <- attr(chains[[form]], "acceptance")
  cat(sprintf("\nForm %s (%s): %d parameters, log-likelihood %.2f, AIC %.2f\n",
              form, forms[[form]], nrow(t), as.numeric(logLik(fit)), AIC(fit)))
  cat(sprintf("  acceptance rate per chain: %s\n", paste(fmt(acc), collapse = " ")))
  shown <- data.frame(
    ML = fmt(t$ML), SE = fmt(t$SE), mean = fmt(t$mean), sd = fmt(t$sd),
    "95% HPD" = sprintf("(%s, %s)", fmt(t$hpd_lower), fmt(t$hpd_upper)),
    "R-hat" = fmt(t$rhat), row.names = paste0("  ", t$parameter),
    check.names = FALSE)
  print(shown, right = TRUE)
}

# Cross-check of form B: its multinomial likelihood within each smoking
# group is that of the Poisson log-linear model of the 2 x 16 table of
# smoking group by wheeze pattern with the group totals fitted, so glm's
# estimates and standard errors of the shared terms are the same.
cells <- expand.grid(wheeze7 = 0:1, wheeze8 = 0:1, wheeze9 = 0:1, wheeze10 = 0:1,
                     smoke = 0:1)
key <- function(d) do.call(paste, d[, c(outcomes, "smoke")])
cells$count <- as.vector(table(factor(key(wheeze), levels = key(cells))))
pois <- glm(count ~ factor(smoke) + (wheeze7 + wheeze8 + wheeze9 + wheeze10):smoke +
              (wheeze7 + wheeze8 + wheeze9 + wheeze10)^2,
            family = poisson(), data = cells)
glm_name <- function(p) {
  parts <- strsplit(p, ":", fixed = TRUE)[[1]]
  if (parts[2] == "(Intercept)") return(parts[1])
  if (parts[2] == "smoke") return(paste0(parts[1], ":smoke"))
  p
}
gcoef <- coef(pois)
gse <- sqrt(diag(vcov(pois)))
names_b <- tables$B$parameter
gnames <- vapply(names_b, glm_name, "")
gnames[!gnames %in% names(gcoef)] <- sub("^(wheeze[0-9]+):smoke$", "smoke:\\1",
                                         gnames[!gnames %in% names(gcoef)])
stopifnot(all(gnames %in% names(gcoef)))
d_est <- max(abs(tables$B$ML - gcoef[gnames]))
d_se <- max(abs(tables$B$SE - gse[gnames]))
cat(sprintf(paste("\nForm B against a Poisson log-linear glm on the 2 x 16 table (%d cells):",
                  "largest difference of the %d estimates %.1e, of the standard errors %.1e:",
                  "%s\n"),
            nrow(cells), length(gnames), d_est, d_se,
            if (d_est < 1e-3 && d_se < 1e-3) "agreement" else "DISAGREEMENT"))

# Form B from the tabulated data: one row per smoking group and wheeze
# pattern with its count as a frequency weight (cells with count 0 drop
# out), the same fit as the 537 rows.
local({
  counted <- cells[cells$count > 0, ]
  fit_tab <- qv_fit(f, data = counted, form = "B", weights = counted$count)
  d_tab <- max(abs(coef(fit_tab) - coef(fits$B)))
  d_tab_se <- max(abs(sqrt(diag(vcov(fit_tab))) - sqrt(diag(vcov(fits$B)))))
  cat(sprintf(paste("\nForm B from the %d non-empty cells of the table with their counts as",
                    "weights (%d children): largest difference of the estimates %.1e, of the",
                    "standard errors %.1e, log-likelihoods %.6f and %.6f: %s\n"),
              nrow(counted), sum(counted$count), d_tab, d_tab_se, fit_tab$loglik,
              fits$B$loglik, if (d_tab < 1e-8 && d_tab_se < 1e-8) "the same fit" else "DIFFERENT"))
})

files <- character(0)
for (form in names(forms)) {
  for (type in c("trace", "density")) {
    file <- file.path(out_dir, sprintf("wheeze-%s-%s.png", form, type))
    grDevices::png(file, width = 1800, height = 1350, res = 120)
    plot(chains[[form]], type = type)
    grDevices::dev.off()
    files <- c(files, file)
  }
}
cat("\nPlots written:", paste(files, collapse = "\n  "), sep = "\n  ")

# ---- Predictions, likelihood-ratio tests and robust standard errors ----
# The marginal probability of wheezing at each age for children of smoking
# and non-smoking mothers (form B, which lets the smoking effect differ by
# age: maximum likelihood with delta-method 95% intervals, and the posterior
# mean with its 95% HPD interval), plotted to a PNG file; the
# likelihood-ratio tests of form A within C within B; and the sandwich
# standard errors of form C beside the model-based ones.
ages <- 7:10
by_smoke <- data.frame(smoke = c(0, 1))
ml_pred <- predict(fits$B, by_smoke, se.fit = TRUE)
post_pred <- predict(chains$B, newdata = by_smoke)
cat("\nMarginal probability of wheezing by age (form B): ML (95% delta-method interval)",
    "and posterior mean (95% HPD interval)\n")
for (s in 1:2) {
  ci <- sprintf("%.3f (%.3f, %.3f)", ml_pred$fit[s, ], ml_pred$fit[s, ] - 1.96 * ml_pred$se.fit[s, ],
                ml_pred$fit[s, ] + 1.96 * ml_pred$se.fit[s, ])
  pm <- sprintf("%.3f (%.3f, %.3f)", post_pred$fit[s, ], post_pred$lower[s, ],
                post_pred$upper[s, ])
  cat(sprintf("  %s mother\n", if (s == 1) "non-smoking" else "smoking"))
  print(data.frame(age = ages, ML = ci, posterior = pm, row.names = NULL), right = FALSE,
        row.names = FALSE)
}
prob_file <- file.path(out_dir, "wheeze-marginal-probabilities.png")
grDevices::png(prob_file, width = 1200, height = 900, res = 140)
cols <- c("#0072B2", "#D55E00")
lo <- ml_pred$fit - 1.96 * ml_pred$se.fit
hi <- ml_pred$fit + 1.96 * ml_pred$se.fit
plot(range(ages) + c(-0.3, 0.3), range(0, lo, hi, post_pred$upper), type = "n", xaxt = "n",
     xlab = "age (years)", ylab = "P(wheeze)", las = 1,
     main = "Marginal probability of wheezing, form B")
axis(1, at = ages)
for (s in 1:2) {
  x_ml <- ages - 0.08 + (s - 1) * 0.04
  x_pm <- x_ml + 0.16
  arrows(x_ml, lo[s, ], x_ml, hi[s, ], angle = 90, code = 3, length = 0.03, col = cols[s])
  lines(x_ml, ml_pred$fit[s, ], type = "b", pch = 19, col = cols[s])
  arrows(x_pm, post_pred$lower[s, ], x_pm, post_pred$upper[s, ], angle = 90, code = 3,
         length = 0.03, col = cols[s], lty = 2)
  points(x_pm, post_pred$fit[s, ], pch = 1, col = cols[s])
}
legend("bottom", bty = "n", ncol = 2, col = c(cols, "grey30", "grey30"), pch = c(19, 19, 19, 1),
       lty = c(1, 1, 1, 2), legend = c("mother does not smoke", "mother smokes",
                                       "ML, 95% delta-method interval",
                                       "posterior mean, 95% HPD interval"))
grDevices::dev.off()
cat("\nLikelihood-ratio tests, form A within C within B:\n")
print(anova(fits$A, fits$C, fits$B))
if (requireNamespace("sandwich", quietly = TRUE)) {
  robust_se <- sqrt(diag(sandwich::sandwich(fits$C)))
  cat("\nForm C: model-based and sandwich (robust) standard errors\n")
  print(data.frame(estimate = fmt(coef(fits$C)), model = fmt(sqrt(diag(vcov(fits$C)))),
                   sandwich = fmt(robust_se), ratio = fmt(robust_se / sqrt(diag(vcov(fits$C))), 2),
                   row.names = paste0("  ", names(coef(fits$C)))), right = TRUE)
} else {
  cat("\n(the sandwich package is not installed: no robust standard errors)\n")
}

# Missing visits: 10% of the outcome cells removed at random.  Complete
# cases drop every child with a missing visit; the fit that sums over the
# missing visits keeps every child with at least one.
set.seed(21)
wz <- wheeze
cells <- as.matrix(wz[outcomes])
cells[sample(length(cells), round(0.1 * length(cells)))] <- NA
wz[outcomes] <- cells
fit_all <- qv_fit(f, data = wz, form = "B")
fit_cc <- qv_fit(f, data = wz, form = "B", na.outcomes = "omit")
cat(sprintf(paste("\nMissing visits: %d of %d cells removed, touching %d of %d children;",
                  "complete cases keep %d children\n"),
            sum(is.na(cells)), length(cells), sum(rowSums(is.na(cells)) > 0), nrow(wz),
            nobs(fit_cc)))
se_all <- sqrt(diag(vcov(fit_all)))
se_cc <- sqrt(diag(vcov(fit_cc)))
print(data.frame(full_data = fmt(coef(fits$B)),
                 summed_over_missing = fmt(coef(fit_all)), se = fmt(se_all),
                 complete_cases = fmt(coef(fit_cc)), se_cc = fmt(se_cc),
                 se_ratio = fmt(se_all / se_cc, 2),
                 row.names = paste0("  ", names(coef(fit_all)))), right = TRUE)
cat("Imputed P(wheeze) for the first child with a missing visit:\n")
first <- which(rowSums(is.na(cells)) > 0)[1L]
print(rbind(observed = cells[first, ],
            conditional = round(predict(fit_all, type = "conditional")[first, ], 3)))
cat("\nPlot written:", prob_file, "\n")
