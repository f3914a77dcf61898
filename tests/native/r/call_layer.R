# The .Call layer of quorvel_ext (src/ext/r), built by CMake against R's
# headers and loaded into R as the package loads it: in the sanitizer
# builds this is the run that puts AddressSanitizer and UBSan under the
# argument readers, the result lists, R_alloc'ed scratch and the sampler's
# copy of its state.  Checked: values against a brute-force sum over the
# four patterns of two outcomes written here; a run in two pieces gives
# the bits of one run; every malformed argument and damaged state ends in an
# R error, never in a crash or a write out of bounds.
#
# Usage: Rscript call_layer.R path/to/quorvel_ext.so
args <- commandArgs(trailingOnly = TRUE)
dll <- dyn.load(args[1L])
entry <- function(name) getNativeSymbolInfo(name, dll)
call <- function(name, ...) .Call(entry(name), ...)
failures <- 0L
check <- function(ok, what) {
  if (!isTRUE(ok)) {
    failures <<- failures + 1L
    cat("FAILED:", what, "\n")
  }
}
refused <- function(expr, what) {
  e <- tryCatch({
    force(expr)
    NULL
  }, error = identity)
  check(inherits(e, "error"), paste("refused:", what))
}

set.seed(4)
n <- 40L
x <- cbind(1, rnorm(n))
y <- matrix(rbinom(2 * n, 1, 0.45), n, 2)
w <- as.double(rpois(n, 2))
shape <- c(1L, 2L, 2L)                      # form B: 2 outcomes, 2 columns, k = 5
beta <- c(0.2, -0.4, -0.1, 0.3, 0.5)

# Form B with two outcomes from the model's definition.
brute <- function(b) {
  e1 <- drop(x %*% b[1:2])
  e2 <- drop(x %*% b[3:4])
  s <- e1 * y[, 1] + e2 * y[, 2] + b[5] * y[, 1] * y[, 2]
  sum(w * (s - log(1 + exp(e1) + exp(e2) + exp(e1 + e2 + b[5]))))
}

groups <- call("engine_groups", shape, as.integer(y), as.double(x), w, 2L)
ll <- call("engine_loglik", shape, groups, beta, 2L, 2L)
check(abs(ll$value - brute(beta)) < 1e-10 * abs(brute(beta)), "engine_loglik value")
check(isSymmetric(ll$information), "engine_loglik information symmetric")
sc <- call("engine_obs_scores", shape, as.integer(y), as.double(x), w, beta, 2L)
check(max(abs(colSums(sc) - ll$gradient)) < 1e-10, "observation scores sum to the score")

# Repeated rows: groups of several observations, by count and weight, give
# the value of the rows themselves.
rep_rows <- c(seq_len(n), 1:10, 1:10)
grouped <- call("engine_groups", shape, as.integer(y[rep_rows, ]), as.double(x[rep_rows, ]),
                w[rep_rows], 2L)
check(!is.null(grouped$n) && !is.null(grouped$ow) && sum(grouped$n) == length(grouped$code),
      "groups of several rows")
want <- local({
  environment(brute) <- environment()
  x <- x[rep_rows, ]
  y <- y[rep_rows, ]
  w <- w[rep_rows]
  brute(beta)
})
check(abs(call("engine_loglik", shape, grouped, beta, 0L, 2L)$value - want) <
        1e-10 * abs(want), "engine_loglik value of repeated rows")
bad <- grouped
bad$n[1L] <- bad$n[1L] + 1L
refused(call("engine_loglik", shape, bad, beta, 2L, 2L), "counts beyond the codes")
bad <- grouped
bad$n[1L] <- 0L
refused(call("engine_loglik", shape, bad, beta, 2L, 2L), "an empty group")
bad <- grouped
bad$ow <- bad$ow[-1L]
refused(call("engine_loglik", shape, bad, beta, 2L, 2L), "short observation weights")
bad <- groups
bad$code <- bad$code[-1L]
refused(call("engine_loglik", shape, bad, beta, 2L, 2L), "codes short of the groups")

refused(call("engine_groups", shape, as.integer(y[-1, ]), as.double(x), w, 2L), "short y")
refused(call("engine_groups", shape, as.double(y), as.double(x), w, 2L), "double y")
refused(call("engine_groups", c(3L, 2L, 2L), as.integer(y), as.double(x), w, 2L),
        "unknown form")
