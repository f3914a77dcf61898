# Methods of the class "qv_mcmc": print, summary (with its print and
# format), plot (trace and density plots).

# Two lines describing the run of a result.
mcmc_run_lines <- function(x) {
  s <- attr(x, "settings")
  mp <- coda::mcpar(x[[1L]])
  what <- if (identical(attr(x, "sampler"), "nuts")) "No-U-turn sampler chains"
          else "Metropolis-Hastings chains"
  c(sprintf("%s of model form %s", what, attr(x, "form")),
    sprintf("%d chain%s x %d draws: iterations %s to %s by %d, after %d of burn-in",
            s$n_chains, if (s$n_chains == 1L) "" else "s", coda::niter(x),
            format(mp[1L], scientific = FALSE), format(mp[2L], scientific = FALSE),
            mp[3L], s$n_burn),
    dropped_line(attr(x, "data")$na.action))
}

# The acceptance line: the rate of the random walk, or the mean acceptance
# statistic of the no-U-turn sampler's draws.
mcmc_acceptance_line <- function(x, acceptance) {
  label <- if (identical(attr(x, "sampler"), "nuts")) "Mean acceptance statistic per chain:"
           else "Acceptance rate per chain:"
  paste(label, paste(formatC(acceptance, format = "f", digits = 3), collapse = " "))
}

# What the no-U-turn sampler did per chain (NULL for a random walk):
# divergent transitions and draws whose tree reached the maximum depth,
# among the kept draws, and the step size after warm-up.
nuts_run_info <- function(x) {
  st <- attr(x, "nuts_stats")
  if (is.null(st)) return(NULL)
  depth <- attr(x, "settings")$control$max_depth
  list(divergent = vapply(st, function(s) sum(s[, "divergent"]), double(1)),
       saturated = vapply(st, function(s) sum(s[, "treedepth"] >= depth), double(1)),
       stepsize = vapply(st, function(s) if (nrow(s)) s[nrow(s), "stepsize"] else NA_real_,
                         double(1)),
       max_depth = depth, draws = vapply(st, nrow, integer(1)))
}

nuts_info_lines <- function(info) {
  if (is.null(info)) return(character(0))
  c(sprintf("Divergent transitions: %s of %s draws; tree depth %d reached: %s; step size per chain: %s",
            format(sum(info$divergent)), format(sum(info$draws)), info$max_depth,
            format(sum(info$saturated)),
            paste(formatC(info$stepsize, format = "g", digits = 3), collapse = " ")))
}

# The warnings about a run: R-hat above 1.01, bulk or tail ESS below 400,
# divergent transitions (Vehtari et al. 2021; Betancourt 2017).
mcmc_warnings <- function(diagnostics, info) {
  out <- character(0)
  rh <- diagnostics[, "rhat"]
  bad <- rownames(diagnostics)[!is.na(rh) & rh > 1.01]
  if (length(bad)) {
    out <- c(out, sprintf("R-hat above 1.01 (worst %.3f) for: %s", max(rh, na.rm = TRUE),
                          paste(bad, collapse = ", ")))
  }
  ess <- pmin(diagnostics[, "ess_bulk"], diagnostics[, "ess_tail"])
  bad <- rownames(diagnostics)[!is.na(ess) & ess < 400]
  if (length(bad)) {
    out <- c(out, sprintf("bulk or tail ESS below 400 (lowest %.0f) for: %s",
                          min(ess, na.rm = TRUE), paste(bad, collapse = ", ")))
  }
  if (!is.null(info) && sum(info$divergent) > 0) {
    out <- c(out, sprintf("%s divergent transitions after warm-up: the draws may be biased",
                          format(sum(info$divergent))))
  }
  out
}

