# The no-U-turn sampler of quorvel_ext (src/ext/nuts) on the exact gradient
# of the log posterior (the derivative engine, likelihood plus the normal
# prior), as one of qv_sample()'s samplers: the operations every sampler
# has (see sampler_of() in R/mcmc.R), over chains list(beta, done, draws,
# state, stats).
#
# Each chain travels as one numeric state vector that the native run reads
# and returns: position, step size, metric, the warm-up's counters and sums
# and the four words of its xoshiro256** generator, laid out as
# nuts_layout() reads from the native code.  A run cut into pieces
# (progress reports, qv_continue) therefore gives the bits of one run.  The
# data reach the engine grouped by distinct covariate row with their
# weights as they are: a weight of 10^8 costs what a weight of 1 costs.

# Names of the per-draw statistics, the columns of the native run's matrix.
nuts_stat_names <- c("stepsize", "treedepth", "n_leapfrog", "divergent", "accept_stat",
                     "energy", "lp")

# Offsets (from 1) of the fields of a state vector of dimension k, and its
# length ("size"), as the native code lays it out.
nuts_layout <- function(k, dense) {
  at <- .ext_call(nuts_state_layout, as.double(k), isTRUE(dense))
  at[names(at) != "size"] <- at[names(at) != "size"] + 1
  at
}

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

nuts_prior <- function(plan) list(as.double(plan$prior$mean), as.double(plan$prior$cov))

#' Run a NUTS chain over the next iterations
#'
#' One native call runs the next `n` iterations and keeps the draws among
#' them.  A run that cannot start (no step size in (0, 1e7] moves the
#' leapfrog, or the position has no finite log posterior) is refused
#' naming what the user gave that led there: `proposal` (the first inverse
#' metric) or `start`.
#' @noRd
nuts_run_span <- function(plan, chain, n) {
  if (n <= 0L) return(chain)
  rows <- nuts_kept(plan, chain$done + n) - nuts_kept(plan, chain$done)
  threads <- if (is.null(plan$threads)) 1L else plan$threads
  r <- .ext_call(nuts_run, plan$engine$shape, plan$engine$groups, nuts_prior(plan),
                 chain$state, nuts_settings(plan), as.double(n), as.double(rows),
                 as.integer(threads))
  if (r$status != 0L) nuts_refuse(plan, r$status)
  chain$state <- r$state
  chain$beta <- r$state[plan$layout[["q"]] - 1L + seq_len(plan$k)]
  chain$done <- chain$done + n
  if (rows > 0) {
    chain$draws <- c(chain$draws, list(r$draws))
    chain$stats <- c(chain$stats, list(r$stats))
  }
  chain
}

nuts_refuse <- function(plan, status) {
  what <- switch(as.character(status),
    "2" = "the log posterior or its gradient is not finite at the chain's position",
    "3" = paste("no step size between 0 and 1e7 gives the leapfrog an acceptance near 0.8",
                "at the start"),
    "4" = "the chain's state is damaged (counters, step size or generator words)")
  if (status == 3L && isTRUE(plan$given$proposal)) {
    qv_abort("proposal", paste0("is read as the first inverse metric of the no-U-turn ",
                                "sampler, and with it ", what, ": give a covariance on ",
                                "the scale of the posterior's, or leave it NULL"))
  }
  if (status %in% 2:3 && isTRUE(plan$given$start)) {
    qv_abort("start", paste0("puts a chain where ", what, ": choose a start with moderate ",
                             "values"))
  }
  stop(what, if (status == 3L) "; the posterior may be improper or the start far in a tail",
       call. = FALSE)
}

nuts_setup <- function(plan, control, lab = "weights") {
  plan$nuts <- check_nuts_control(control)
  plan$engine <- engine_data(plan$form, plan$data, plan$data$weights)
  plan$layout <- nuts_layout(plan$k, plan$nuts$metric == "dense")
  plan
}

nuts_sampler <- list(
  name = "nuts",
  attributes = c("nuts_stats", "nuts_state"),
  setup = nuts_setup,
  # The first inverse metric is the posterior covariance itself.
  proposal_scale = function(k) 1,
  # The engine's log posterior with the weights as they are.
  log_posterior = function(plan, beta) {
    .ext_call(nuts_log_density, plan$engine$shape, plan$engine$groups, nuts_prior(plan),
              as.double(beta))$value
  },
  # Chain c on the generator's stream jumped c - 1 times; the first inverse
  # metric is the plan's proposal (the inverse information at the mode, or
  # the given one), its diagonal for the diagonal metric.
  new_chain = function(plan, start, c, seeds) {
    dense <- plan$nuts$metric == "dense"
    inv0 <- if (dense) plan$proposal else diag(plan$proposal)
    st <- .ext_call(nuts_state_new, as.double(start), as.double(inv0), 1, nuts_seed(seeds),
                    as.double(c - 1L), dense)
    list(beta = start, done = 0, draws = list(), state = st, stats = list())
  },
  run = nuts_run_span,
  # Acceptance: the mean acceptance statistic of the kept draws.
  result = function(plan, chains) {
    stats <- lapply(chains, function(ch) {
      s <- do.call(rbind, ch$stats)
      if (is.null(s)) s <- matrix(numeric(0), 0L, length(nuts_stat_names))
      colnames(s) <- nuts_stat_names
      s
    })
    list(acceptance = vapply(stats, function(s) mean(s[, "accept_stat"]), double(1)),
         nuts_stats = stats, nuts_state = lapply(chains, function(ch) ch$state))
  },
  resume = function(object, plan, c) {
    list(beta = unname(attr(object, "final_state")[c, ]), done = chain_done(object),
         draws = list(chain_draws(object, c)), state = attr(object, "nuts_state")[[c]],
         stats = list(unname(attr(object, "nuts_stats")[[c]])))
  },
  check = function(object, n_chains, k, part, damaged) {
    control <- attr(object, "settings")$control
    ok <- tryCatch({
      check_nuts_control(control)
      TRUE
    }, qv_bad_argument = function(e) FALSE)
    if (!ok) damaged("its setting 'control' is not the no-U-turn sampler's")
    dense <- control$metric == "dense"
    size <- nuts_layout(k, dense)[["size"]]
    st <- attr(object, "nuts_state")
    if (!is.list(st) || length(st) != n_chains ||
        !all(vapply(st, function(s) is.double(s) && length(s) == size &&
                      .ext_call(nuts_state_valid, s, as.double(k), dense), logical(1)))) {
      damaged(sprintf("its attribute 'nuts_state' is not %s of this model",
                      count_of(n_chains, "sampler state")))
    }
    stats <- attr(object, "nuts_stats")
    nsave <- chain_rows(attr(object, "settings"))
    if (!is.list(stats) || length(stats) != n_chains ||
        !all(vapply(stats, function(s) is.matrix(s) && is.double(s) && nrow(s) == nsave &&
                      ncol(s) == length(nuts_stat_names) && !anyNA(s), logical(1)))) {
      damaged(sprintf(paste("its attribute 'nuts_stats' is not %s of the %s per-draw",
                            "statistics of its draws"),
                      count_of(n_chains, "table"), format_count(nsave)))
    }
  },
  # The statistics, and their mean acceptance, of the draws a window keeps.
  window = function(attrs, keep) {
    if (!is.list(attrs$nuts_stats)) return(attrs)
    attrs$nuts_stats <- lapply(attrs$nuts_stats, function(s) s[keep, , drop = FALSE])
    attrs$acceptance <- vapply(attrs$nuts_stats, function(s) mean(s[, "accept_stat"]),
                               double(1))
    attrs
  }
)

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
