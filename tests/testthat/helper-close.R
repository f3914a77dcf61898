# The one tolerance of the R tests, for results that are not bit-exact
# because R and the library add in different orders: relative away from
# zero, absolute near it.
expect_close <- function(object, expected, tol = 1e-12, label = NULL) {
  if (is.null(label)) label <- paste(deparse(substitute(object)), collapse = " ")
  err <- abs(object - expected) / pmax(1, abs(expected))
  ok <- length(object) == length(expected) && isTRUE(all(err <= tol))
  expect(ok, sprintf("%s differs from the expected value: largest scaled error %s > %s",
                     label, format(suppressWarnings(max(err)), digits = 3), tol))
  invisible(object)
}
