# Internal access to the package's second shared object, quorvel_ext: its
# registered .Call routines reach what .Fortran cannot in quorvel.so (the
# three routines that return a Real as their function value, runif_, rnorm_
# and ppnda_, and the seed block rrunif_) and run the derivative engine
# (R/engine.R).  quorvel_ext never links against quorvel.so: each call into
# the library passes it the address that R resolves in quorvel.so.
#
# Every variate is a single-precision value widened to double.  All draws
# advance the one seed block of quorvel.so, one step per variate, in the
# order of the calls.  None of these functions is exported.  These are the
# R boundary of the native calls: they check what they pass (the native
# side guards only against touching memory wrongly).

#' @useDynLib quorvel_ext, .registration = TRUE
NULL

# The engine's kept threads end with the namespace, before anything (such
# as a development reload) unloads the shared object: on Windows, threads
# still waiting in a DLL that is being freed could not exit.
.onUnload <- function(libpath) {
  .ext_call(engine_stop_threads)
}

# Calls one registered routine of quorvel_ext.  (R's foreign-function check
# of a package assumes a single shared object and would count these
# routines as another package's; every call goes through here.)
.ext_call <- function(routine, ...) .Call(routine, ...)

# Address of an exported routine or of the seed block in quorvel.so, as an
# external pointer.
.glue_address <- function(name) {
  getNativeSymbolInfo(name, PACKAGE = "quorvel")$address
}

.glue_count <- function(n) {
  if (!is.numeric(n) || length(n) != 1L || !is.finite(n) || n < 0 || n != round(n))
    stop("'n' must be one non-negative whole number", call. = FALSE)
  as.double(n)
}

.glue_number <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x))
    stop(sQuote(name), " must be one number", call. = FALSE)
  as.double(x)
}

# n uniform variates of runif_.
.glue_runif <- function(n) {
  .ext_call(glue_runif, .glue_address("runif_"), .glue_count(n))
}

# n normal variates rnorm_(mean, sd), each one uniform variate.
.glue_rnorm <- function(n, mean, sd) {
  .ext_call(glue_rnorm, .glue_address("rnorm_"), .glue_count(n),
            .glue_number(mean, "mean"), .glue_number(sd, "sd"))
}

# ppnda_ of each probability, rounded to single precision first; draws
# nothing.
.glue_ppnda <- function(p) {
  if (!is.numeric(p)) stop("'p' must be numeric", call. = FALSE)
  .ext_call(glue_ppnda, .glue_address("ppnda_"), as.double(p))
}

# The seed block: integer(3), ix, iy, iz.
.glue_seeds <- function() {
  .ext_call(glue_get_seeds, .glue_address("rrunif_"))
}

# Stores s, three whole numbers in the 32-bit range, into the seed block, as
# setrand_ does (no validation of the generator's ranges).  Returns the
# seeds stored, invisibly.
.glue_set_seeds <- function(s) {
  if (!is.numeric(s) || length(s) != 3L || anyNA(s) || any(s != round(s)) ||
      any(abs(s) > .Machine$integer.max))
    stop("'s' must be three whole numbers in the 32-bit range", call. = FALSE)
  s <- as.integer(s)
  .ext_call(glue_set_seeds, .glue_address("rrunif_"), s)
  invisible(s)
}
