# Internal access to the package's second shared object, quorvel_ext: its
# registered .Call routines reach what .Fortran cannot in quorvel.so (the
# three routines that return a Real as their function value, runif_, rnorm_
# and ppnda_, and the seed block rrunif_) and run the derivative engine
# (R/engine.R).  quorvel_ext never links against quorvel.so: each call into
# the library passes it the address that R resolves in quorvel.so.
#
# Every variate is a single-precision value widened to double.  All draws
# advance the one seed block of quorvel.so, one step per variate, in the
# order of the calls.  None of these functions is exported: the user-facing
# functions check their arguments (R/checks.R) and call these, which only
# convert them.

#' @useDynLib quorvel_ext, .registration = TRUE
NULL

# Calls one registered routine of quorvel_ext.  (R's foreign-function check
# of a package assumes a single shared object and would count these
# routines as another package's; every call goes through here.)
.ext_call <- function(routine, ...) .Call(routine, ...)

# Address of an exported routine or of the seed block in quorvel.so, as an
# external pointer.
.glue_address <- function(name) {
  getNativeSymbolInfo(name, PACKAGE = "quorvel")$address
}

# n uniform variates of runif_.
.glue_runif <- function(n) {
  .ext_call(glue_runif, .glue_address("runif_"), as.double(n))
}

# n normal variates rnorm_(mean, sd), each one uniform variate.
.glue_rnorm <- function(n, mean, sd) {
  .ext_call(glue_rnorm, .glue_address("rnorm_"), as.double(n), as.double(mean),
            as.double(sd))
}

# ppnda_ of each probability, rounded to single precision first; draws
# nothing.
.glue_ppnda <- function(p) {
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
  s <- as.integer(s)
  .ext_call(glue_set_seeds, .glue_address("rrunif_"), s)
  invisible(s)
}
