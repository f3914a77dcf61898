# Bayesian fitting: random-walk Metropolis-Hastings chains of the three model
# forms, run by the native samplers mha_, mhb_ and mhc_, in parallel when
# asked, and continued exactly where they stopped.
#
# Reproducibility rests on two facts about the samplers.  A run of T
# iterations with npar parameters draws exactly T * (npar + 1) uniform
# variates, and the Wichmann-Hill generator (AS 183) steps each of its three
# seeds by multiplication modulo a prime, so the seeds after K variates are
# seed_i * a_i^K mod m_i.  The final seeds of every chain are therefore
# computed here, without reading the library's seed block, and a chain can be
# split into pieces (for progress reports, or to continue it later) that
# reproduce one long run bit for bit.

# The three components of the generator: moduli (all prime) and multipliers
# (each a primitive root of its modulus, so every component runs through all
# of 1 .. m - 1 before it repeats).
wh_modulus <- c(30269, 30307, 30323)
wh_multiplier <- c(171, 172, 170)

# Distance, in uniform variates, between the streams of two neighbouring
# chains: 2^36 (about 6.9e10) variates, so the streams of up to 100 chains
# (the period of the combined generator is about 6.95e12) never overlap
# unless a chain draws more than that.
chain_stride <- 2^36

# Number of pieces a chain is run in when progress is reported.
progress_pieces <- 20L

# a^e mod m by repeated squaring; every product stays below 2^31, so the
# arithmetic in doubles is exact.
pow_mod <- function(a, e, m) {
  r <- 1
  a <- a %% m
  while (e > 0) {
    if (e %% 2 == 1) r <- (r * a) %% m
    a <- (a * a) %% m
    e <- e %/% 2
  }
  r
}

#' Seeds after a number of uniform variates
#'
#' `advance_seeds(seeds, steps)` returns the seed triple that the generator
#' reaches from the valid triple `seeds` after `steps` variates (a whole
#' number, possibly negative: a negative count steps backwards).  `steps`
#' is reduced modulo m_i - 1 for each component (Fermat), so any whole
#' number below 2^53 in magnitude is exact.
#' @noRd
advance_seeds <- function(seeds, steps) {
  out <- integer(3L)
  for (i in 1:3) {
    e <- steps %% (wh_modulus[i] - 1)
    out[i] <- as.integer((seeds[i] * pow_mod(wh_multiplier[i], e, wh_modulus[i])) %%
                           wh_modulus[i])
  }
  out
}

#' Seeds of every chain
#'
#' `chain_seeds(seeds, n_chains)` is an integer matrix, one row (ix, iy, iz)
#' per chain: chain c starts (c - 1) * 2^36 variates along the stream of
#' `seeds`, so chain 1 runs from `seeds` itself.
#' @noRd
chain_seeds <- function(seeds, n_chains) {
  out <- t(vapply(seq_len(n_chains),
                  function(c) advance_seeds(seeds, (c - 1) * chain_stride), integer(3)))
  dimnames(out) <- list(NULL, c("ix", "iy", "iz"))
  out
}

#' Standard normal variates from the library's own stream
#'
#' Sets the seed block to `seeds` and draws `n` variates with normalvec_.
#' @noRd
native_normals <- function(n, seeds) {
  .Fortran("setrand", seed1 = as.integer(seeds[1L]), seed2 = as.integer(seeds[2L]),
           seed3 = as.integer(seeds[3L]), PACKAGE = "quorvel")
  .Fortran("normalvec", ndim = as.integer(n), zvec = double(n), PACKAGE = "quorvel")$zvec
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
  e <- engine_data(plan$form, list(y = plan$y, x = plan$x, assoc = plan$assoc))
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
  fit <- newton_search(log_post, from, list(maxit = 200L, tol = 1e-10))
  if (fit$convergence != 0L) {
    stop("the search for the posterior mode did not converge (code ",
         fit$convergence, "); pass 'proposal' and 'start'", call. = FALSE)
  }
  h <- log_post(fit$par, 2L)$information
  list(mode = fit$par, hessian = (h + t(h)) / 2)
}

#' Default proposal covariance
#'
#' The inverse of the negative log posterior's exact Hessian at the mode
#' (the likelihood's information plus the prior precision), scaled
#' by 2.38^2 / k (Gelman, Roberts and Gilks 1996; Roberts and Rosenthal
#' 2001).
#' @noRd
default_proposal <- function(hessian, k) {
  v <- tryCatch(chol2inv(chol(hessian)), error = function(e) NULL)
  if (is.null(v)) {
    stop("the log posterior is not strictly concave at its mode, so the default ",
         "proposal (the inverse Hessian there) does not exist; pass 'proposal'",
         call. = FALSE)
  }
  v <- (v + t(v)) / 2
  (2.38^2 / k) * v
}