refused(call("engine_loglik", shape, groups[1:2], beta, 2L, 2L), "groups of 2")
refused(call("engine_loglik", shape, groups, beta[-1], 2L, 2L), "short beta")
refused(call("engine_loglik", shape, groups, beta, 2L, 0L), "no threads")
refused(call("engine_obs_scores", shape, as.integer(y), as.double(x), w[-1], beta, 2L),
        "short w")

# Missing outcomes: a row contributes the log of the summed probabilities
# of the patterns that agree with what it observed, by brute force.
ym <- y
ym[c(1, 5), 2] <- NA
ym[9, 1] <- NA
brute_missing <- function(b) {
  total <- 0
  for (i in seq_len(n)) {
    e1 <- sum(x[i, ] * b[1:2])
    e2 <- sum(x[i, ] * b[3:4])
    z <- rbind(c(0, 0), c(1, 0), c(0, 1), c(1, 1))
    s <- e1 * z[, 1] + e2 * z[, 2] + b[5] * z[, 1] * z[, 2]
    agree <- apply(z, 1L, function(p) all(is.na(ym[i, ]) | p == ym[i, ]))
    total <- total + w[i] * (log(sum(exp(s[agree]))) - log(sum(exp(s))))
  }
  total
}
pg <- call("missing_groups", shape, as.integer(ym), as.double(x), w)
pl <- call("missing_loglik", shape, pg, beta, 2L, 2L)
check(abs(pl$value - brute_missing(beta)) < 1e-10 * abs(brute_missing(beta)),
      "missing_loglik value")
check(isSymmetric(pl$information), "missing_loglik information symmetric")
pt <- call("missing_obs_terms", shape, as.integer(ym), as.double(x), w, beta, FALSE, 2L)
check(abs(sum(pt$loglik) - pl$value) < 1e-10 * abs(pl$value), "observation terms sum")
pt <- call("missing_obs_terms", shape, as.integer(ym), as.double(x), w, beta, TRUE, 2L)
check(max(abs(colSums(pt$scores) - pl$gradient)) < 1e-10, "observation scores sum")
refused(call("missing_obs_terms", shape, as.integer(ym), as.double(x), w, c(beta, 0), FALSE, 2L),
        "beta of a partial column")
refused(call("missing_loglik", shape, pg[1:6], beta, 2L, 2L), "partial groups of 6")
refused(call("missing_loglik", shape, replace(pg, 4L, list(rev(pg[[4L]]) + 1)), beta, 2L, 2L),
        "partial groups out of order")
refused(call("missing_means", shape, as.integer(ym[-1, ]), as.double(x), beta, 2L), "short y")
# an association column of ones is the constant associations
pg1 <- call("missing_groups", c(shape, 1L), as.integer(ym), as.double(cbind(x, 1)), w)
pl1 <- call("missing_loglik", c(shape, 1L), pg1, beta, 2L, 2L)
check(abs(pl1$value - pl$value) < 1e-12 * abs(pl$value) &&
        max(abs(pl1$gradient - pl$gradient)) < 1e-12 &&
        max(abs(pl1$information - pl$information)) < 1e-12,
      "missing outcomes with a column of ones for associations")

prior <- list(rep(0, 5), diag(4, 5))
lp <- call("nuts_log_density", shape, groups, prior, beta)
check(abs(lp$value - (brute(beta) + sum(dnorm(beta, 0, 2, log = TRUE)))) < 1e-9, "log posterior")
refused(call("nuts_log_density", shape, groups, list(rep(0, 5), -diag(5)), beta), "prior not pd")

