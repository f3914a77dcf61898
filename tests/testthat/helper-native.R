# Thin callers of the native negative log-likelihood, used by the tests that
# prove the likelihood against R's own model fitting.
native_negll <- function(form, beta, y, x) {
  y <- as.matrix(y)
  x <- as.matrix(x)
  m <- ncol(y)
  out <- .Fortran(paste0("clog", tolower(form)),
                  nvar = as.integer(m), nobs = as.integer(nrow(y)),
                  ncov = as.integer(ncol(x)), nint = as.integer(m * (m - 1) / 2),
                  y = as.integer(y), x = as.double(x), beta = as.double(beta),
                  patterns = integer(2^m * m), negll = double(1),
                  PACKAGE = "quorvel")
  out$negll
}
