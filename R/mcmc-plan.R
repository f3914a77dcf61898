# The plan of a run: its checked settings, sizes and memory, the data the
# sampler sees, the posterior mode behind the default proposal and starts,
# and the run itself, cut into pieces for progress reports.  The pieces
# continue each other exactly, so the draws are those of one run.

# The checked run lengths, chain count and seeds of a run of k parameters,
# refused up front when their draws cannot be held.
run_settings <- function(n_iter, n_burn, n_thin, n_chains, seed, k) {
  n_iter <- check_count(n_iter, "n_iter", min = 1)
  n_burn <- check_count(n_burn, "n_burn", min = 0)
  n_thin <- check_count(n_thin, "n_thin", min = 1)
  n_chains <- check_count(n_chains, "n_chains", min = 1)
  if (n_chains > 100L) {
    qv_abort("n_chains", sprintf(paste("must be at most 100, not %d: the chains draw from",
                                       "stretches of 2^36 variates of one generator, and",
                                       "101 of them fill its period"), n_chains))
  }
  if (as.double(n_iter) + n_burn > .Machine$integer.max) {
    qv_abort("n_iter", sprintf("plus 'n_burn' must be at most %d", .Machine$integer.max))
  }
  if (kept_draws(n_burn + n_iter, n_burn, n_thin) < 1) {
    qv_abort("n_thin", sprintf("is %d, so no iteration after the burn-in is kept", n_thin))
  }
  check_draws_size(kept_draws(as.double(n_burn) + n_iter, n_burn, n_thin), k, n_chains)
  list(n_iter = n_iter, n_burn = n_burn, n_thin = n_thin, n_chains = n_chains,
       seeds = check_seed(seed))
}

# Draws kept of a run of `total` iterations: those after the burn-in whose
# number is a multiple of n_thin.
kept_draws <- function(total, n_burn, n_thin) total %/% n_thin - n_burn %/% n_thin

#' Refusal of runs whose draws cannot be held
#'
#' `check_draws_size(nsave, k, n_chains, name = "n_iter")` stops when one
#' chain's draws (nsave x k numbers) exceed what one native call can return
#' (2^31 - 1 numbers, R's limit for .Fortran), or when the draws of every
#' chain, plus the copies made while one chain's draws are assembled (two
#' more of one chain), exceed the memory available.  The message gives the
#' size.
#' @noRd
check_draws_size <- function(nsave, k, n_chains, name = "n_iter") {
  per_chain <- nsave * k
  what <- sprintf("%s draws of %s per chain (%s numbers, %s)", format_count(nsave),
                  count_of(k, "parameter"), format_count(per_chain),
                  format_bytes(8 * per_chain))
  if (per_chain > .Machine$integer.max) {
    qv_abort(name, sprintf(paste("asks for %s, more than the %s numbers one run of the",
                                 "native sampler can return: keep fewer draws (a larger",
                                 "'n_thin') or run fewer iterations"),
                           what, format_count(.Machine$integer.max)))
  }
  need <- 8 * per_chain * (n_chains + 2)
  avail <- available_memory()
  if (!is.na(avail) && need > avail) {
    qv_abort(name, sprintf(paste("asks for %s, which with %s take %s while they are",
                                 "assembled, more than the %s of memory available: keep",
                                 "fewer draws (a larger 'n_thin'), run fewer iterations or",
                                 "fewer chains"),
                           what, count_of(n_chains, "chain"), format_bytes(need),
                           format_bytes(avail)))
  }
  invisible(need)
}

# Bytes of memory available to a new allocation: MemAvailable of
# /proc/meminfo (Linux); NA where that cannot be read.
available_memory <- function() {
  info <- tryCatch(suppressWarnings(readLines("/proc/meminfo", n = 40L)),
                   error = function(e) character(0))
  line <- grep("^MemAvailable:", info, value = TRUE)
  if (length(line) != 1L) return(NA_real_)
  kib <- suppressWarnings(as.numeric(sub("^MemAvailable:\\s*([0-9]+).*$", "\\1", line)))
  if (is.na(kib)) NA_real_ else 1024 * kib
}