#' @export
print.qv_mcmc <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  writeLines(mcmc_run_lines(x))
  writeLines(mcmc_acceptance_line(x, attr(x, "acceptance")))
  info <- nuts_run_info(x)
  writeLines(nuts_info_lines(info))
  pooled <- as.matrix(x)
  dg <- chain_diagnostics(x)
  tab <- cbind(mean = colMeans(pooled), sd = apply(pooled, 2L, stats::sd),
               ess_bulk = round(dg[, "ess_bulk"]), ess_tail = round(dg[, "ess_tail"]),
               rhat = round(dg[, "rhat"], 3L))
  print(tab, digits = digits)
  w <- mcmc_warnings(dg, info)
  if (length(w)) writeLines(paste("Warning:", w))
  cat("(summary() adds HPD and equal-tail intervals)\n")
  invisible(x)
}

#' Summarise posterior draws
#'
#' Per parameter, over the draws of all chains pooled: the posterior mean
#' and standard deviation, the highest-posterior-density and equal-tail
#' intervals at level 1 - `alpha` ([qv_interval()]), the bulk and tail
#' effective sample sizes and the rank-normalised split R-hat of Vehtari et
#' al. (2021) ([qv_rhat()]).  `summary()` warns when a parameter has R-hat
#' above 1.01 or a bulk or tail ESS below 400, and, for the no-U-turn
#' sampler, when there were divergent transitions after warm-up; it also
#' reports how many draws reached the maximum tree depth and the step size
#' of every chain.
#'
#' The intervals sort each column of the pooled draws in time linear in
#' their number (see [qv_interval()]): measured on an x86-64 machine, about
#' 0.12 seconds per parameter for 10^6 pooled draws and 0.6 for 4 x 10^6.
#'
#' @param object A `qv_mcmc` object from [qv_sample()] or [qv_continue()].
#' @param alpha Total tail probability of the intervals.
#' @param ... Not used.
#' @return An object of class `summary.qv_mcmc`: a list with `table` (a
#'   data frame, one row per parameter: `mean`, `sd`, `hpd_lower`,
#'   `hpd_upper`, `et_lower`, `et_upper`, `ess_bulk`, `ess_tail`, `rhat`),
#'   `acceptance`, `alpha`, `run` (a description of the run), `nuts`
#'   (per chain: `divergent`, `saturated` and `stepsize`, with `max_depth`
#'   and `draws`; `NULL` for the random walk) and `warnings`.
#' @examples
#' set.seed(3)
#' d <- data.frame(x1 = rnorm(50))
#' d$y1 <- rbinom(50, 1, plogis(d$x1))
#' d$y2 <- rbinom(50, 1, 0.4)
#' s <- summary(qv_sample(cbind(y1, y2) ~ x1, data = d, n_iter = 400,
#'                        n_burn = 100, n_chains = 2))
#' s
#' s$table[, c("mean", "hpd_lower", "hpd_upper")]
#' @export
summary.qv_mcmc <- function(object, alpha = 0.05, ...) {
  if (!is.numeric(alpha) || length(alpha) != 1L || !is.finite(alpha) ||
      alpha <= 0 || alpha >= 1) {
    qv_abort("alpha", "must be one number strictly between 0 and 1")
  }
  pooled <- as.matrix(object)
  iv <- qv_interval(pooled, alpha = alpha)
  dg <- chain_diagnostics(object)
  tab <- data.frame(mean = colMeans(pooled), sd = apply(pooled, 2L, stats::sd),
                    hpd_lower = iv[, "hpd_lower"], hpd_upper = iv[, "hpd_upper"],
                    et_lower = iv[, "et_lower"], et_upper = iv[, "et_upper"],
                    ess_bulk = unname(dg[, "ess_bulk"]), ess_tail = unname(dg[, "ess_tail"]),
                    rhat = unname(dg[, "rhat"]),
                    row.names = colnames(pooled))
  info <- nuts_run_info(object)
  w <- mcmc_warnings(dg, info)
  for (msg in w) warning(msg, call. = FALSE)
  structure(list(table = tab, acceptance = attr(object, "acceptance"), alpha = alpha,
                 run = mcmc_run_lines(object),
                 acceptance_line = mcmc_acceptance_line(object, attr(object, "acceptance")),
                 nuts = info, warnings = w),
            class = "summary.qv_mcmc")
}

