# Probabilities of the joint model computed from the library's own
# likelihood, independently of the package's R code: the log-likelihood of
# one observation whose outcomes are the pattern z is log P(z | x).
library_pattern_probs <- function(beta, x_row, form, m) {
  z <- qv_patterns(m)
  vapply(seq_len(nrow(z)), function(r)
    exp(qv_loglik(unname(beta), z[r, , drop = FALSE], matrix(x_row, 1L), form = form)),
    double(1))
}

# Three outcomes with covariates x1 (numeric) and f (a factor of three
# levels), drawn from form B with positive interactions.
three_outcomes <- function(n = 120, seed = 11) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), f = factor(sample(c("a", "b", "c"), n, replace = TRUE)))
  u <- rnorm(n)
  d$y1 <- rbinom(n, 1, plogis(-0.4 + 0.8 * d$x1 + u))
  d$y2 <- rbinom(n, 1, plogis(0.3 - 0.5 * d$x1 + 0.6 * (d$f == "b") + u))
  d$y3 <- rbinom(n, 1, plogis(0.1 + 0.4 * (d$f == "c") + u))
  d
}