#' The run plan
#'
#' `run_plan(form, d, prior, settings, sampler, control, lab)` (`lab` the
#' argument the data came in, "object" for a continuation) is what
#' every native call of a run needs: the form, the data, the sizes, the
#' prior, the run lengths and the sampler's name (weights must be whole
#' numbers: frequency weights, counts held as doubles), with what the sampler's
#' `setup` adds (the rows the random walk sees, the engine's grouped data
#' and the settings of the no-U-turn sampler); `proposal` is added once it
#' is known.  `d` is kept, as `data`, for the result; its terms get the
#' global environment in place of the formula's, so that a result does not
#' hold the frame it was made in and equal arguments give identical()
#' results wherever the call is made (the variables of a prediction come
#' from its new data).
#' @noRd
run_plan <- function(form, d, prior, settings, sampler, control, lab = "weights") {
  if (!is.null(d$terms)) environment(d$terms) <- globalenv()
  w <- d$weights
  wlab <- if (identical(lab, "object")) "object" else "weights"
  if (!is.null(w) && !all(is_whole(w))) {
    qv_abort(wlab, paste0("must be whole numbers, frequency weights that count observation",
                         " i as weights[i] copies of it: found ",
                         describe_position(w, which(!is_whole(w))[1L])))
  }
  m <- ncol(d$y)
  plan <- list(form = form, ynames = d$ynames, xnames = d$xnames,
               names = check_param_names(param_names(form, d$ynames, d$xnames, d$assoc$wnames),
                                         lab),
               nvar = m, ncov = ncol(d$x), nint = (m * (m - 1L)) %/% 2L,
               k = form_dim(form, m, ncol(d$x), assoc_count(d)), prior = prior,
               n_burn = settings$n_burn,
               n_thin = settings$n_thin, data = d, sampler = sampler)
  sampler_of(sampler)$setup(plan, control, wlab)
}

#' Posterior mode and the curvature there
#'
#' Newton-Raphson on the log posterior from `from`, with the engine's exact
#' score and information of the likelihood plus the prior's gradient
#' -P (beta - mean) and curvature P (P the prior precision).  Returns
#' list(mode, hessian) with `hessian` that of the negative log posterior at
#' the mode, exact.
#' @noRd
posterior_mode <- function(plan, from) {
  e <- engine_data(plan$form, plan$data, plan$data$weights)
  precision <- chol2inv(chol(plan$prior$cov))
  mean <- plan$prior$mean
  log_post <- function(b, what) {
    r <- engine_eval(e, b, what)
    dev <- drop(precision %*% (b - mean))
    r$value <- r$value - 0.5 * sum((b - mean) * dev)
    if (what >= 1L) r$gradient <- r$gradient - dev
    if (what >= 2L) r$information <- r$information + precision
    r
  }
  # Stop when the next step would gain less than 1e-10 in the log posterior,
  # or than 1e-13 of its size where that is larger: the rounding of a log
  # posterior summed over w_i-weighted rows grows with its size (at 10^10,
  # about 1e-5), and a gain below it cannot be told from noise.  The mode
  # only starts the chains and their first covariance.
  tol <- max(1e-10, 1e-13 * abs(log_post(from, 0L)$value))
  fit <- newton_search(log_post, from, list(maxit = 200L, tol = tol))
  if (fit$convergence != 0L) {
    stop("the search for the posterior mode did not converge (code ",
         fit$convergence, "); pass 'proposal' and 'start'", call. = FALSE)
  }
  h <- log_post(fit$par, 2L)$information
  list(mode = fit$par, hessian = (h + t(h)) / 2)
}

#' The posterior covariance of the normal approximation at the mode
#'
#' The inverse of the negative log posterior's exact Hessian at the mode
#' (the likelihood's information plus the prior precision), symmetrised.
#' Each sampler's first covariance is a multiple of it (see
#' `proposal_scale` in [sampler_of()]).
#' @noRd
posterior_covariance <- function(hessian) {
  v <- tryCatch(chol2inv(chol(hessian)), error = function(e) NULL)
  if (is.null(v)) {
    stop("the log posterior is not strictly concave at its mode, so the default ",
         "proposal (the inverse Hessian there) does not exist; pass 'proposal'",
         call. = FALSE)
  }
  (v + t(v)) / 2
}