#' @export
format.summary.qv_mcmc <- function(x, digits = 3L, ...) {
  t <- x$table
  level <- paste0(format(100 * (1 - x$alpha)), "%")
  num <- function(v) formatC(v, digits = digits, format = "f")
  cols <- data.frame(
    mean = num(t$mean), sd = num(t$sd),
    hpd = sprintf("(%s, %s)", num(t$hpd_lower), num(t$hpd_upper)),
    tail = sprintf("(%s, %s)", num(t$et_lower), num(t$et_upper)),
    ess_bulk = formatC(t$ess_bulk, format = "f", digits = 0),
    ess_tail = formatC(t$ess_tail, format = "f", digits = 0),
    rhat = formatC(t$rhat, format = "f", digits = 3),
    row.names = rownames(t), check.names = FALSE, stringsAsFactors = FALSE)
  names(cols) <- c("mean", "sd", paste("HPD", level), paste("equal-tail", level),
                   "bulk ESS", "tail ESS", "R-hat")
  body <- utils::capture.output(print(cols, right = TRUE))
  c(x$run, x$acceptance_line, nuts_info_lines(x$nuts), body,
    if (length(x$warnings)) paste("Warning:", x$warnings))
}

#' @export
print.summary.qv_mcmc <- function(x, ...) {
  writeLines(format(x, ...))
  invisible(x)
}

# The plot types asked for, "trace" and/or "density", abbreviations allowed.
check_plot_type <- function(type) {
  types <- c("trace", "density")
  hit <- if (is.character(type)) pmatch(type, types, duplicates.ok = TRUE) else NA
  if (length(type) < 1L || anyNA(hit)) {
    shown <- if (is.character(type)) paste0("\"", type, "\"", collapse = ", ")
             else describe_kind(type)
    qv_abort("type", paste0("must be \"trace\", \"density\" or both, not ", shown))
  }
  unique(types[hit])
}

# Okabe and Ito's palette, readable by colour-blind readers.
chain_colours <- function(n) {
  base <- c("#0072B2", "#D55E00", "#009E73", "#CC79A7", "#E69F00", "#56B4E9",
            "#F0E442", "#999999")
  if (n <= length(base)) base[seq_len(n)] else grDevices::hcl.colors(n, "Dark 3")
}

