# The uniform stream and the normal quantile of quorvel.so, reached through
# the glue object: against R's own Wichmann-Hill generator, against qnorm,
# and the documented streams from fixed seeds.

# x rounded to single precision (as.single semantics), as a double.
as_single <- function(x) {
  readBin(writeBin(as.double(x), raw(), size = 4), "double", size = 4, n = length(x))
}

# Spacing of the single-precision grid at |x| (for x > 0).
single_spacing <- function(x) 2^(floor(log2(abs(x))) - 23)

# Runs expr when the calling test (or function) exits, last in first out.
defer <- function(expr, env = parent.frame()) {
  thunk <- as.call(list(function() expr))
  do.call(base::on.exit, list(thunk, TRUE, FALSE), envir = env)
}

# Keeps the library's seed block as it was found.
local_seed_block <- function(env = parent.frame()) {
  saved <- quorvel:::.glue_seeds()
  defer(quorvel:::.glue_set_seeds(saved), env)
}

# Switches R to its Wichmann-Hill generator; R's generator and seed are
# restored afterwards.
local_wichmann_hill <- function(env = parent.frame()) {
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  seed <- if (had_seed) get(".Random.seed", envir = globalenv())
  kinds <- RNGkind()
  defer({
    RNGkind(kinds[1], kinds[2], kinds[3])
    if (had_seed) assign(".Random.seed", seed, envir = globalenv())
    else rm(".Random.seed", envir = globalenv())
  }, env)
  RNGkind("Wichmann-Hill", "Inversion", "Rejection")
}

# Starts R's Wichmann-Hill generator at the three seeds: .Random.seed[1] =
# 10400 is Wichmann-Hill with inversion for normals and rejection sampling,
# followed by the seeds in the order of the generator's three members.
wichmann_hill_seed <- function(seeds) {
  assign(".Random.seed", c(10400L, as.integer(seeds)), envir = globalenv())
}

# AS 111 (Beasley and Springer, 1977) for a vector of Real probabilities,
# in double arithmetic with single-precision constants; +99.9 outside
# (0, 1).
as111_single <- function(p) {
  a <- as_single(c(2.50662823884, -18.61500062529, 41.39119773534, -25.44106049637))
  b <- as_single(c(-8.47351093090, 23.08336743743, -21.06224101826, 3.13082909833))
  cc <- as_single(c(-2.78718931138, -2.29796479134, 4.85014127135, 2.32121276858))
  d <- as_single(c(3.54388924762, 1.63706781897))
  q <- p - 0.5
  z <- numeric(length(p))
  central <- !(abs(q) > as_single(0.42))
  r <- q[central]^2
  z[central] <- q[central] * (((a[4] * r + a[3]) * r + a[2]) * r + a[1]) /
    ((((b[4] * r + b[3]) * r + b[2]) * r + b[1]) * r + 1)
  tail <- which(!central)
  r <- ifelse(q[tail] <= 0, p[tail], 1 - p[tail])
  s <- sqrt(-as_single(log(as_single(pmax(r, 0)))))
  zt <- (((cc[4] * s + cc[3]) * s + cc[2]) * s + cc[1]) / ((d[2] * s + d[1]) * s + 1)
  z[tail] <- ifelse(r <= 0, as_single(99.9), ifelse(q[tail] < 0, -zt, zt))
  z
}

setrand <- function(s) {
  invisible(.Fortran("setrand", seed1 = as.integer(s[1]), seed2 = as.integer(s[2]),
                     seed3 = as.integer(s[3]), PACKAGE = "quorvel"))
}

