# Tests run on at most 2 threads of the engine.
options(quorvel.threads = 2L)

# expr evaluated with the options opts set, then the old ones back.
withr_options <- function(opts, expr) {
  old <- options(opts)
  on.exit(options(old))
  expr
}
