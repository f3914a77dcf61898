# qv_sample(): Bayesian fitting of the three model forms by one of two
# samplers, the no-U-turn sampler of the package's own native code on the
# engine's exact gradient (R/nuts.R) or the library's random-walk
# Metropolis-Hastings (R/sampler-rwmh.R), both behind the same few
# operations (sampler_of()).  The rest is written once over them: seeds
# (R/mcmc-seeds.R), the run plan and progress (R/mcmc-plan.R), the
# back-ends (R/mcmc-backends.R) and the chain object with its continuation
# (R/mcmc-chains.R).

#' Bayesian fitting by the no-U-turn sampler or random-walk Metropolis-Hastings
#'
#' Draws from the posterior of the parameters of model form A, B or C under
#' a multivariate normal prior, running one or more chains, serially, in
#' parallel on the cores of this machine, on a cluster, or under the user's
#' future plan: by default of the no-U-turn sampler on the exact gradient of
#' the log posterior (`sampler = "nuts"`), or of the library's random-walk
#' sampler (`mha_`, `mhb_`, `mhc_`; `sampler = "rwmh"`).
#'
#' Missing outcomes (`NA` in a cell of the outcomes) are summed over, as in
#' [qv_fit()]: the no-U-turn sampler draws from the posterior given the
#' observed outcomes; the random walk, whose library routines take no
#' missing values, refuses them.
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
#' 150), starting from the posterior covariance of the normal
#' approximation at the mode (the inverse of the negative log posterior's
#' Hessian there), or from `proposal` when given; each window's
#' estimate is shrunk towards the metric in use, with the weight of k + 5
#' draws (dense) or 5 (diagonal), so a window of fewer draws than
#' parameters keeps the directions it missed.  Per draw it
#' records the step size, tree depth, leapfrog steps, divergence,
#' acceptance statistic and energy ([qv_nuts_stats()]).  Its generator is
#' xoshiro256** seeded from the three seeds below, chain c on the stream
#' jumped c - 1 times by 2^128 variates.  Frequency weights reach the
#' engine as they are (the data grouped by distinct covariate row), so a
#' weight of 10^8 costs what a weight of 1 costs.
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
#' For the random walk, the proposal is a multivariate normal step centred
#' on the current state.  By default its covariance is the inverse of the Hessian of the
#' negative log posterior at the posterior mode, scaled by 2.38^2 / k for
#' k parameters (Gelman, Roberts and Gilks, 1996): near-optimal for a
#' posterior close to normal, with acceptance rates of about 0.2 to 0.4 and
#' no tuning.  The mode is found by Newton-Raphson from 0 on the exact
#' score and information of the likelihood plus the prior's gradient and
#' curvature, and the Hessian there is exact.  For the no-U-turn sampler
#' `proposal` is the first inverse metric (the covariance its momenta are
#' scaled by until warm-up replaces it), by default the inverse Hessian at
#' the mode unscaled; one on a scale far from the posterior's, with which
#' no step size moves the leapfrog, is refused naming it.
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
#' What is the same bits where: on one platform, equal arguments give
#' identical results, serial or parallel, in one call or continued.  Across
#' platforms, the no-U-turn sampler's generator, its normal variates and
#' its own exponentials and logarithms (acceptance, energy, step-size
#' adaptation) use only arithmetic that gives the same bits everywhere;
#' but both samplers evaluate the model with the platform's `exp` and
#' `log` (the random walk in the library's likelihood, the no-U-turn
#' sampler in the engine's log posterior and gradient).  Chains are
#' therefore the same bits on platforms whose C libraries give the same
#' bits for these functions; elsewhere a last-bit difference grows along a
#' chain, and the chains agree in distribution only.
#'
#' @section Parallel chains:
#' With `cores` > 1 the chains run in forked processes
#' ([parallel::mclapply()]; a socket cluster on Windows).  `cluster` takes
#' any cluster from the parallel package, for example one spanning several
#' machines by [parallel::makePSOCKcluster()] with host names; quorvel must
#' be installed on every worker.  With `use_future = TRUE` the chains are
#' handed to [future.apply::future_lapply()] and run wherever the future
#' plan set by the user ([future::plan()]) sends them.  The results are the
#' same in every case.  The no-U-turn sampler's gradient runs on the
#' engine's threads ([qv_threads()]) shared out among the chains that run
#' at once, at least one each: all of them for serial chains,
#' `qv_threads() %/% n` per chain on n forked cores (`cores = n`), on a
#' cluster of n workers, or under a future plan of n workers
#' (`future::nbrOfWorkers()`).  For a cluster or plan spanning other
#' machines, set `options(quorvel.threads)` to the threads one worker
#' should use times the workers.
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
#'   whole number per observation, held as a double, so counts beyond 2^31
#'   are exact (for a formula, a column of `data` such as `weights = Freq`
#'   will do); observation i enters the likelihood as `weights[i]` copies
#'   of itself, so a weight of 0 drops it.  The no-U-turn sampler takes
#'   them as they are; the random walk repeats each row as often as its
#'   weight says, so its weights may sum to at most 2^31 - 1.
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
#' @param proposal Covariance matrix (k x k) of the random-walk proposal,
#'   or the no-U-turn sampler's first inverse metric, or `NULL` for the
#'   default (see Proposal).
#' @param start Start values: a vector of length k, a matrix with one row
#'   per chain, or `NULL` (see Start values).
#' @param cores Number of cores to spread the chains over.
#' @param cluster A cluster from the parallel package, or `NULL`.
#' @param use_future `TRUE` to run the chains under the current future plan.
#' @param progress `TRUE` to show a progress bar.
#' @param sampler `"nuts"` (the default), the no-U-turn sampler on the
#'   exact gradient (see [qv_nuts_stats()]), or `"rwmh"`, the library's
#'   random-walk sampler.
#' @param assoc Associations that depend on covariates, as in [qv_fit()]
#'   (the prior then covers their parameters too); the no-U-turn sampler
#'   only, as the library's random walk knows constant associations alone,
#'   and on complete outcomes only.  `predict()`, [qv_log_lik()], `loo()`
#'   and `waic()` take such chains.
#' @param control Settings of the no-U-turn sampler: a list with any of
#'   `metric` (`"dense"` or `"diag"`), `max_depth` (10), `delta` (0.8) and
#'   `max_delta_h` (1000).  The random walk takes none.
#' @return An object of class `c("qv_mcmc", "mcmc.list")`: one
#'   [coda::mcmc()] object per chain, its iterations numbered from the start
#'   of the run, with attributes `acceptance` (random walk: rate per chain
#'   over all iterations, burn-in included; NUTS: mean acceptance statistic
#'   of the kept draws), `final_state` (one row per chain), `data` (the
#'   outcomes, covariates and weights, and for a formula the rows dropped by
#'   `na.action`, the terms, factor levels and contrasts), `prior`,
#'   `proposal`, `form`, `settings` and `sampler` (`"nuts"` or `"rwmh"`);
#'   the random walk adds `final_seeds` (one row per chain), NUTS
#'   `nuts_stats` (per chain, the statistics of [qv_nuts_stats()]) and
#'   `nuts_state` (per chain, the state vector a continuation starts from).
#'   [qv_continue()] extends it.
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
  sampler <- check_sampler(sampler)
  form <- check_form(form)
  has_formula <- !missing(formula)
  d <- design_data(if (has_formula) formula else NULL, if (missing(data)) NULL else data, y, x,
                   weights = substitute(weights),
                   na.action = if (missing(na.action)) NULL else na.action,
                   env = parent.frame(), na.outcomes = "marginalize",
                   assoc = assoc_arg(assoc, has_formula))
  check_sampler_outcomes(sampler, d$y)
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
  prior <- check_prior(prior_mean, prior_cov, k)
  if (!is.null(proposal)) proposal <- check_spd(proposal, k, "proposal")
  if (!is.null(start)) start <- check_starts(start, settings$n_chains, k)
  plan <- run_plan(form, d, prior, settings, sampler, control, xlab)
  how <- parallel_plan(cores, cluster, use_future, settings$n_chains)
  if (isTRUE(how$own)) on.exit(parallel::stopCluster(how$cluster), add = TRUE)
  plan$threads <- chain_threads(how)

  init <- run_start(plan, proposal, start, settings)
  plan$proposal <- init$proposal
  plan$given <- list(proposal = !is.null(proposal), start = !is.null(start))
  check_start_logpost(plan, init$start, given = !is.null(start))
  settings$start <- init$start
  if (sampler == "nuts") settings$control <- plan$nuts
  chains <- lapply(seq_len(settings$n_chains), function(c)
    sampler_of(sampler)$new_chain(plan, init$start[c, ], c, settings$seeds))
  chains <- advance_chains(plan, chains, plan$n_burn + settings$n_iter, how, progress,
                           paste("form", plan$form))
  plan$given <- NULL
  new_qv_mcmc(plan, chains, settings)
}

