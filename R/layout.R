# The layout of each form's parameters, stated once in R (the engine states
# it once in C++: FormLayout in src/ext/engine/engine.h).  Outcome j's
# linear predictor is sum over the p terms t of beta[coef[j, t]] * value(t),
# value(t) covariate t except form C's first term, the constant 1.  The
# first `own` terms have one coefficient per outcome (outcome j's at
# (j - 1) own + t), the others one shared by all outcomes (at m own + t -
# own); the m(m-1)/2 interactions follow, pairs (1,2), (1,3), ..., (m-1,m):
#   A  own = 0: p shared coefficients;
#   B  own = p: p coefficients of outcome 1, then of outcome 2, ...;
#   C  own = 1: m intercepts, then the p - 1 shared slopes.

form_layout <- function(form, m, p) {
  own <- switch(form, A = 0L, B = as.integer(p), C = 1L)
  coef <- matrix(0L, m, p)
  for (t in seq_len(p)) {
    coef[, t] <- if (t <= own) (seq_len(m) - 1L) * own + t else m * own + t - own
  }
  list(own = own, unit_first = form == "C", coef = coef,
       theta = m * own + p - own + seq_len((m * (m - 1L)) %/% 2L))
}

# The interaction parameters theta of a parameter vector of any form.
interactions_of <- function(beta, m) {
  nint <- (m * (m - 1L)) %/% 2L
  beta[length(beta) - nint + seq_len(nint)]
}

# The n x m linear predictors at beta of the covariate matrix x (n x p),
# through the layout: the design map that anova's nesting test reads (the
# engine computes every quantity of the model itself).
linear_predictors <- function(form, beta, x, m) {
  lay <- form_layout(form, m, ncol(x))
  v <- x
  if (lay$unit_first && ncol(v) > 0L) v[, 1L] <- 1
  beta <- as.double(beta)
  eta <- matrix(0, nrow(x), m)
  for (j in seq_len(m)) eta[, j] <- drop(v %*% beta[lay$coef[j, ]])
  eta
}
