# The intervals of qv_interval()'s definition by a direct search over the
# sorted values: ranks lo = round(alpha/2 n) and hi = round((1 - alpha/2) n)
# (halves up) for the equal-tail interval, and the narrowest window of
# hi - lo ranks, the lowest among equals, for the HPD interval.  Returns
# c(hpd_lower, hpd_upper, et_lower, et_upper), unnamed.
direct_intervals <- function(v, alpha) {
  n <- length(v)
  s <- sort(v)
  lo <- floor(alpha / 2 * n + 0.5)
  hi <- floor((1 - alpha / 2) * n + 0.5)
  w <- hi - lo
  t <- which.min(s[(1 + w):n] - s[1:(n - w)])
  c(s[t], s[t + w], s[lo], s[hi])
}
