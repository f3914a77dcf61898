# Bayesian fitting by the no-U-turn sampler of quorvel_ext (src/ext/nuts) on
# the exact gradient of the log posterior (the derivative engine, likelihood
# plus the normal prior): qv_sample(sampler = "nuts") and the continuation
# of such runs by qv_continue().
#
# Each chain travels as one numeric state vector that the native run reads
# and returns: position, step size, metric, the warm-up's counters and sums
# and the four words of its xoshiro256** generator.  A run cut into pieces
# (progress reports, qv_continue) therefore gives the bits of one run.

# Names of the per-draw statistics, the columns of the native run's matrix.
nuts_stat_names <- c("stepsize", "treedepth", "n_leapfrog", "divergent", "accept_stat",
                     "energy", "lp")

# Offset (1-based) of the position in the state vector, and of the count of
# divergent transitions after warm-up (src/ext/nuts/run.h, Layout).
nuts_state_q <- 21L
nuts_state_divergences <- 11L

#' Settings of the no-U-turn sampler
#'
#' `control` of [qv_sample()] with `sampler = "nuts"`: a list with any of
#' \describe{
#'   \item{`metric`}{`"dense"` (default) or `"diag"`: the inverse metric
#'     adapted during warm-up, the whole posterior covariance or its
#'     diagonal.}
#'   \item{`max_depth`}{maximum tree depth, 1 to 30 (default 10): at most
#'     2^max_depth - 1 leapfrog steps per draw.}
#'   \item{`delta`}{target mean acceptance statistic of the step-size
#'     adaptation, in (0, 1) (default 0.8).}
#'   \item{`max_delta_h`}{energy error above which a trajectory counts as
#'     divergent (default 1000).}
#' }
#' @noRd
check_nuts_control <- function(control) {
  if (!is.list(control)) qv_abort("control", paste0("must be a list, not ", describe_kind(control)))
  known <- c("metric", "max_depth", "delta", "max_delta_h")
  bad <- setdiff(names(control), known)
  if (length(bad) > 0L || (length(control) > 0L && is.null(names(control)))) {
    qv_abort("control", paste0("has unknown entries: ", paste(bad, collapse = ", "),
                               " (known: ", paste(known, collapse = ", "), ")"))
  }
  out <- list(metric = "dense", max_depth = 10L, delta = 0.8, max_delta_h = 1000)
  out[names(control)] <- control
  if (!is.character(out$metric) || length(out$metric) != 1L ||
      !out$metric %in% c("dense", "diag")) {
    qv_abort("control", "entry 'metric' must be \"dense\" or \"diag\"")
  }
  out$max_depth <- check_count(out$max_depth, "control$max_depth", min = 1)
  if (out$max_depth > 30L) qv_abort("control", "entry 'max_depth' must be at most 30")
  if (!is.numeric(out$delta) || length(out$delta) != 1L || !is.finite(out$delta) ||
      out$delta <= 0 || out$delta >= 1) {
    qv_abort("control", "entry 'delta' must be one number strictly between 0 and 1")
  }
  if (!is.numeric(out$max_delta_h) || length(out$max_delta_h) != 1L ||
      !is.finite(out$max_delta_h) || out$max_delta_h <= 0) {
    qv_abort("control", "entry 'max_delta_h' must be one positive number")
  }
  out
}

# The seed of the chains' generator from the three seeds of the run (one
# whole number below 2^45, exact in a double).
nuts_seed <- function(seeds) {
  seeds[1L] + 30269 * (seeds[2L] + 30307 * as.double(seeds[3L]))
}

# Kept draws among the first t iterations.
nuts_kept <- function(plan, t) {
  if (t <= plan$n_burn) 0 else t %/% plan$n_thin - plan$n_burn %/% plan$n_thin
}

# The native settings vector.
nuts_settings <- function(plan) {
  ct <- plan$nuts
  as.double(c(plan$n_burn, plan$n_thin, ct$max_depth, ct$delta, ct$max_delta_h,
              ct$metric == "dense"))
}

#' Run a NUTS chain over the next iterations
#'
#' The counterpart of run_span for sampler = "nuts": one native call runs
#' the next `n` iterations and keeps the draws among them.
#' @noRd
nuts_span <- function(plan, chain, n) {
  if (n <= 0L) return(chain)
  rows <- nuts_kept(plan, chain$done + n) - nuts_kept(plan, chain$done)
  r <- .ext_call(nuts_run, plan$engine$shape, plan$engine$groups,
                 list(as.double(plan$prior$mean), as.double(plan$prior$cov)),
                 chain$state, nuts_settings(plan), as.double(n), as.double(rows))
  chain$state <- r$state
  chain$beta <- r$state[nuts_state_q - 1L + seq_len(plan$k)]
  chain$done <- chain$done + n
  if (rows > 0) {
    chain$draws <- c(chain$draws, list(r$draws))
    chain$stats <- c(chain$stats, list(r$stats))
  }
  chain
}