# The native sampler of the form; the routine's name is spelled out for
# each form so that R's checks can see it.
mh <- function(form, ...) {
  switch(form,
         A = .Fortran("mha", ..., PACKAGE = "quorvel"),
         B = .Fortran("mhb", ..., PACKAGE = "quorvel"),
         C = .Fortran("mhc", ..., PACKAGE = "quorvel"))
}

#' One call of a native sampler
#'
#' Runs `nburn + niter` iterations from `beta` with the generator at
#' `seeds` and returns list(draws (stored rows), beta (final state),
#' accepted (count), seeds (after the run)).
#' @noRd
native_chain <- function(plan, niter, nburn, nthin, seeds, beta) {
  npar <- plan$k
  total <- nburn + niter
  nsave <- if (niter >= 1L) total %/% nthin - nburn %/% nthin else 0L
  rows <- max(nsave, 1L)
  out <- mh(plan$form,
            niter = as.integer(niter), nburn = as.integer(nburn),
            nthin = as.integer(nthin), nsave = as.integer(rows),
            seed1 = as.integer(seeds[1L]), seed2 = as.integer(seeds[2L]),
            seed3 = as.integer(seeds[3L]),
            propcov = as.double(plan$proposal),
            ncov = as.integer(plan$ncov), nint = as.integer(plan$nint),
            npar = as.integer(npar), nvar = as.integer(plan$nvar),
            nobs = as.integer(plan$nobs), y = as.integer(plan$y),
            x = as.double(plan$x), patterns = integer(2^plan$nvar * plan$nvar),
            beta = as.double(beta), prop = double(npar),
            pmean = as.double(plan$prior$mean), pcov = as.double(plan$prior$cov),
            samples = double(rows * npar), accrate = double(1),
            ufac = double(npar * (npar + 1) / 2), acopy = double(npar * npar),
            ainv = double(npar * npar), zwork = double(npar), vv = double(npar),
            diff = double(npar), indx = integer(npar))
  list(draws = matrix(out$samples, rows, npar)[seq_len(nsave), , drop = FALSE],
       beta = out$beta,
       accepted = round(out$accrate * total),
       seeds = advance_seeds(seeds, total * (npar + 1)))
}

#' Run a chain over a span of its iterations
#'
#' `run_span(plan, chain, n)` advances `chain` (list(beta, seeds, accepted,
#' done, draws)) by the next `n` iterations of the whole run, numbered
#' globally from 1 (burn-in included), and appends the state after every
#' global iteration i > n_burn with i a multiple of n_thin, exactly as one
#' uninterrupted call would.  At most two native calls: one that brings the
#' count to a multiple of n_thin, then one for the rest.
#' @noRd
run_span <- function(plan, chain, n) {
  nthin <- plan$n_thin
  burn <- plan$n_burn
  step <- function(chain, niter, nburn, nthin) {
    r <- native_chain(plan, niter, nburn, nthin, chain$seeds, chain$beta)
    chain$beta <- r$beta
    chain$seeds <- r$seeds
    chain$accepted <- chain$accepted + r$accepted
    chain$done <- chain$done + niter + nburn
    if (nrow(r$draws) > 0L) chain$draws <- c(chain$draws, list(r$draws))
    chain
  }
  off <- chain$done %% nthin
  if (n > 0L && off != 0L) {
    len <- min(n, nthin - off)
    end <- chain$done + len
    keep <- end %% nthin == 0L && end > burn
    chain <- if (keep) step(chain, 1L, len - 1L, 1L) else step(chain, 0L, len, 1L)
    n <- n - len
  }
  if (n > 0L) {
    nburn <- min(n, max(0L, burn - chain$done))
    chain <- step(chain, n - nburn, nburn, nthin)
  }
  chain
}

#' Run every chain over the next iterations, serially or in parallel
#'
#' `lapply_chains(plan, chains, n, how)` applies run_span to each chain,
#' through `how`: list(kind = "serial" / "fork" / "cluster" / "future",
#' cores, cluster).
#' @noRd
lapply_chains <- function(plan, chains, n, how) {
  fun <- chain_worker
  out <- switch(how$kind,
    serial = lapply(chains, fun, plan = plan, n = n),
    fork = parallel::mclapply(chains, fun, plan = plan, n = n,
                              mc.cores = how$cores, mc.preschedule = FALSE,
                              mc.set.seed = FALSE),
    cluster = parallel::parLapply(how$cluster, chains, fun, plan = plan, n = n),
    future = future.apply::future_lapply(chains, fun, plan = plan, n = n,
                                         future.packages = "quorvel",
                                         future.seed = FALSE))
  failed <- vapply(out, function(o) inherits(o, "try-error") || !is.list(o), logical(1))
  if (any(failed)) {
    first <- out[[which(failed)[1L]]]
    stop("chain ", which(failed)[1L], " failed: ",
         if (inherits(first, "try-error")) conditionMessage(attr(first, "condition"))
         else "no result", call. = FALSE)
  }
  out
}

