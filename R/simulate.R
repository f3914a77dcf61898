# Outcome vectors drawn from a fitted model, with R's random number
# generator and its seed handled as simulate.lm handles them.

#' Simulate outcome vectors from a fit
#'
#' Draws, for every unit of the fit's data, the whole outcome vector from
#' the fitted joint model: exactly, by inversion of its row's distribution
#' over the 2^m patterns, which the engine computes (one uniform variate
#' of R's generator per unit and simulation, in row order within each
#' simulation).  A row of frequency weight w is w units, drawn
#' independently, as the raw rows it stands for would be; a row of weight
#' 0 draws nothing.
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
#' @param keep_missing With missing outcomes in the fit's data: `FALSE`
#'   (the default) for complete outcome vectors, `TRUE` to set the cells
#'   missing in the data to `NA` in each simulation (the observed cells'
#'   missingness pattern kept, e.g. to study a fit under it).
#' @param ... Not used.
#' @return A list of `nsim` simulations named `sim_1`, `sim_2`, ...;
#'   attribute `"seed"` as described.  For a fit without weights each is an
#'   n x m integer matrix of 0 and 1 with the outcome names as column
#'   names, row i drawn for row i of the data.  For a weighted fit (whole
#'   weights) each is a data set to refit with weights: a list of `y` (the
#'   distinct outcome vectors drawn for each row, one row of `y` each),
#'   `row` (the row of the fit's data it was drawn for) and `weights` (how
#'   many of that row's units drew it), so that
#'   `qv_fit(y = s$y, x = model.matrix(fit)[s$row, ], weights = s$weights)`
#'   is the fit to the simulated raw rows.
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
simulate.qv_fit <- function(object, nsim = 1, seed = NULL, keep_missing = FALSE, ...) {
  nsim <- check_count(nsim, "nsim", min = 1)
  keep_missing <- check_flag(keep_missing, "keep_missing")
  seeding <- simulate_seed(seed)
  if (!is.null(seeding$saved)) on.exit(assign(".Random.seed", seeding$saved, envir = .GlobalEnv))
  rng_state <- seeding$state
  m <- length(object$ynames)
  n <- nrow(object$x)
  w <- fit_weights(object)
  weighted <- any(w != 1)
  if (weighted && !all(is_whole(w))) {
    qv_abort("object", paste("has weights that are not whole numbers: simulate() draws a",
                             "row of weight w as w units"))
  }
  units <- as.integer(w)
  d <- list(assoc = object$assoc)
  shape <- as.integer(assoc_shape(c(form_code(object$form), m, ncol(object$x)), d))
  z <- qv_patterns(m)
  storage.mode(z) <- "integer"
  colnames(z) <- object$ynames
  sims <- lapply(seq_len(nsim), function(s) {
    u <- stats::runif(sum(units))
    pick <- .ext_call(engine_draws, shape, as.double(n), as.double(assoc_rows(object$x, d)),
                      as.double(object$coefficients), units, u, qv_threads()) + 1L
    if (!weighted) {
      out <- `rownames<-`(z[pick, , drop = FALSE], NULL)
      if (keep_missing) out[is.na(object$y)] <- NA_integer_
      return(out)
    }
    row <- rep.int(seq_len(n), units)
    counts <- table(factor(row, seq_len(n)), factor(pick, seq_len(2L^m)))
    hit <- which(counts > 0, arr.ind = TRUE)
    hit <- hit[order(hit[, 1L], hit[, 2L]), , drop = FALSE]
    list(y = `rownames<-`(z[hit[, 2L], , drop = FALSE], NULL), row = unname(hit[, 1L]),
         weights = as.double(counts[hit]))
  })
  names(sims) <- paste0("sim_", seq_len(nsim))
  attr(sims, "seed") <- rng_state
  sims
}

# The stats::simulate convention for the generator: with `seed`, set.seed(seed)
# for the draws and R's stream restored afterwards (the caller restores
# `saved` on exit); without, the draws continue R's stream.  `state` is what
# the result keeps as attribute "seed": the seed with the generator's kind,
# or .Random.seed as it was before the draws.
simulate_seed <- function(seed) {
  if (!is.null(seed) && (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed))) {
    qv_abort("seed", "must be NULL or one number for set.seed()")
  }
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) return(list(state = get(".Random.seed", envir = .GlobalEnv), saved = NULL))
  saved <- get(".Random.seed", envir = .GlobalEnv)
  set.seed(seed)
  list(state = structure(seed, kind = as.list(RNGkind())), saved = saved)
}
