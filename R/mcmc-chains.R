# The chain object: a coda mcmc.list of the kept draws with the run's
# description as attributes, made once by new_qv_mcmc() from the chains of
# any sampler, checked whole before a continuation, and continued by
# qv_continue() through the same sampler operations that made it.

# The attributes of a result: those of every run, then the sampler's own.
mcmc_attributes <- function(sampler) {
  c("acceptance", "final_state", "data", "prior", "proposal", "form", "settings", "sampler",
    sampler_of(sampler)$attributes)
}

# The sampler of a result (results of the random walk made before the
# attribute existed have none).
sampler_name <- function(object) {
  s <- attr(object, "sampler")
  if (is.null(s)) "rwmh" else s
}

# Iterations a result has run, burn-in included.
chain_done <- function(object) {
  s <- attr(object, "settings")
  s$n_burn + s$n_iter
}

# Draws kept of a run of `settings`.
chain_rows <- function(settings) {
  kept_draws(settings$n_burn + settings$n_iter, settings$n_burn, settings$n_thin)
}

# The draws of chain c as a plain matrix.
chain_draws <- function(object, c) {
  d <- unclass(object[[c]])
  attr(d, "mcpar") <- NULL
  d
}

# Assembles the chains of a run into the result.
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
  final <- t(vapply(chains, function(ch) ch$beta, double(plan$k)))
  dimnames(final) <- list(paste0("chain", seq_along(chains)), names)
  own <- sampler_of(plan$sampler)$result(plan, chains)
  attrs <- c(list(acceptance = own$acceptance, final_state = final, data = plan$data,
                  prior = plan$prior, proposal = plan$proposal, form = plan$form,
                  settings = settings, sampler = plan$sampler),
             own[setdiff(names(own), "acceptance")])
  for (a in mcmc_attributes(plan$sampler)) attr(out, a) <- attrs[[a]]
  class(out) <- c("qv_mcmc", class(out))
  out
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
  check_mcmc_object(object)
  settings <- attr(object, "settings")
  n_iter <- check_count(n_iter, "n_iter", min = 1)
  total <- as.double(settings$n_burn) + settings$n_iter + n_iter
  if (total > .Machine$integer.max) {
    qv_abort("n_iter", sprintf("brings the run to %s iterations, more than %d",
                               format(total), .Machine$integer.max))
  }
  check_draws_size(kept_draws(total, settings$n_burn, settings$n_thin),
                   ncol(object[[1L]]), settings$n_chains)
  progress <- check_flag(progress, "progress")
  how <- parallel_plan(cores, cluster, use_future, settings$n_chains)
  if (isTRUE(how$own)) on.exit(parallel::stopCluster(how$cluster), add = TRUE)
  name <- sampler_name(object)
  sampler <- sampler_of(name)
  plan <- run_plan(attr(object, "form"), attr(object, "data"), attr(object, "prior"),
                   settings, name, if (name == "nuts") settings$control else list(),
                   lab = "object")
  plan$proposal <- attr(object, "proposal")
  plan$threads <- chain_threads(how)
  chains <- lapply(seq_len(settings$n_chains), function(c) sampler$resume(object, plan, c))
  chains <- advance_chains(plan, chains, as.integer(total), how, progress,
                           paste("form", plan$form))
  settings$n_iter <- settings$n_iter + n_iter
  new_qv_mcmc(plan, chains, settings)
}

#' The parts of a result a continuation needs
#'
#' `check_mcmc_object(object)` stops, naming 'object', when a part of a
#' qv_sample() result is missing or broken, before anything of it reaches
#' native code: the settings, the form, the data, the prior, the proposal,
#' the final states, the acceptance rates, the draws themselves (one chain
#' per settings' count, each with the draws the settings imply and the
#' parameters' columns, all finite), and the sampler's own parts (seeds of
#' the random walk, whose components must lie in the generator's ranges;
#' states and per-draw statistics of the no-U-turn sampler).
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
  name <- attr(object, "sampler")
  if (!is.null(name) && !(identical(name, "rwmh") || identical(name, "nuts"))) {
    damaged("its attribute 'sampler' is neither \"rwmh\" nor \"nuts\"")
  }
  name <- sampler_name(object)
  n_chains <- settings$n_chains
  if (is.null(attr(object, "form"))) damaged("its attribute 'form' is missing")
  form <- part(check_form(attr(object, "form")), "its attribute 'form'")
  d <- attr(object, "data")
  if (!is.list(d) || !is.matrix(d$y) || !is.matrix(d$x)) {
    damaged("its attribute 'data' does not hold the matrices 'y' and 'x'")
  }
  part(check_design(d$y, d$x), "its data")
  if (!is.null(d$weights)) part(check_weights(d$weights, nrow(d$y)), "its weights")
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
  acc <- attr(object, "acceptance")
  if (!is.numeric(acc) || length(acc) != n_chains || anyNA(acc) || any(acc < 0 | acc > 1)) {
    damaged(sprintf("its attribute 'acceptance' is not %s between 0 and 1",
                    count_of(n_chains, "rate")))
  }
  nsave <- chain_rows(settings)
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
    if (!all(is.finite(ch))) {
      bad <- which(!is.finite(ch))[1L]
      damaged(sprintf("chain %d holds %s at draw %d, parameter %d", c,
                      format(ch[bad]), (bad - 1L) %% nsave + 1L, (bad - 1L) %/% nsave + 1L))
    }
  }
  sampler_of(name)$check(object, n_chains, k, part, damaged)
  invisible(object)
}