#' The samplers
#'
#' `sampler_of(name)` is the sampler "rwmh" (R/sampler-rwmh.R) or "nuts"
#' (R/nuts.R): a list of the same few operations, over chains that each
#' sampler makes and reads alone (every chain has `beta`, its position,
#' `done`, its iterations, and `draws`, a list of the kept draws' blocks):
#' \describe{
#'   \item{`setup(plan, control, lab)`}{the plan with what the sampler's
#'     native calls read; `control` checked.}
#'   \item{`proposal_scale(k)`}{the sampler's first covariance over the
#'     posterior covariance at the mode.}
#'   \item{`log_posterior(plan, beta)`}{the log posterior the sampler
#'     samples.}
#'   \item{`new_chain(plan, start, c, seeds)`}{chain c of a new run.}
#'   \item{`run(plan, chain, n)`}{the chain after its next `n`
#'     iterations (one run of T equals any pieces of it).}
#'   \item{`result(plan, chains)`}{list(acceptance, and the sampler's own
#'     `attributes`).}
#'   \item{`resume(object, plan, c)`}{chain c of a result, to go on.}
#'   \item{`check(object, n_chains, k, part, damaged)`}{refuses a result
#'     whose own attributes are broken (see check_mcmc_object()).}
#'   \item{`window(attrs, keep)`}{the attributes of a window keeping the
#'     draws `keep`.}
#' }
#' @noRd
sampler_of <- function(name) {
  switch(name, rwmh = rwmh_sampler, nuts = nuts_sampler)
}

check_sampler <- function(sampler) {
  known <- c("nuts", "rwmh")
  if (identical(sampler, known)) return("nuts")
  if (!is.character(sampler) || length(sampler) != 1L || is.na(sampler) ||
      !(sampler %in% known)) {
    shown <- if (is.character(sampler) && length(sampler) == 1L) paste0("\"", sampler, "\"")
             else describe_kind(sampler)
    qv_abort("sampler", paste0("must be \"nuts\" (the no-U-turn sampler) or \"rwmh\" ",
                               "(the random walk), not ", shown))
  }
  sampler
}
