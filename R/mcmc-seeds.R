# Seeds and generators of the chains.
#
# The random walk draws from the library's Wichmann-Hill generator (AS 183),
# whose three seeds each step by multiplication modulo a prime, so the
# seeds after K variates are seed_i * a_i^K mod m_i: a chain's seeds after
# any stretch of its run are computed here, without reading the library's
# seed block, and chains start on stretches of one stream 2^36 variates
# apart.  The no-U-turn sampler's xoshiro256** generator lives in its
# state vector (src/ext/nuts/run.h), seeded from the run's three seeds by
# nuts_seed() and jumped once per chain.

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

# The seed of the no-U-turn chains' generator from the three seeds of the
# run (one whole number below 2^45, exact in a double).
nuts_seed <- function(seeds) {
  seeds[1L] + 30269 * (seeds[2L] + 30307 * as.double(seeds[3L]))
}