#' Trace and density plots of posterior draws
#'
#' One panel per parameter, in a grid on one page per plot type: the trace
#' of every chain against the iteration number, and the kernel density of
#' the draws of every chain with that of all chains pooled (black).
#'
#' @param x A `qv_mcmc` object.
#' @param type `"trace"`, `"density"` or both (one page each).
#' @param pars Names or indices of the parameters to show; all by default.
#' @param ncol Number of panel columns; by default up to 4.
#' @param ask Ask before a new page; by default when both types are drawn on
#'   an interactive device.
#' @param ... Further graphical parameters passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(3)
#' d <- data.frame(x1 = rnorm(50))
#' d$y1 <- rbinom(50, 1, plogis(d$x1))
#' d$y2 <- rbinom(50, 1, 0.4)
#' ch <- qv_sample(cbind(y1, y2) ~ x1, data = d, n_iter = 400, n_burn = 100,
#'                 n_chains = 2)
#' plot(ch, type = "trace")
#' plot(ch, type = "density", pars = "y1:y2")
#' @export
plot.qv_mcmc <- function(x, type = c("trace", "density"), pars = NULL, ncol = NULL,
                         ask = NULL, ...) {
  type <- check_plot_type(type)
  names <- coda::varnames(x)
  if (is.null(pars)) pars <- seq_along(names)
  if (is.character(pars)) {
    bad <- setdiff(pars, names)
    if (length(bad) > 0L) {
      qv_abort("pars", paste0("names parameters that do not exist: ",
                              paste(bad, collapse = ", "),
                              " (there are: ", paste(names, collapse = ", "), ")"))
    }
    pars <- match(pars, names)
  } else if (!is.numeric(pars) || any(!is_whole(pars)) || any(pars < 1) ||
             any(pars > length(names))) {
    qv_abort("pars", sprintf("must be parameter names or indices from 1 to %d",
                             length(names)))
  }
  npan <- length(pars)
  if (is.null(ncol)) ncol <- min(4L, ceiling(sqrt(npan)))
  ncol <- check_count(ncol, "ncol", min = 1)
  nrow <- ceiling(npan / ncol)
  if (is.null(ask)) ask <- length(type) > 1L && grDevices::dev.interactive()
  nch <- coda::nchain(x)
  cols <- chain_colours(nch)
  iter <- as.numeric(stats::time(x[[1L]]))
  draws <- lapply(seq_len(nch), function(c) unclass(x[[c]]))

  old <- graphics::par(mfrow = c(nrow, ncol), mar = c(3.2, 3.6, 2.2, 0.8),
                       mgp = c(2, 0.6, 0), oma = c(2.5, 0, 2.5, 0), las = 1,
                       ask = ask)
  on.exit(graphics::par(old))
  for (ty in type) {
    for (j in pars) {
      vals <- lapply(draws, function(d) d[, j])
      if (ty == "trace") {
        graphics::plot(range(iter), range(unlist(vals)), type = "n", xlab = "iteration",
                       ylab = "", main = names[j], font.main = 1, ...)
        for (c in seq_len(nch)) {
          graphics::lines(iter, vals[[c]], col = grDevices::adjustcolor(cols[c], 0.75),
                          lwd = 0.7)
        }
      } else {
        dens <- lapply(vals, stats::density)
        all <- stats::density(unlist(vals))
        ymax <- max(vapply(c(dens, list(all)), function(dd) max(dd$y), double(1)))
        graphics::plot(all, main = names[j], font.main = 1, xlab = "value",
                       ylab = "", ylim = c(0, 1.05 * ymax), lwd = 2.2,
                       zero.line = FALSE, ...)
        for (c in seq_len(nch)) graphics::lines(dens[[c]], col = cols[c], lwd = 1.1)
      }
    }
    graphics::mtext(sprintf("%s of %d chain%s, model form %s",
                            if (ty == "trace") "Trace" else "Posterior density",
                            nch, if (nch == 1L) "" else "s", attr(x, "form")),
                    side = 3, outer = TRUE, line = 0.8, cex = 1.2, font = 2)
    labels <- paste("chain", seq_len(nch))
    lcols <- cols
    lwds <- rep(2, nch)
    if (ty == "density") {
      labels <- c(labels, "all chains")
      lcols <- c(lcols, "black")
      lwds <- c(lwds, 2.2)
    }
    op <- graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0),
                        new = TRUE)
    graphics::plot.new()
    graphics::legend("bottom", legend = labels, col = lcols, lwd = lwds, horiz = TRUE,
                     bty = "n", inset = 0.005)
    graphics::par(op)
    if (ty != type[length(type)]) {
      graphics::par(mfrow = c(nrow, ncol), mar = c(3.2, 3.6, 2.2, 0.8),
                    oma = c(2.5, 0, 2.5, 0))
    }
  }
  invisible(x)
}

#' Posterior mean and covariance of chains
#'
#' `coef()` of a `qv_mcmc` object is the posterior mean of each parameter
#' and `vcov()` the posterior covariance matrix, both over the draws of all
#' chains pooled.
#'
#' @param object A `qv_mcmc` object.
#' @param ... Not used.
#' @return A named vector (`coef`) or a named k x k matrix (`vcov`).
#' @examples
#' set.seed(3)
#' d <- data.frame(x1 = rnorm(50))
#' d$y1 <- rbinom(50, 1, plogis(d$x1))
#' d$y2 <- rbinom(50, 1, 0.4)
#' ch <- qv_sample(cbind(y1, y2) ~ x1, data = d, n_iter = 400, n_burn = 100,
#'                 n_chains = 2)
#' coef(ch)
#' sqrt(diag(vcov(ch)))
#' @export
coef.qv_mcmc <- function(object, ...) {
  pooled <- pooled_draws(object)
  stats::setNames(colMeans(pooled), colnames(pooled))
}

