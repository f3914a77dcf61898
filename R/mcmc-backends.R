# Where the chains run: serially, on forked cores, on a cluster of the
# parallel package or under the user's future plan.  Every back-end runs
# the same worker over the same chains, so the results are identical.

#' Run every chain over the next iterations, serially or in parallel
#'
#' `lapply_chains(plan, chains, n, how)` runs each chain over its next `n`
#' iterations,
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
    # a refusal that names an argument reaches the user as it was raised
    cond <- if (inherits(first, "try-error")) attr(first, "condition")
    if (inherits(cond, "qv_bad_argument")) stop(cond)
    stop("chain ", which(failed)[1L], " failed: ",
         if (inherits(first, "try-error")) conditionMessage(attr(first, "condition"))
         else "no result", call. = FALSE)
  }
  out
}

# The function sent to the workers: a namespace function, so that a
# cluster or future worker finds it (and the native library) by loading
# quorvel, and nothing of the caller's frame travels with it.
chain_worker <- function(chain, plan, n) sampler_of(plan$sampler)$run(plan, chain, n)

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


# Threads of the engine for each chain (the no-U-turn sampler's gradient):
# the engine's threads (qv_threads()) shared out among the chains that run
# at once, so that chains times threads never exceed them.  Serial chains
# get all of them; forked chains qv_threads() %/% the cores they run on (a
# forked process runs the engine on threads of its own, as the engine's
# kept threads exist in the parent only); chains on a cluster qv_threads() %/% its workers (a
# cluster of other machines: set options(quorvel.threads) to what a worker
# should use times the workers); chains under a future plan
# qv_threads() %/% the plan's workers.  At least one each.  The draws do
# not depend on it.
chain_threads <- function(how) {
  workers <- switch(how$kind,
                    serial = 1L,
                    fork = how$cores,
                    cluster = length(how$cluster),
                    future = future::nbrOfWorkers())  # Inf for some back-ends
  max(1L, as.integer(qv_threads() %/% workers))
}