# The function sent to the workers: a namespace function, so that a
# cluster or future worker finds it (and the native library) by loading
# quorvel, and nothing of the caller's frame travels with it.
chain_worker <- function(chain, plan, n) {
  if (identical(plan$sampler, "nuts")) nuts_span(plan, chain, n) else run_span(plan, chain, n)
}

# How chains are spread: checks cores, cluster and use_future.
parallel_plan <- function(cores, cluster, use_future, n_chains) {
  cores <- check_count(cores, "cores", min = 1)
  check_flag(use_future, "use_future")
  chosen <- (cores > 1L) + (!is.null(cluster)) + use_future
  if (chosen > 1L) {
    stop("choose one of 'cores' > 1, 'cluster' and 'use_future'", call. = FALSE)
  }
  if (!is.null(cluster)) {
    if (!inherits(cluster, "cluster")) {
      qv_abort("cluster", paste0("must be a cluster made by the parallel package ",
                                 "(e.g. parallel::makeCluster()), not ",
                                 describe_kind(cluster)))
    }
    return(list(kind = "cluster", cluster = cluster))
  }
  if (use_future) {
    if (!requireNamespace("future.apply", quietly = TRUE)) {
      qv_abort("use_future", "needs the package future.apply, which is not installed")
    }
    return(list(kind = "future"))
  }
  if (cores > 1L && n_chains > 1L) {
    if (.Platform$OS.type == "windows") {
      cl <- parallel::makePSOCKcluster(min(cores, n_chains))
      return(list(kind = "cluster", cluster = cl, own = TRUE))
    }
    return(list(kind = "fork", cores = min(cores, n_chains)))
  }
  list(kind = "serial")
}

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

# Assembles the chains into the result.
new_qv_mcmc <- function(plan, chains, settings) {
  names <- plan$names
  first <- (plan$n_burn %/% plan$n_thin + 1) * plan$n_thin
  parts <- lapply(chains, function(ch) {
    d <- do.call(rbind, ch$draws)
    if (is.null(d)) d <- matrix(numeric(0), 0L, plan$k)
    colnames(d) <- names
    coda::mcmc(d, start = first, thin = plan$n_thin)
  })
  out <- coda::mcmc.list(parts)
  total <- plan$n_burn + settings$n_iter
  acc <- vapply(chains, function(ch) ch$accepted / total, double(1))
  final <- t(vapply(chains, function(ch) ch$beta, double(plan$k)))
  dimnames(final) <- list(paste0("chain", seq_along(chains)), names)
  seeds <- t(vapply(chains, function(ch) as.integer(ch$seeds), integer(3)))
  dimnames(seeds) <- list(paste0("chain", seq_along(chains)), c("ix", "iy", "iz"))
  attr(out, "acceptance") <- acc
  attr(out, "final_state") <- final
  attr(out, "final_seeds") <- seeds
  attr(out, "data") <- plan$data
  attr(out, "prior") <- plan$prior
  attr(out, "proposal") <- plan$proposal
  attr(out, "form") <- plan$form
  attr(out, "settings") <- settings
  class(out) <- c("qv_mcmc", class(out))
  out
}