#' @rdname coef.qv_mcmc
#' @export
vcov.qv_mcmc <- function(object, ...) {
  pooled <- pooled_draws(object)
  if (nrow(pooled) < 2L) {
    qv_abort("object", "has fewer than 2 draws, too few for a covariance")
  }
  stats::cov(pooled)
}

# The draws of every chain stacked, as a plain matrix with the parameter
# names.
pooled_draws <- function(object) {
  pooled <- tryCatch(as.matrix(object), error = function(e) NULL)
  if (!is.numeric(pooled) || !is.matrix(pooled) || nrow(pooled) < 1L) {
    qv_abort("object", "holds no draws")
  }
  pooled
}

#' Draws of a stretch of the iterations
#'
#' `window()` of a `qv_mcmc` object keeps the draws of the iterations from
#' `start` to `end` at every `thin`-th iteration, as [coda::window.mcmc()]
#' does for each chain, and keeps the class and the run's description, so
#' that summaries, plots and [qv_continue()] still apply.  A window that
#' ends with the run (no later iteration of its thinning grid was run),
#' with `start` a multiple of `thin` (as after
#' `window(x, start = 2001)` of a run without thinning), counts the
#' iterations before `start` as burn-in and `thin` as the thinning
#' interval: continuing it gives the draws that the window of the
#' continued run has.  A window that ends earlier, or starts off the new
#' thinning grid, is not the stretch of a run, and [qv_continue()] refuses
#' it.
#'
#' @param x A `qv_mcmc` object.
#' @param ... `start`, `end` and `thin`, as for [coda::window.mcmc()].
#' @return A `qv_mcmc` object.
#' @examples
#' set.seed(3)
#' d <- data.frame(x1 = rnorm(50))
#' d$y1 <- rbinom(50, 1, plogis(d$x1))
#' d$y2 <- rbinom(50, 1, 0.4)
#' ch <- qv_sample(cbind(y1, y2) ~ x1, data = d, n_iter = 400, n_burn = 100,
#'                 n_chains = 2)
#' later <- window(ch, start = 301)
#' later
#' qv_continue(later, 100)
#' @importFrom stats window
#' @export
window.qv_mcmc <- function(x, ...) {
  old <- coda::mcpar(x[[1L]])
  parts <- lapply(seq_len(coda::nchain(x)), function(c) stats::window(x[[c]], ...))
  out <- coda::mcmc.list(parts)
  name <- sampler_name(x)
  attrs <- lapply(stats::setNames(nm = c(mcmc_attributes(name), "window")),
                  function(a) attr(x, a))
  mp <- coda::mcpar(parts[[1L]])
  keep <- match(as.numeric(stats::time(parts[[1L]])), as.numeric(stats::time(x[[1L]])))
  attrs <- sampler_of(name)$window(attrs, keep)
  for (a in names(attrs)) attr(out, a) <- attrs[[a]]
  s <- attr(x, "settings")
  if (is.list(s) && is.numeric(s$n_burn) && is.numeric(s$n_iter)) {
    total <- s$n_burn + s$n_iter
    # The burn-in stays where it still puts the first draw at the window's
    # start; otherwise the iterations before the start are the burn-in.
    if (!(s$n_burn >= mp[1L] - mp[3L] && s$n_burn < mp[1L])) s$n_burn <- as.integer(mp[1L] - 1)
    s$n_thin <- as.integer(mp[3L])
    s$n_iter <- as.integer(total - s$n_burn)
    attr(out, "settings") <- s
  }
  # The window ends with the run when the next iteration of its thinning
  # grid lies beyond the run's last stored one.
  if (mp[2L] + mp[3L] <= old[2L]) {
    attr(out, "window") <- sprintf(paste("was cut by window() to end at iteration %s before",
                                         "the run's end at %s, so its final states are not",
                                         "those of its last draws"),
                                   format(mp[2L]), format(old[2L]))
  } else if (mp[1L] %% mp[3L] != 0) {
    attr(out, "window") <- sprintf(paste("was cut by window() to start at iteration %s, off",
                                         "the grid of its thinning interval %s, which no run",
                                         "of the sampler keeps"),
                                   format(mp[1L]), format(mp[3L]))
  }
  class(out) <- class(x)
  out
}