# The engine's grouped data of a plan.
nuts_engine <- function(plan) {
  engine_data(plan$form, list(y = plan$y, x = plan$x, assoc = plan$assoc))
}

#' Start NUTS chains: called by qv_sample() with its checked arguments
#' @noRd
nuts_sample <- function(plan, start, seeds, n_iter, n_chains, how, progress, control) {
  plan$sampler <- "nuts"
  plan$nuts <- check_nuts_control(control)
  plan$engine <- nuts_engine(plan)
  k <- plan$k
  # The first inverse metric: the posterior covariance of the normal
  # approximation at the mode (the default proposal is that times
  # 2.38^2 / k), which warm-up then replaces.
  inv0 <- plan$proposal * (k / 2.38^2)
  if (plan$nuts$metric == "diag") inv0 <- diag(inv0)
  seed <- nuts_seed(seeds)
  chains <- lapply(seq_len(n_chains), function(c) {
    st <- .ext_call(nuts_state_new, as.double(start[c, ]), as.double(inv0), 1,
                    seed, as.double(c - 1L), plan$nuts$metric == "dense")
    list(state = st, beta = start[c, ], seeds = rep(NA_integer_, 3L), accepted = 0,
         done = 0L, draws = list(), stats = list())
  })
  chains <- advance_chains(plan, chains, plan$n_burn + n_iter, how, progress,
                           paste("form", plan$form))
  settings <- list(n_iter = n_iter, n_burn = plan$n_burn, n_thin = plan$n_thin,
                   n_chains = n_chains, seeds = seeds, start = start, sampler = "nuts",
                   control = plan$nuts)
  nuts_result(plan, chains, settings)
}

# Assembles the chains into a qv_mcmc result with the sampler's own
# attributes: the states (for qv_continue), the per-draw statistics, and
# the mean acceptance statistic per chain in place of an acceptance rate.
nuts_result <- function(plan, chains, settings) {
  out <- new_qv_mcmc(plan, chains, settings)
  stats <- lapply(chains, function(ch) {
    s <- do.call(rbind, ch$stats)
    if (is.null(s)) s <- matrix(numeric(0), 0L, length(nuts_stat_names))
    colnames(s) <- nuts_stat_names
    s
  })
  attr(out, "acceptance") <- vapply(stats, function(s) mean(s[, "accept_stat"]), double(1))
  attr(out, "final_seeds") <- NULL
  attr(out, "nuts_stats") <- stats
  attr(out, "nuts_state") <- lapply(chains, function(ch) ch$state)
  attr(out, "sampler") <- "nuts"
  out
}

#' Continue NUTS chains: called by qv_continue()
#' @noRd
nuts_continue <- function(object, plan, n_iter, how, progress) {
  settings <- attr(object, "settings")
  plan$sampler <- "nuts"
  plan$nuts <- settings$control
  plan$engine <- nuts_engine(plan)
  done <- settings$n_burn + settings$n_iter
  states <- attr(object, "nuts_state")
  stats <- attr(object, "nuts_stats")
  chains <- lapply(seq_len(settings$n_chains), function(c) {
    d <- unclass(object[[c]])
    attr(d, "mcpar") <- NULL
    s <- stats[[c]]
    list(state = states[[c]], beta = unname(attr(object, "final_state")[c, ]),
         seeds = rep(NA_integer_, 3L), accepted = 0, done = done, draws = list(d),
         stats = list(unname(s)))
  })
  chains <- advance_chains(plan, chains, as.integer(done + n_iter), how, progress,
                           paste("form", plan$form))
  settings$n_iter <- settings$n_iter + n_iter
  nuts_result(plan, chains, settings)
}

#' Per-draw statistics of a NUTS run
#'
#' `qv_nuts_stats(x)` is a data frame with one row per kept draw of every
#' chain: `chain`, `iteration`, and the sampler's `stepsize`, `treedepth`,
#' `n_leapfrog`, `divergent` (0 or 1), `accept_stat`, `energy` and `lp`
#' (the log posterior of the draw).  `NULL` for a random-walk run.
#' @param x A `qv_mcmc` object from [qv_sample()] with `sampler = "nuts"`.
#' @return A data frame, or `NULL`.
#' @export
qv_nuts_stats <- function(x) {
  if (!inherits(x, "qv_mcmc")) {
    qv_abort("x", paste0("must be a result of qv_sample(), not ", describe_kind(x)))
  }
  st <- attr(x, "nuts_stats")
  if (is.null(st)) return(NULL)
  iter <- as.numeric(stats::time(x[[1L]]))
  do.call(rbind, lapply(seq_along(st), function(c)
    data.frame(chain = c, iteration = iter, st[[c]], check.names = FALSE)))
}
