# Outcome vectors drawn from a pseudo-likelihood fit: exactly for m <= 20
# (as simulate() for a maximum likelihood fit), by Gibbs sampling beyond.

#' Simulate outcome vectors from a pseudo-likelihood fit
#'
#' For m <= 20 outcomes the draws are by default exact, as [simulate.qv_fit()] makes
#' them.  Beyond, each row's outcome vector is drawn by Gibbs sampling from
#' the fitted joint model (the exact model, whose conditionals are the
#' logistic regressions of the pseudo-likelihood): each row runs its own
#' chain from z = 0 by systematic scan, a sweep updating z_1, ..., z_m in
#' turn from P(z_j = 1 | the others) with one uniform variate of R's
#' generator each; after `burnin` sweeps a draw is kept every `thin`
#' sweeps, so simulation s of a row is the chain's state after
#' `burnin + s * thin` sweeps (rows in order, each row's simulations
#' before the next row's).  A sweep costs O(m^2) per row.  The chain
#' forgets its start geometrically; strong positive interactions (large
#' clusters of outcomes that switch together) mix slowly and need a longer
#' burn-in and thinning.  The draws of one row are dependent (they come from
#' one chain), those of different rows independent.
#'
#' `seed` is handled as by `simulate()` for [lm()] fits: `NULL` leaves R's
#' generator as it is and the attribute `"seed"` holds its state before the
#' draws; a number is passed to [set.seed()], R's generator is restored
#' afterwards and the attribute holds the number with the generator's kind.
#'
#' @param object A fit of `qv_fit(method = "pseudo")` or [qv_network()].
#' @param nsim Number of simulations.
#' @param seed `NULL` or one number for [set.seed()].
#' @param burnin,thin Sweeps of the Gibbs sampler before the first draw
#'   (1000) and between draws (10); used by the Gibbs sampler only.
#' @param gibbs `NULL` (Gibbs sampling for m > 20, exact draws otherwise),
#'   or `TRUE` to draw by Gibbs sampling at any m (e.g. to compare with the
#'   exact draws), `FALSE` for exact draws (m <= 20).
#' @param ... Not used.
#' @return A list of `nsim` integer matrices of 0 and 1, n x m, named
#'   `sim_1`, `sim_2`, ..., with attribute `"seed"`.
#' @references Geman, S. and Geman, D. (1984). Stochastic relaxation, Gibbs
#'   distributions, and the Bayesian restoration of images. IEEE
#'   Transactions on Pattern Analysis and Machine Intelligence, 6, 721-741.
#' @examples
#' f <- cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke
#' pfit <- qv_fit(f, data = wheeze, form = "C", method = "pseudo")
#' sims <- simulate(pfit, nsim = 2, seed = 1)
#' colMeans(sims$sim_1)
#' @export
simulate.qv_pseudo <- function(object, nsim = 1, seed = NULL, burnin = 1000, thin = 10,
                               gibbs = NULL, ...) {
  m <- length(object$ynames)
  gibbs <- if (is.null(gibbs)) m > max_outcomes else check_flag(gibbs, "gibbs")
  if (!gibbs && m > max_outcomes) {
    qv_abort("gibbs", sprintf("must be TRUE for %d outcomes: exact draws need all 2^%d patterns",
                              m, m))
  }
  if (!gibbs) return(simulate.qv_fit(object, nsim = nsim, seed = seed))
  nsim <- check_count(nsim, "nsim", min = 1)
  burnin <- check_count(burnin, "burnin", min = 0)
  thin <- check_count(thin, "thin", min = 1)
  seeding <- simulate_seed(seed)
  if (!is.null(seeding$saved)) on.exit(assign(".Random.seed", seeding$saved, envir = .GlobalEnv))
  rng_state <- seeding$state
  sims <- gibbs_draws(object$form, object$coefficients, object$x, object$ynames, nsim,
                      burnin, thin)
  names(sims) <- paste0("sim_", seq_len(nsim))
  attr(sims, "seed") <- rng_state
  sims
}

# nsim draws of the outcome vectors of the covariate rows x (n x p) under
# the model of `form` at beta, by the native Gibbs sampler from R's
# generator as it stands: a list of n x m integer matrices named by ynames.
gibbs_draws <- function(form, beta, x, ynames, nsim, burnin, thin) {
  n <- nrow(x)
  m <- length(ynames)
  shape <- as.integer(c(form_code(form), m, ncol(x)))
  draws <- .ext_call(pseudo_gibbs, shape, as.double(x), as.double(beta),
                     as.double(c(nsim, burnin, thin)))
  dim(draws) <- c(n, m, nsim)
  lapply(seq_len(nsim), function(s) {
    out <- draws[, , s]
    dim(out) <- c(n, m)
    dimnames(out) <- list(NULL, ynames)
    out
  })
}