# Start values given: one vector for every chain, or one row per chain.
check_starts <- function(start, n_chains, k) {
  out <- if (is.matrix(start)) check_matrix(start, n_chains, k, "start")
         else matrix(check_vector(start, k, "start"), n_chains, k, byrow = TRUE)
  dimnames(out) <- NULL
  out
}

#' Proposal and start values of a run
#'
#' `run_start(plan, proposal, start, settings)` returns list(proposal,
#' start), filling what is NULL from the posterior mode: the sampler's
#' first covariance (its `proposal_scale` times the posterior covariance
#' at the mode), and overdispersed starts (the mode plus 2 z_c L, L the
#' Cholesky factor of the posterior covariance, or of the given proposal
#' over its scale, z_c normal variates from the stretch of the generator's
#' stream before chain 1's).
#' @noRd
run_start <- function(plan, proposal, start, settings) {
  if (!is.null(proposal) && !is.null(start)) return(list(proposal = proposal, start = start))
  k <- plan$k
  n_chains <- settings$n_chains
  scale <- sampler_of(plan$sampler)$proposal_scale(k)
  mode <- posterior_mode(plan, rep(0, k))
  if (is.null(proposal)) proposal <- scale * posterior_covariance(mode$hessian)
  if (is.null(start)) {
    u <- tryCatch(chol(chol2inv(chol(mode$hessian))), error = function(e) NULL)
    if (is.null(u)) u <- chol(proposal / scale)
    z <- matrix(native_normals(n_chains * k, advance_seeds(settings$seeds, -chain_stride)),
                n_chains, k, byrow = TRUE)
    start <- matrix(mode$mode, n_chains, k, byrow = TRUE) + 2 * z %*% u
    dimnames(start) <- NULL
  }
  list(proposal = proposal, start = start)
}

# Refuses start values at which the log posterior is not finite: a chain
# from there could never move.
check_start_logpost <- function(plan, start, given) {
  log_posterior <- sampler_of(plan$sampler)$log_posterior
  for (c in seq_len(nrow(start))) {
    lp <- log_posterior(plan, start[c, ])
    if (is.finite(lp)) next
    if (given) {
      qv_abort("start", sprintf(paste("gives chain %d a log posterior of %s, from which the",
                                      "chain cannot move: choose a start with moderate",
                                      "values"), c, format(lp)))
    }
    stop(sprintf(paste("the start drawn for chain %d has a log posterior of %s, from which",
                       "the chain cannot move; pass 'start'"), c, format(lp)), call. = FALSE)
  }
  invisible(start)
}

# Number of pieces a chain is run in when progress is reported.
progress_pieces <- 20L

# Ends of the pieces a run from `done` to `total` is cut into: multiples of
# n_thin (so every piece but the first starts aligned), the last at `total`.
piece_ends <- function(done, total, n_thin, pieces) {
  if (pieces <= 1L || total - done <= 1L) return(total)
  at <- done + (total - done) * seq_len(pieces - 1L) / pieces
  at <- unique(pmax(done + 1, floor(at / n_thin) * n_thin))
  at <- at[at > done & at < total]
  c(at, total)
}

# Runs every chain from where it stands to `total` iterations, reporting
# progress when asked.
advance_chains <- function(plan, chains, total, how, progress, label) {
  done <- chains[[1L]]$done
  ends <- piece_ends(done, total, plan$n_thin, if (progress) progress_pieces else 1L)
  bar <- NULL
  if (progress) {
    message(sprintf("%s: %d chain%s, iterations %d to %d", label, length(chains),
                    if (length(chains) == 1L) "" else "s", done + 1, total))
    # A bar redrawn in place on a terminal; a growing row of marks in a log.
    bar <- utils::txtProgressBar(min = done, max = total, file = stderr(),
                                 style = if (isatty(stderr())) 3L else 1L)
    on.exit(close(bar))
  }
  for (e in ends) {
    n <- as.integer(e - chains[[1L]]$done)
    chains <- lapply_chains(plan, chains, n, how)
    if (!is.null(bar)) utils::setTxtProgressBar(bar, e)
  }
  chains
}


