# Outcome vectors drawn from a fitted model, with R's random number
# generator and its seed handled as simulate.lm handles them.

#' Simulate outcome vectors from a fit
#'
#' Draws, for every row of the fit's data, the whole outcome vector from
#' the fitted joint model: exactly, by inversion of the row's distribution
#' over the 2^m patterns (one uniform variate of R's generator per row and
#' simulation, in row order within each simulation).  A row with a
#' frequency weight is drawn once, like every other row.
#'
#' `seed` is handled as by `simulate()` for [lm()] fits: `NULL` leaves R's generator as
#' it is and the result's attribute `"seed"` holds its state before the
#' draws (the value of `.Random.seed`); a number is passed to [set.seed()],
#' R's generator is restored afterwards and the attribute holds the number
#' with the generator's kind as attribute `"kind"`.
#'
#' @param object A fit of [qv_fit()].
#' @param nsim Number of simulations.
#' @param seed `NULL` or one number for [set.seed()].
#' @param ... Not used.
#' @return A list of `nsim` integer matrices of 0 and 1, n x m with the
#'   outcome names as column names, named `sim_1`, `sim_2`, ...; attribute
#'   `"seed"` as described.
#' @seealso [predict.qv_fit()] for the pattern probabilities drawn from.
#' @examples
#' fit <- qv_fit(cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke,
#'               data = wheeze, form = "C")
#' sims <- simulate(fit, nsim = 2, seed = 1)
#' colMeans(sims$sim_1)
#' colMeans(fitted(fit))
#' # a refit to simulated outcomes
#' coef(qv_fit(y = sims$sim_1, x = model.matrix(fit), form = "C"))
#' @importFrom stats simulate
#' @export
simulate.qv_fit <- function(object, nsim = 1, seed = NULL, ...) {
  refuse_assoc(object, "simulate()")
  nsim <- check_count(nsim, "nsim", min = 1)
  if (!is.null(seed) && (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed))) {
    qv_abort("seed", "must be NULL or one number for set.seed()")
  }
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = .GlobalEnv)
  } else {
    saved <- get(".Random.seed", envir = .GlobalEnv)
    set.seed(seed)
    rng_state <- structure(seed, kind = as.list(RNGkind()))
    on.exit(assign(".Random.seed", saved, envir = .GlobalEnv))
  }
  model <- fit_model(object$form, object$coefficients, object$x, length(object$ynames),
                     object$offset)
  n <- nrow(model$probs)
  npat <- ncol(model$probs)
  cum <- model$probs
  for (r in seq_len(npat)[-1L]) cum[, r] <- cum[, r - 1L] + cum[, r]
  z <- model$tab$z
  sims <- lapply(seq_len(nsim), function(s) {
    u <- stats::runif(n) * cum[, npat]
    pick <- pmin(rowSums(u >= cum[, -npat, drop = FALSE]) + 1L, npat)
    out <- z[pick, , drop = FALSE]
    storage.mode(out) <- "integer"
    dimnames(out) <- list(NULL, object$ynames)
    out
  })
  names(sims) <- paste0("sim_", seq_len(nsim))
  attr(sims, "seed") <- rng_state
  sims
}
