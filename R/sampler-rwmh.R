# The random-walk Metropolis-Hastings sampler of the library (mha_, mhb_,
# mhc_) as one of qv_sample()'s samplers: the operations every sampler has
# (see sampler_of() in R/mcmc.R), over chains list(beta, done, draws,
# seeds, accepted).
#
# A run of T iterations with k parameters draws exactly T (k + 1) uniform
# variates, so the seeds after it are known without reading the library's
# seed block (advance_seeds()), and a chain split into pieces reproduces one
# long run bit for bit.  The library's sampler has no weights: observation
# i of whole-number weight w_i enters as w_i copies of its row.

# The native sampler of the form; the routine's name is spelled out for
# each form so that R's checks can see it.
mh <- function(form, ...) {
  switch(form,
         A = .Fortran("mha", ..., PACKAGE = "quorvel"),
         B = .Fortran("mhb", ..., PACKAGE = "quorvel"),
         C = .Fortran("mhc", ..., PACKAGE = "quorvel"))
}

#' One call of the native sampler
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

#' Run a random-walk chain over a span of its iterations
#'
#' `rwmh_run(plan, chain, n)` advances `chain` by the next `n` iterations
#' of the whole run, numbered globally from 1 (burn-in included), and
#' appends the state after every global iteration i > n_burn with i a
#' multiple of n_thin, exactly as one uninterrupted call would.  At most two
#' native calls: one that brings the count to a multiple of n_thin, then
#' one for the rest.
#' @noRd
rwmh_run <- function(plan, chain, n) {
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

# The rows the library's sampler sees: observation i as w_i copies.
rwmh_setup <- function(plan, control, lab = "weights") {
  if (length(control) > 0L) {
    qv_abort("control", paste0("holds settings of the no-U-turn sampler (",
                               paste(names(control), collapse = ", "),
                               "), but the random walk (sampler = \"rwmh\") takes none"))
  }
  d <- plan$data
  w <- d$weights
  if (is.null(w)) w <- rep(1, nrow(d$y))
  if (sum(w) > .Machine$integer.max) {
    qv_abort(lab, sprintf(paste("sum to %s observations, more than the %s rows the random",
                                "walk (which repeats each row as often as its weight) can",
                                "hold; the no-U-turn sampler (sampler = \"nuts\") takes",
                                "weights as they are"),
                          format_count(sum(w)), format_count(.Machine$integer.max)))
  }
  if (any(w != 1)) check_patterns_cost(ncol(d$y), sum(w), name = lab)
  rows <- rep.int(seq_len(nrow(d$y)), as.integer(w))
  plan$y <- d$y[rows, , drop = FALSE]
  plan$x <- d$x[rows, , drop = FALSE]
  plan$nobs <- length(rows)
  plan
}

rwmh_sampler <- list(
  name = "rwmh",
  attributes = "final_seeds",
  setup = rwmh_setup,
  # The proposal of Gelman, Roberts and Gilks (1996): 2.38^2 / k times the
  # posterior covariance, near-optimal for a posterior close to normal.
  proposal_scale = function(k) 2.38^2 / k,
  # The library's log posterior on the rows the sampler sees.
  log_posterior = function(plan, beta) {
    native_logpost(plan$form, beta, list(y = plan$y, x = plan$x), plan$prior)
  },
  new_chain = function(plan, start, c, seeds) {
    list(beta = start, done = 0, draws = list(), seeds = chain_seeds(seeds, c)[c, ],
         accepted = 0)
  },
  run = rwmh_run,
  # Acceptance: the rate over all iterations, burn-in included.
  result = function(plan, chains) {
    seeds <- t(vapply(chains, function(ch) as.integer(ch$seeds), integer(3)))
    dimnames(seeds) <- list(paste0("chain", seq_along(chains)), c("ix", "iy", "iz"))
    list(acceptance = vapply(chains, function(ch) ch$accepted / ch$done, double(1)),
         final_seeds = seeds)
  },
  resume = function(object, plan, c) {
    done <- chain_done(object)
    list(beta = unname(attr(object, "final_state")[c, ]), done = done,
         draws = list(chain_draws(object, c)),
         seeds = unname(attr(object, "final_seeds")[c, ]),
         accepted = round(attr(object, "acceptance")[c] * done))
  },
  check = function(object, n_chains, k, part, damaged) {
    seeds <- attr(object, "final_seeds")
    part(check_matrix(seeds, n_chains, 3L, "final_seeds"), "its attribute 'final_seeds'")
    for (c in seq_len(n_chains)) {
      part(check_seed(as.vector(seeds[c, ]), "final_seeds"),
           sprintf("its final seeds of chain %d:", c))
    }
  },
  # The acceptance rate is the whole run's: a window keeps it.
  window = function(attrs, keep) attrs
)
