# Tests run on at most 2 threads of the engine.
options(quorvel.threads = 2L)

# expr evaluated with the options opts set, then the old ones back.
withr_options <- function(opts, expr) {
  old <- options(opts)
  on.exit(options(old))
  expr
}

# The value of expr (a call of f) here and in a child forked straight
# after, on 2 engine threads: list(here, child), child NULL when the child
# did not answer within a minute (15 minutes under valgrind), so that a
# child waiting for its parent's threads fails the test instead of hanging
# it.
here_and_forked <- function(f) {
  withr_options(list(quorvel.threads = 2L), {
    here <- f()
    job <- parallel::mcparallel(f())
    got <- parallel::mccollect(job, wait = FALSE, timeout = if (under_valgrind) 900 else 60)
    if (is.null(got)) {
      tools::pskill(job$pid)
      parallel::mccollect(job)
    }
  })
  list(here = here, child = if (is.null(got)) NULL else got[[1L]])
}