for (dense in c(TRUE, FALSE)) {
  settings <- c(30, 2, 6, 0.8, 1000, dense)
  st <- call("nuts_state_new", beta, NULL, 0.5, 12345, 1, dense)
  lay <- call("nuts_state_layout", 5, dense)
  check(length(st) == lay[["size"]], "layout size")
  check(identical(st[lay[["q"]] + 1:5], beta), "layout position")
  kept <- function(t) if (t <= 30) 0 else t %/% 2 - 30 %/% 2
  whole <- call("nuts_run", shape, groups, prior, st, settings, 70, kept(70), 2L)
  a <- call("nuts_run", shape, groups, prior, st, settings, 25, kept(25), 2L)
  b <- call("nuts_run", shape, groups, prior, a$state, settings, 45, kept(70) - kept(25), 2L)
  check(whole$status == 0L && b$status == 0L, "runs end ok")
  check(identical(whole$state, b$state), "two pieces give the state of one run")
  check(identical(whole$draws, rbind(a$draws, b$draws)), "two pieces give the draws of one run")
  one <- call("nuts_run", shape, groups, prior, st, settings, 70, kept(70), 1L)
  check(identical(one$state, whole$state) && identical(one$draws, whole$draws),
        "one thread gives the bits of two")
  check(identical(whole$draws[nrow(whole$draws), ], whole$state[lay[["q"]] + 1:5]),
        "the state's position is the last draw")
  before <- st + 0
  invisible(call("nuts_run", shape, groups, prior, st, settings, 5, 0, 2L))
  check(identical(st, before), "the state given is not written")
  refused(call("nuts_run", shape, groups, prior, st[-1], settings, 5, 0, 2L), "short state")
  refused(call("nuts_run", shape, groups, prior, st, settings, 5, 6, 2L), "rows > n_iter")
  refused(call("nuts_run", shape, groups, prior, st, c(30, 0, 6, 0.8, 1000, dense), 5, 0, 2L),
          "thinning 0")
  refused(call("nuts_run", shape, groups, prior, st, c(30, 2, 31, 0.8, 1000, dense), 5, 0, 2L),
          "depth 31")
  refused(call("nuts_run", shape, groups, prior, st, settings, -1, 0, 2L), "negative n_iter")
  refused(call("nuts_run", shape, groups, prior, st, settings, 5, 0, 0L), "no threads")
  check(isTRUE(call("nuts_state_valid", st, 5, dense)), "a new state is valid")
  check(identical(call("nuts_state_valid", st[-1], 5, dense), FALSE), "a short state is not")
  damage <- c(lay[["iteration"]], lay[["step_size"]], lay[["rng"]], lay[["est_count"]])
  for (at in damage) for (v in c(NaN, -1, 0.5, 2^60)) {
    bad <- st
    bad[at + 1] <- v
    valid <- call("nuts_state_valid", bad, 5, dense)
    r <- call("nuts_run", shape, groups, prior, bad, settings, 5, 0, 2L)
    # bad_state (4) exactly for the states the check refuses
    check(identical(r$status == 4L, !valid), sprintf("damaged state at %d = %g", at, v))
  }
}
refused(call("nuts_state_new", beta, NULL, 0.5, -1, 0, TRUE), "negative seed")

# The sampler's target on partly observed outcomes: the observed-data log
# posterior, the same bits on one thread and on two.
lpm <- call("nuts_log_density", shape, pg, prior, beta)
check(abs(lpm$value - (brute_missing(beta) + sum(dnorm(beta, 0, 2, log = TRUE)))) < 1e-9,
      "observed-data log posterior")
st <- call("nuts_state_new", beta, NULL, 0.5, 12345, 1, TRUE)
settings <- c(30, 2, 6, 0.8, 1000, TRUE)
m2 <- call("nuts_run", shape, pg, prior, st, settings, 40, 5, 2L)
m1 <- call("nuts_run", shape, pg, prior, st, settings, 40, 5, 1L)
check(m2$status == 0L && identical(m1$draws, m2$draws) && identical(m1$state, m2$state),
      "partly observed outcomes: one thread gives the bits of two")
refused(call("nuts_state_new", beta, rep(1, 4), 0.5, 1, 0, FALSE), "short inverse metric")

# The rank check: qr()'s rank and pivot of the rows of positive weight
# times sqrt(weight), with a column aliased on those rows only.
xr <- cbind(1, x[, 2], ifelse(w > 0, 2 * x[, 2] - 1, rnorm(n)))
for (wr in list(rep(1, n), w)) {
  use <- wr > 0
  q <- qr(if (all(wr == 1)) xr else xr[use, ] * sqrt(wr[use]), tol = 1e-11)
  check(identical(call("design_rank", xr, wr, 1e-11), c(q$rank, q$pivot)),
        "design_rank is qr()'s rank and pivot")
}
refused(call("design_rank", as.double(xr), w, 1e-11), "x not a matrix")
refused(call("design_rank", xr, w[-1], 1e-11), "short w")
refused(call("design_rank", xr, w, 1L), "integer tol")

if (failures > 0L) quit(status = 1L)
cat("call layer: all checks passed\n")