test_that("documented streams from fixed seeds, through setrand and the glue", {
  local_seed_block()
  # Block states and variates as documented, read back through the glue:
  # the Reals widened exactly, a negative variate and seeds outside the
  # moduli passed through unchanged.  The generator's own table of edge
  # cases is tested natively.
  cases <- list(
    list(seeds = c(1, 1, 1),
         states = list(c(171L, 172L, 170L), c(29241L, 29584L, 28900L), c(5826L, 27179L, 674L)),
         values = c(0x1.15655ep-6, 0x1.ca5eb8p-1, 0x1.c8aacp-4),
         shown = c("0.016930906", "0.8952539", "0.11149096")),
    list(seeds = c(1000000000, 5, 7), states = list(c(-11253604L, 860L, 1190L)),
         values = -0x1.700cp-1, shown = "-0.7188416")
  )
  for (cs in cases) {
    label <- paste(cs$seeds, collapse = ", ")
    setrand(cs$seeds)
    expect_identical(quorvel:::.glue_seeds(), as.integer(cs$seeds), label = label)
    for (k in seq_along(cs$values)) {
      u <- quorvel:::.glue_runif(1)
      expect_identical(u, cs$values[k], label = paste(label, "draw", k))
      expect_identical(quorvel:::.glue_seeds(), cs$states[[k]], label = paste(label, "draw", k))
      if (!is.null(cs$shown))
        expect_identical(sprintf("%.*g", nchar(gsub("^-?0?\\.?0*", "", cs$shown[k])), u),
                         cs$shown[k])
    }
  }
  # The documented normal variates of seeds 1, 1, 1.
  quorvel:::.glue_set_seeds(c(1, 1, 1))
  expect_identical(sprintf("%.7g", quorvel:::.glue_rnorm(1, 10, 2)), "5.756573")
  expect_identical(quorvel:::.glue_seeds(), c(171L, 172L, 170L))
})

test_that("runif_ follows R's Wichmann-Hill generator over 100,000 draws", {
  local_seed_block()
  seeds <- list(c(1, 1, 1), c(30268, 30306, 30322), c(12345, 678, 9012), c(4711, 17, 29999))
  per_seed <- 25000
  chunk <- 1000
  ours <- numeric(0)
  theirs <- numeric(0)
  sums <- numeric(0)
  local_wichmann_hill()
  for (s in seeds) {
    wichmann_hill_seed(s)
    quorvel:::.glue_set_seeds(s)
    for (j in seq_len(per_seed / chunk)) {
      r_vals <- numeric(chunk)
      r_states <- matrix(0L, chunk, 3)
      for (i in seq_len(chunk)) {
        r_vals[i] <- runif(1)
        r_states[i, ] <- .Random.seed[2:4]
      }
      mine <- quorvel:::.glue_runif(chunk)
      # The seed block is R's state after the same number of draws.
      expect_identical(quorvel:::.glue_seeds(), r_states[chunk, ])
      ours <- c(ours, mine)
      theirs <- c(theirs, r_vals)
      # R's double sum of each state, in the same order of additions.
      sums <- c(sums, r_states[, 1] / 30269 + r_states[, 2] / 30307 + r_states[, 3] / 30323)
    }
  }
  expect_length(ours, 100000)
  # R's variate is the fractional part of its double sum.
  expect_identical(theirs, sums - floor(sums))
  # Ours is the fractional part of that sum rounded once to single.
  real_sums <- as_single(sums)
  expect_identical(ours, real_sums - floor(real_sums))
  # Against R's variate rounded to single: the rounding happens on the sum
  # (grid 2^-23 on [1, 2), 2^-22 on [2, 3)) before the fractional part is
  # taken, R's on the fraction itself, so the two differ whenever the sum
  # is above 1: by at most half a unit of the sum's grid plus half a unit of
  # the fraction's, which is at most half as wide.
  r_single <- as_single(theirs)
  differ <- ours != r_single
  ulps_of_sum <- abs(ours - r_single) / single_spacing(sums)
  expect_true(all(!differ[sums < 1]))
  expect_lte(max(ulps_of_sum), 0.75)
  message(sprintf(paste("runif_ vs R's Wichmann-Hill rounded to single: %d of %d draws differ",
                        "(all with sum >= 1), largest difference %.3g units of the sum's grid"),
                  sum(differ), length(ours), max(ulps_of_sum)))
})

