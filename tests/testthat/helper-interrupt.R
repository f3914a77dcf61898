# Long native calls and R's interrupt check.

under_valgrind <- nzchar(Sys.getenv("QUORVEL_UNDER_VALGRIND"))
stop_bound <- if (under_valgrind) 20 else 2  # seconds from the stop to the session

# expr, a long native call, stops at a 0.3 s elapsed-time limit (which R's
# interrupt check enforces, as it takes a user's interrupt) within the bound.
expect_stopped_in_time <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  msg <- tryCatch({
    setTimeLimit(elapsed = 0.3, transient = TRUE)
    force(expr)
    "finished"
  }, error = function(e) conditionMessage(e))
  setTimeLimit()
  expect_match(msg, "time limit")
  expect_lt(proc.time()[["elapsed"]] - t0, stop_bound)
}