#' Bayesian fitting by the no-U-turn sampler or random-walk Metropolis-Hastings
#'
#' Draws from the posterior of the parameters of model form A, B or C under
#' a multivariate normal prior, running one or more chains, serially, in
#' parallel on the cores of this machine, on a cluster, or under the user's
#' future plan: by default of the no-U-turn sampler on the exact gradient of
#' the log posterior (`sampler = "nuts"`), or of the library's random-walk
#' sampler (`mha_`, `mhb_`, `mhc_`; `sampler = "rwmh"`).
#'
#' @section No-U-turn sampler:
#' Hamiltonian Monte Carlo with trajectories that stop when they turn back
#' (Hoffman and Gelman 2014), the next draw chosen among a trajectory's
#' points in proportion to their weights and the generalised U-turn
#' criterion (Betancourt 2017), on the exact log posterior and gradient of
#' the package's derivative engine.  The first `n_burn` iterations are
#' warm-up: the step size is adapted by dual averaging towards a mean
#' acceptance statistic `control$delta`, and the metric (the posterior
#' covariance, dense or diagonal) in windows as Stan documents them (a fast
#' initial buffer of 75 iterations, slow windows of 25, 50, 100, ...
#' iterations, a fast terminal buffer of 50; shorter for warm-ups under
#' 150), starting from the inverse Hessian at the mode; each window's
#' estimate is shrunk towards the metric in use, with the weight of k + 5
#' draws (dense) or 5 (diagonal), so a window of fewer draws than
#' parameters keeps the directions it missed.  Per draw it
#' records the step size, tree depth, leapfrog steps, divergence,
#' acceptance statistic and energy ([qv_nuts_stats()]).  Its generator is
#' xoshiro256** seeded from the three seeds below, chain c on the stream
#' jumped c - 1 times by 2^128 variates; the normal variates use only
#' arithmetic that gives the same bits on every platform.  `proposal`, if
#' given, is read as 2.38^2 / k times the first inverse metric.
#'
#' @section Prior:
#' The prior is multivariate normal, N(`prior_mean`, `prior_cov`), over the
#' whole parameter vector.  By default the mean is 0 and the covariance is
#' 100 times the identity: independent normal priors with standard
#' deviation 10 on the log-odds scale, proper but weak (a change of 10 in a
#' log odds is far beyond what data of this kind show), so that with a few
#' hundred observations the posterior is close to the likelihood.  A single
#' number for `prior_mean` is used for every parameter, a single number for
#' `prior_cov` is the common variance.
#'
#' @section Proposal:
#' The proposal is a multivariate normal random walk centred on the current
#' state.  By default its covariance is the inverse of the Hessian of the
#' negative log posterior at the posterior mode, scaled by 2.38^2 / k for
#' k parameters (Gelman, Roberts and Gilks, 1996): near-optimal for a
#' posterior close to normal, with acceptance rates of about 0.2 to 0.4 and
#' no tuning.  The mode is found by Newton-Raphson from 0 on the exact
#' score and information of the likelihood plus the prior's gradient and
#' curvature, and the Hessian there is exact.
#'
#' @section Start values:
#' By default chain c starts at the mode plus 2 z_c L, with L the Cholesky
#' factor of the inverse Hessian (the posterior covariance of the normal
#' approximation) and z_c standard normal variates: overdispersed starting
#' points, so that the R-hat of [summary.qv_mcmc()] can reveal chains that
#' have not mixed.  `start` may instead be one vector for every chain or a
#' matrix with one row per chain.  A start whose log posterior is not finite
#' (a chain from there could never move) is refused.
#'
#' @section Memory:
#' Every kept draw is held in memory: n_chains x (kept draws per chain) x k
#' numbers of 8 bytes.  A run whose draws, with the copies made while one
#' chain's draws are assembled, would take more memory than is available
#' when the run starts (where the system says, as Linux does), or whose
#' draws of one chain exceed 2^31 - 1 numbers, is refused before anything
#' is computed, with its size; thin long runs with `n_thin`.
#'
#' @section Seeds and reproducibility:
#' `seed` is one whole number s >= 1, which stands for the generator's
#' three seeds (1 + s mod 30268, 1 + (3s + 1) mod 30306,
#' 1 + (7s + 2) mod 30322), or the three seeds themselves (each from 1 to
#' its modulus minus one: 30268, 30306, 30322).  Chain c runs
#' from the generator's stream (c - 1) * 2^36 variates after those seeds,
#' so chain 1 starts at the seeds themselves and the chains draw from
#' non-overlapping stretches of the stream (a run of T iterations draws
#' T (k + 1) variates, far fewer than 2^36); the start values are drawn from
#' the stretch 2^36 variates before them.  Nothing else is random: equal
#' arguments give identical results, whether the chains run serially or in
#' parallel, and R's own random number generator is neither used nor
#' changed.  The library's seed block is changed.
#'
#' @section Parallel chains:
#' With `cores` > 1 the chains run in forked processes
#' ([parallel::mclapply()]; a socket cluster on Windows).  `cluster` takes
#' any cluster from the parallel package, for example one spanning several
#' machines by [parallel::makePSOCKcluster()] with host names; quorvel must
#' be installed on every worker.  With `use_future = TRUE` the chains are
#' handed to [future.apply::future_lapply()] and run wherever the future
#' plan set by the user ([future::plan()]) sends them.  The results are the
#' same in every case.
#'
#' @section Progress:
#' With `progress = TRUE` every chain is run in 20 pieces and a progress bar
#' advances on standard error after each; the pieces continue each other
#' exactly, so the draws are those of one uninterrupted run.
#'
#' @param formula A formula `cbind(y1, y2, ...) ~ x1 + x2` (intercept
#'   included unless removed with `- 1`), evaluated in `data`; or leave it
#'   out and give `y` and `x`.
#' @param data A data frame holding the variables of `formula`.
#' @param form The model form: `"A"` (one coefficient vector for all
#'   outcomes), `"B"` (one per outcome) or `"C"` (own intercepts, common
#'   slopes).
#' @param y,x Instead of `formula`: a 0/1 matrix of outcomes (one column per
#'   outcome) and a numeric covariate matrix with as many rows.
#' @param weights Frequency weights: `NULL` (all 1) or one non-negative
#'   whole number per observation (for a formula, a column of `data` such
#'   as `weights = Freq` will do); observation i enters the likelihood as
#'   `weights[i]` copies of itself, so a weight of 0 drops it.
#' @param na.action What to do with rows holding a missing value, as in
#'   [qv_fit()]: by default `getOption("na.action")`, which normally drops
#'   them; [na.fail()] refuses them.  Only for the formula interface.
#' @param prior_mean,prior_cov Mean vector and covariance matrix of the
#'   normal prior (see Prior).
#' @param n_iter Iterations per chain after the burn-in.
#' @param n_burn Burn-in iterations per chain, discarded.
#' @param n_thin Thinning interval: the state after every iteration whose
#'   number (counted from the start, burn-in included) is a multiple of
#'   `n_thin` and exceeds `n_burn` is kept.
#' @param n_chains Number of chains, at most 100.
#' @param seed One whole number, or three seeds (see Seeds).
#' @param proposal Covariance matrix of the random-walk proposal (k x k),
#'   or `NULL` for the default (see Proposal).
#' @param start Start values: a vector of length k, a matrix with one row
#'   per chain, or `NULL` (see Start values).
#' @param cores Number of cores to spread the chains over.
#' @param cluster A cluster from the parallel package, or `NULL`.
#' @param use_future `TRUE` to run the chains under the current future plan.
#' @param progress `TRUE` to show a progress bar.
#' @param weights Frequency weights: whole numbers >= 0, one per
#'   observation; the chain sees each row as often as its weight says (0:
#'   not at all).  `NULL` is 1 for each.
#' @param sampler `"nuts"` (the default), the no-U-turn sampler on the
#'   exact gradient (see [qv_nuts_stats()]), or `"rwmh"`, the library's
#'   random-walk sampler.
#' @param assoc Associations that depend on covariates, as in [qv_fit()]
#'   (the prior then covers their parameters too); the no-U-turn sampler
#'   only, as the library's random walk knows constant associations alone.
#'   `predict()`, [qv_log_lik()], `loo()` and `waic()` take such chains.
#' @param control Settings of the no-U-turn sampler: a list with any of
#'   `metric` (`"dense"` or `"diag"`), `max_depth` (10), `delta` (0.8) and
#'   `max_delta_h` (1000).
#' @return An object of class `c("qv_mcmc", "mcmc.list")`: one
#'   [coda::mcmc()] object per chain, its iterations numbered from the start
#'   of the run, with attributes `acceptance` (random walk: rate per chain
#'   over all iterations, burn-in included; NUTS: mean acceptance statistic
#'   of the kept draws), `final_state` (one row per chain), `data` (the
#'   outcomes, covariates and weights, and for a formula the rows dropped by
#'   `na.action`, the terms, factor levels and contrasts), `prior`,
#'   `proposal`, `form` and `settings`; the random walk adds `final_seeds`
#'   (one row per chain), NUTS `sampler` (`"nuts"`), `nuts_stats` (per chain,
#'   the statistics of [qv_nuts_stats()]) and `nuts_state` (per chain, the
#'   state vector a continuation starts from).  [qv_continue()] extends it.
#' @seealso [summary.qv_mcmc()], [plot.qv_mcmc()], [qv_continue()], [qv_fit()].
#' @examples
#' set.seed(3)
#' n <- 60
#' d <- data.frame(x1 = rnorm(n))
#' d$y1 <- rbinom(n, 1, plogis(0.5 * d$x1))
#' d$y2 <- rbinom(n, 1, plogis(-0.3 + d$y1))
#' chains <- qv_sample(cbind(y1, y2) ~ x1, data = d, form = "B",
#'                     n_iter = 500, n_burn = 100, n_chains = 2, seed = 7)
#' summary(chains)
#' @export
qv_sample <- function(formula, data, form = "A", y = NULL, x = NULL, weights = NULL,
                      na.action, prior_mean = NULL, prior_cov = NULL,
                      n_iter = 10000, n_burn = 1000, n_thin = 1, n_chains = 4,
                      seed = 1, proposal = NULL, start = NULL,
                      cores = 1, cluster = NULL, use_future = FALSE,
                      progress = interactive(), sampler = c("nuts", "rwmh"),
                      control = list(), assoc = NULL) {
  sampler <- match.arg(sampler)
  form <- check_form(form)
  has_formula <- !missing(formula)
  d <- design_data(if (has_formula) formula else NULL, if (missing(data)) NULL else data, y, x,
                   weights = substitute(weights),
                   na.action = if (missing(na.action)) NULL else na.action,
                   env = parent.frame(), assoc = assoc_arg(assoc, has_formula))
  if (!is.null(d$assoc) && sampler != "nuts") {
    qv_abort("assoc", "needs sampler = \"nuts\": the random-walk sampler has constant associations only")
  }
  xlab <- if (has_formula) "formula" else "x"
  check_form_x(form, d$x, xlab = xlab)
  k <- form_dim(form, ncol(d$y), ncol(d$x), assoc_count(d))
  if (k < 1L) {
    qv_abort(xlab, "gives a model without parameters: add a covariate or a second outcome")
  }
  settings <- run_settings(n_iter, n_burn, n_thin, n_chains, seed, k)
  progress <- check_flag(progress, "progress")
  how <- parallel_plan(cores, cluster, use_future, settings$n_chains)
  if (isTRUE(how$own)) on.exit(parallel::stopCluster(how$cluster), add = TRUE)
  plan <- run_plan(form, d, check_prior(prior_mean, prior_cov, k), settings, xlab)
  if (!is.null(proposal)) proposal <- check_spd(proposal, k, "proposal")
  if (!is.null(start)) start <- check_starts(start, settings$n_chains, k)

  init <- run_start(plan, proposal, start, settings)
  plan$proposal <- init$proposal
  check_start_logpost(plan, init$start, given = !is.null(start))
  settings$start <- init$start
  if (sampler == "nuts") {
    return(nuts_sample(plan, init$start, settings$seeds, settings$n_iter, settings$n_chains,
                       how, progress, control))
  }
  chains <- run_chains(plan, init$start, settings, how, progress)
  new_qv_mcmc(plan, chains, settings)
}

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
#' `run_plan(form, d, prior, settings, lab)` is what every native call of a
#' run needs: the form, the data the sampler sees, the sizes, the prior and
#' the run lengths (`proposal` is added once it is known).  The sampler has
#' no weights, so observation i with the whole-number weight w_i enters as
#' w_i copies of its row (zero weights drop it): the log-likelihood is then
#' the weighted one.  `d` is kept, as `data`, for the result; its terms get
#' the global environment in place of the formula's, so that a result does
#' not hold the frame it was made in and equal arguments give identical()
#' results wherever the call is made (the variables of a prediction come
#' from its new data).
#' @noRd
run_plan <- function(form, d, prior, settings, lab = "weights") {
  if (!is.null(d$terms)) environment(d$terms) <- globalenv()
  w <- d$weights
  if (is.null(w)) w <- rep(1, nrow(d$y))
  if (!all(is_whole(w))) {
    qv_abort("weights", paste0("must be whole numbers for qv_sample(), which counts",
                               " observation i as weights[i] copies of it: found ",
                               describe_position(w, which(!is_whole(w))[1L])))
  }
  rows <- rep.int(seq_len(nrow(d$y)), as.integer(w))
  y <- d$y[rows, , drop = FALSE]
  x <- d$x[rows, , drop = FALSE]
  if (any(w != 1)) check_patterns_cost(ncol(y), nrow(y), name = "weights")
  m <- ncol(y)
  list(form = form, y = y, x = x, ynames = d$ynames, xnames = d$xnames,
       names = check_param_names(param_names(form, d$ynames, d$xnames, d$assoc$wnames), lab),
       nvar = m, nobs = nrow(y), ncov = ncol(x), nint = (m * (m - 1L)) %/% 2L,
       assoc = if (!is.null(d$assoc)) list(w = d$assoc$w[rows, , drop = FALSE]),
       k = form_dim(form, m, ncol(x), assoc_count(d)), prior = prior, n_burn = settings$n_burn,
       n_thin = settings$n_thin, data = d)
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
#' start), filling what is NULL from the posterior mode: the default
#' proposal, and overdispersed starts (the mode plus 2 z_c L, L the
#' Cholesky factor of the inverse Hessian at the mode, z_c normal variates
#' from the stretch of the generator's stream before chain 1's).
#' @noRd
run_start <- function(plan, proposal, start, settings) {
  if (!is.null(proposal) && !is.null(start)) return(list(proposal = proposal, start = start))
  k <- plan$k
  n_chains <- settings$n_chains
  mode <- posterior_mode(plan, rep(0, k))
  if (is.null(proposal)) proposal <- default_proposal(mode$hessian, k)
  if (is.null(start)) {
    u <- tryCatch(chol(chol2inv(chol(mode$hessian))), error = function(e) NULL)
    if (is.null(u)) u <- chol(proposal * (k / 2.38^2))
    z <- matrix(native_normals(n_chains * k, advance_seeds(settings$seeds, -chain_stride)),
                n_chains, k, byrow = TRUE)
    start <- matrix(mode$mode, n_chains, k, byrow = TRUE) + 2 * z %*% u
    dimnames(start) <- NULL
  }
  list(proposal = proposal, start = start)
}

# Refuses start values at which the log posterior is not finite: a chain
# from there would reject every proposal (each compares a finite value with
# -Inf the wrong way round, or NaN) and never move.
check_start_logpost <- function(plan, start, given) {
  d <- list(y = plan$y, x = plan$x, assoc = plan$assoc)
  for (c in seq_len(nrow(start))) {
    lp <- if (is.null(d$assoc)) native_logpost(plan$form, start[c, ], d, plan$prior)
          else engine_eval(engine_data(plan$form, d), start[c, ], 0L)$value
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

#' Run every chain of a new run
#'
#' `run_chains(plan, start, settings, how, progress)` runs chain c from
#' row c of `start` with its seeds (see [chain_seeds()]) over the burn-in
#' and `settings$n_iter` iterations, and returns the chains' states.
#' @noRd
run_chains <- function(plan, start, settings, how, progress) {
  cs <- chain_seeds(settings$seeds, settings$n_chains)
  chains <- lapply(seq_len(settings$n_chains), function(c)
    list(beta = start[c, ], seeds = cs[c, ], accepted = 0, done = 0L, draws = list()))
  advance_chains(plan, chains, plan$n_burn + settings$n_iter, how, progress,
                 paste("form", plan$form))
}

#' Continue chains exactly where they stopped
#'
#' Runs `n_iter` more iterations of every chain of a [qv_sample()] result,
#' from its final state and with the generator where it stopped, and
#' returns the whole run: the result is identical to that of one
#' [qv_sample()] call with `n_iter` the sum of both (the same thinning
#' applies, counted over the whole run).  A no-U-turn run goes on with its
#' position, step size, metric and generator state as they were after its
#' last iteration; warm-up, when it had not ended, goes on too.
#'
#' @param object A `qv_mcmc` object.
#' @param n_iter Number of further iterations per chain.
#' @param cores,cluster,use_future,progress As in [qv_sample()].
#' @return A `qv_mcmc` object holding the old and the new draws.
#' @examples
#' set.seed(3)
#' d <- data.frame(x1 = rnorm(40))
#' d$y1 <- rbinom(40, 1, 0.5)
#' d$y2 <- rbinom(40, 1, 0.5)
#' a <- qv_sample(cbind(y1, y2) ~ x1, data = d, n_iter = 200, n_burn = 50,
#'                n_chains = 2)
#' b <- qv_continue(a, 300)
#' identical(b, qv_sample(cbind(y1, y2) ~ x1, data = d, n_iter = 500,
#'                        n_burn = 50, n_chains = 2))
#' @export
qv_continue <- function(object, n_iter, cores = 1, cluster = NULL, use_future = FALSE,
                        progress = interactive()) {
  if (!inherits(object, "qv_mcmc")) {
    qv_abort("object", paste0("must be a result of qv_sample(), not ",
                              describe_kind(object)))
  }
  plan <- continued_plan(object)
  settings <- attr(object, "settings")
  n_iter <- check_count(n_iter, "n_iter", min = 1)
  total <- as.double(settings$n_burn) + settings$n_iter + n_iter
  if (total > .Machine$integer.max) {
    qv_abort("n_iter", sprintf("brings the run to %s iterations, more than %d",
                               format(total), .Machine$integer.max))
  }
  check_draws_size(kept_draws(total, settings$n_burn, settings$n_thin), plan$k,
                   settings$n_chains)
  progress <- check_flag(progress, "progress")
  how <- parallel_plan(cores, cluster, use_future, settings$n_chains)
  if (isTRUE(how$own)) on.exit(parallel::stopCluster(how$cluster), add = TRUE)
  if (identical(attr(object, "sampler"), "nuts")) {
    return(nuts_continue(object, plan, n_iter, how, progress))
  }
  done <- settings$n_burn + settings$n_iter
  state <- attr(object, "final_state")
  seeds <- attr(object, "final_seeds")
  accepted <- round(attr(object, "acceptance") * done)
  chains <- lapply(seq_len(settings$n_chains), function(c) {
    draws <- unclass(object[[c]])
    attr(draws, "mcpar") <- NULL
    list(beta = unname(state[c, ]), seeds = unname(seeds[c, ]), accepted = accepted[c],
         done = done, draws = list(draws))
  })
  chains <- advance_chains(plan, chains, as.integer(total), how, progress,
                           paste("form", plan$form))
  settings$n_iter <- settings$n_iter + n_iter
  new_qv_mcmc(plan, chains, settings)
}

# The run plan of a result, as qv_sample() built it, after checking that
# the result holds what a continuation needs.
continued_plan <- function(object) {
  check_mcmc_object(object)
  settings <- attr(object, "settings")
  plan <- run_plan(attr(object, "form"), attr(object, "data"), attr(object, "prior"),
                   settings, lab = "object")
  plan$proposal <- attr(object, "proposal")
  plan
}

#' The parts of a result a continuation needs
#'
#' `check_mcmc_object(object)` stops, naming 'object', when a part of a
#' qv_sample() result is missing or broken: the settings, the form, the
#' data, the prior, the proposal, the final states and seeds, the
#' acceptance rates, or the draws themselves (one chain per settings'
#' count, each with the draws the settings imply and the parameters'
#' columns).  Seeds outside the generator's ranges (0 among them, where a
#' component of the generator stays 0) are refused.
#' @noRd
check_mcmc_object <- function(object) {
  damaged <- function(what) {
    qv_abort("object", paste0("is damaged and cannot be continued: ", what,
                              "; run qv_sample() again"))
  }
  part <- function(expr, what) {
    tryCatch(expr, qv_bad_argument = function(e) {
      damaged(paste0(what, " ", sub("^'[^']*' ", "", conditionMessage(e))))
    })
  }
  cut <- attr(object, "window")
  if (!is.null(cut)) {
    qv_abort("object", paste0(cut, ": continue the whole run, then take the window"))
  }
  settings <- attr(object, "settings")
  if (!is.list(settings)) damaged("its attribute 'settings' is missing")
  for (nm in c("n_iter", "n_burn", "n_thin", "n_chains")) {
    part(check_count(settings[[nm]], nm, min = if (nm == "n_burn") 0 else 1),
         sprintf("its setting '%s'", nm))
  }
  n_chains <- settings$n_chains
  form <- part(check_form(attr(object, "form")), "its attribute 'form'")
  d <- attr(object, "data")
  if (!is.list(d) || !is.matrix(d$y) || !is.matrix(d$x)) {
    damaged("its attribute 'data' does not hold the matrices 'y' and 'x'")
  }
  part(check_design(d$y, d$x), "its data")
  if (!is.null(d$weights)) {
    part(check_weights(d$weights, nrow(d$y)), "its weights")
    if (!all(is_whole(d$weights))) damaged("its weights are not whole numbers")
  }
  if (!is.character(d$ynames) || length(d$ynames) != ncol(d$y) ||
      !is.character(d$xnames) || length(d$xnames) != ncol(d$x)) {
    damaged("the names of its data do not match the data")
  }
  k <- form_dim(form, ncol(d$y), ncol(d$x), assoc_count(d))
  prior <- attr(object, "prior")
  if (!is.list(prior)) damaged("its attribute 'prior' is missing")
  part(check_vector(prior$mean, k, "mean"), "its prior mean")
  part(check_spd(prior$cov, k, "cov"), "its prior covariance")
  part(check_spd(attr(object, "proposal"), k, "proposal"), "its proposal")
  part(check_matrix(attr(object, "final_state"), n_chains, k, "final_state"),
       "its attribute 'final_state'")
  if (identical(attr(object, "sampler"), "nuts")) {
    st <- attr(object, "nuts_state")
    if (!is.list(st) || length(st) != n_chains || !all(vapply(st, is.double, logical(1)))) {
      damaged(sprintf("its attribute 'nuts_state' is not %s",
                      count_of(n_chains, "sampler state")))
    }
  } else {
    seeds <- attr(object, "final_seeds")
    part(check_matrix(seeds, n_chains, 3L, "final_seeds"), "its attribute 'final_seeds'")
    for (c in seq_len(n_chains)) {
      part(check_seed(as.vector(seeds[c, ]), "final_seeds"),
           sprintf("its final seeds of chain %d:", c))
    }
  }
  acc <- attr(object, "acceptance")
  if (!is.numeric(acc) || length(acc) != n_chains || anyNA(acc) || any(acc < 0 | acc > 1)) {
    damaged(sprintf("its attribute 'acceptance' is not %s between 0 and 1",
                    count_of(n_chains, "rate")))
  }
  nsave <- kept_draws(settings$n_burn + settings$n_iter, settings$n_burn, settings$n_thin)
  if (length(object) != n_chains) {
    damaged(sprintf("it holds %s, not the %d of its settings",
                    count_of(length(object), "chain"), n_chains))
  }
  for (c in seq_len(n_chains)) {
    ch <- object[[c]]
    if (!is.matrix(ch) || !is.numeric(ch) || nrow(ch) != nsave || ncol(ch) != k) {
      damaged(sprintf("chain %d is not the %d x %d matrix of draws its settings imply",
                      c, nsave, k))
    }
  }
  invisible(object)
}