test_that("ppnda_ agrees with qnorm on a fine grid of (0, 1)", {
  local_seed_block()
  quorvel:::.glue_set_seeds(c(3, 4, 5))
  p <- as_single((1:999999) / 1e6)
  z <- quorvel:::.glue_ppnda(p)
  q <- qnorm(p)  # the exact quantile of each Real probability
  err <- abs(z - q)
  # AS 111 in single precision: within 2 units in the last place of a Real
  # (at the exact quantile) for 0.001 <= p <= 0.999, central region and
  # near tail alike; beyond, the tail approximation loses accuracy, to a
  # relative error of about 3e-6 at p = 1e-6.
  inner <- p >= 0.001 & p <= 0.999 & p != 0.5
  ulps <- err[inner] / single_spacing(q[inner])
  expect_lt(max(ulps), 2)
  expect_lt(max(err), 2e-5)
  expect_lt(max(err[p != 0.5] / abs(q[p != 0.5])), 5e-6)
  # The far tail of the Reals, down to the subnormals.
  tail_p <- as_single(10^-seq(6, 44, by = 0.05))
  tail_z <- quorvel:::.glue_ppnda(tail_p)
  expect_identical(tail_z, as_single(as111_single(tail_p)))
  tail_err <- abs(tail_z - qnorm(tail_p)) / abs(qnorm(tail_p))
  expect_lt(max(tail_err), 5e-4)
  message(sprintf(paste("ppnda_ vs qnorm: largest absolute error %.3g (at p = %.7g);",
                        "for 0.001 <= p <= 0.999 %.3g, %.3g units in the last place;",
                        "far tail relative %.3g"),
                  max(err), p[which.max(err)], max(err[inner]), max(ulps), max(tail_err)))
  # Bit for bit the published algorithm written out here in R's double
  # arithmetic, with the published coefficients and the split rounded to
  # single and the tail logarithm taken in single precision.
  expect_identical(z, as_single(as111_single(p)))
  # Odd about 1/2 (1 - p is exact for these p), +99.9 outside (0, 1), and no
  # uniform drawn.
  up <- p[p > 0.5]
  expect_identical(quorvel:::.glue_ppnda(1 - up), -quorvel:::.glue_ppnda(up))
  expect_identical(quorvel:::.glue_ppnda(c(0, 1, -1, 2, -Inf, Inf)), rep(as_single(99.9), 6))
  expect_identical(quorvel:::.glue_ppnda(0.5), 0)
  expect_identical(quorvel:::.glue_seeds(), c(3L, 4L, 5L))
})

test_that("rnorm_ is the quantile of the uniform stream, one step per variate", {
  local_seed_block()
  s <- c(222, 333, 444)
  quorvel:::.glue_set_seeds(s)
  u <- quorvel:::.glue_runif(20000)
  end <- quorvel:::.glue_seeds()
  quorvel:::.glue_set_seeds(s)
  z <- quorvel:::.glue_rnorm(20000, 0, 1)
  expect_identical(quorvel:::.glue_seeds(), end)
  expect_identical(z, quorvel:::.glue_ppnda(u))
  # Before any seed is meaningful the block (0, 0, 0) gives 0.0 and +99.9.
  quorvel:::.glue_set_seeds(c(0, 0, 0))
  expect_identical(quorvel:::.glue_runif(2), c(0, 0))
  expect_identical(quorvel:::.glue_rnorm(1, 0, 1), as_single(99.9))
  expect_identical(quorvel:::.glue_seeds(), c(0L, 0L, 0L))
})

test_that("the glue checks its arguments and stores the seeds verbatim", {
  local_seed_block()
  expect_error(quorvel:::.glue_runif(-1), "'n'")
  expect_error(quorvel:::.glue_runif(1.5), "'n'")
  expect_error(quorvel:::.glue_rnorm(1, "a", 1), "mean")
  expect_error(quorvel:::.glue_set_seeds(1:2), "'s'")
  expect_error(quorvel:::.glue_set_seeds(c(1, NA, 3)), "'s'")
  expect_error(quorvel:::.glue_set_seeds(c(1, 2, 2^31)), "'s'")
  quorvel:::.glue_set_seeds(c(-2147483647, 2147483647, 0))
  expect_identical(quorvel:::.glue_seeds(), c(-2147483647L, 2147483647L, 0L))
  expect_identical(quorvel:::.glue_runif(0), numeric(0))
})
