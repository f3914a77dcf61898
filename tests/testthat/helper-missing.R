# Independent references for partly observed outcomes, written out in R:
# the observed-data log-likelihood as a brute-force sum over every pattern
# consistent with the observed outcomes, from the model's definition, and
# an EM fit built from complete-data fits.

# Linear predictors eta (n x m) of form A, B or C at beta.
bf_eta <- function(beta, x, form, m) {
  p <- ncol(x)
  switch(form,
         A = matrix(drop(x %*% beta[seq_len(p)]), nrow(x), m),
         B = x %*% matrix(beta[seq_len(m * p)], p, m),
         C = outer(if (p > 1L) drop(x[, -1L, drop = FALSE] %*% beta[m + seq_len(p - 1L)])
                   else rep(0, nrow(x)), beta[seq_len(m)], "+"))
}

# The 2^m x m patterns and the pattern scores s(z) of every row (n x 2^m).
# aw: association values (n x r), each row's interactions then
# theta_i = sum_c gamma_c aw[i, c], the r blocks gamma_c of the pairs last
# in beta; NULL for constant interactions.
bf_scores <- function(beta, x, form, m, aw = NULL) {
  z <- as.matrix(expand.grid(rep(list(0:1), m)))
  pairs <- t(utils::combn(m, 2L))
  zz <- z[, pairs[, 1L], drop = FALSE] * z[, pairs[, 2L], drop = FALSE]
  if (is.null(aw)) {
    theta <- utils::tail(beta, nrow(pairs))
    tpart <- matrix(drop(zz %*% theta), nrow(x), nrow(z), byrow = TRUE)
  } else {
    gamma <- matrix(utils::tail(beta, nrow(pairs) * ncol(aw)), nrow(pairs))
    tpart <- (aw %*% t(gamma)) %*% t(zz)
  }
  list(z = z, s = bf_eta(beta, x, form, m) %*% t(z) + tpart)
}

log_sum_exp <- function(v) {
  top <- max(v)
  top + log(sum(exp(v - top)))
}

# Per row: log of the sum of exp(s(z)) over the patterns z that agree with
# the row's observed outcomes, minus log S; 0 for a row with no outcome.
bf_rows <- function(beta, y, x, form, aw = NULL) {
  m <- ncol(y)
  sc <- bf_scores(beta, x, form, m, aw)
  vapply(seq_len(nrow(y)), function(i) {
    obs <- !is.na(y[i, ])
    if (!any(obs)) return(0)
    ok <- apply(sc$z[, obs, drop = FALSE], 1L, function(r) all(r == y[i, obs]))
    log_sum_exp(sc$s[i, ok]) - log_sum_exp(sc$s[i, ])
  }, double(1))
}

bf_loglik <- function(beta, y, x, form, w = rep(1, nrow(y)), aw = NULL) {
  sum(w * bf_rows(beta, y, x, form, aw))
}

# Central differences of f at b, step h.
fd_gradient <- function(f, b, h = 1e-5) {
  vapply(seq_along(b), function(j) {
    e <- h * (seq_along(b) == j)
    (f(b + e) - f(b - e)) / (2 * h)
  }, double(1))
}

# Minus the central differences of a score function g at b, symmetrised:
# the information g implies (k x k), step h.
fd_information <- function(g, b, h = 1e-5) {
  num <- -vapply(seq_along(b), function(j) {
    e <- h * (seq_along(b) == j)
    (g(b + e) - g(b - e)) / (2 * h)
  }, double(length(b)))
  (num + t(num)) / 2
}

# Partly observed data: n rows of m outcomes drawn from form "B" with two
# covariates, a share `miss` of the cells set to NA completely at random,
# integer weights 0..3.
partial_data <- function(n, m, miss, seed) {
  set.seed(seed)
  x <- cbind(1, round(rnorm(n), 1))
  u <- rnorm(n)
  y <- sapply(seq_len(m), function(j) rbinom(n, 1, plogis(-0.2 + 0.3 * j * x[, 2] + u)))
  y[sample(length(y), round(miss * length(y)))] <- NA
  list(y = y, x = x, w = sample(0:3, n, replace = TRUE))
}

# The EM algorithm for the joint model with missing outcomes, built on the
# package's complete-data fits: each partly observed row is expanded into
# its completions, each weighted by its conditional probability under the
# current estimate (the brute-force pattern scores above), and the weighted
# complete data are fitted; repeated until no estimate moves by more than
# tol.
em_fit <- function(y, x, form, w = rep(1, nrow(y)), tol = 1e-10, maxit = 2000) {
  m <- ncol(y)
  z <- as.matrix(expand.grid(rep(list(0:1), m)))
  rows <- which(rowSums(!is.na(y)) > 0 & w > 0)
  comp <- lapply(rows, function(i) {
    obs <- !is.na(y[i, ])
    which(apply(z[, obs, drop = FALSE], 1L, function(r) all(r == y[i, obs])))
  })
  idx <- rep(rows, lengths(comp))
  pat <- unlist(comp)
  ey <- z[pat, , drop = FALSE]
  ex <- x[idx, , drop = FALSE]
  beta <- coef(qv_fit(y = ey, x = ex, form = form, weights = w[idx] / lengths(comp)[match(idx, rows)]))
  for (it in seq_len(maxit)) {
    s <- bf_scores(beta, x, form, m)$s
    cw <- unlist(lapply(seq_along(rows), function(r) {
      v <- s[rows[r], comp[[r]]]
      exp(v - log_sum_exp(v))
    }))
    new <- coef(qv_fit(y = ey, x = ex, form = form, weights = w[idx] * cw, start = beta))
    done <- max(abs(new - beta)) < tol
    beta <- new
    if (done) break
  }
  list(coefficients = beta, iterations = it)
}
