# What an evaluation of the engine costs, and the refusal of the ones that
# would not finish: by the work (distinct covariate rows x 2^m patterns,
# and the information's k^2 terms per row, at the speed measured here, on
# the threads given) and by the workspace it needs, not by a fixed count.

# Most outcomes the engine takes (its pattern masks are 32-bit words).
engine_max_outcomes <- 30L
# Measured on one core of the development machine (bench/native
# engine/information, form B, p = 3, 2000 distinct rows): value, score and
# information take 1.1 to 1.9 ns per pattern and row at m = 16 (a Newton
# iteration; the one-thread speed of that machine varies that much from run
# to run), and the information about 1 ns per parameter pair and row
# besides.
engine_seconds_per_pattern <- 2e-9
engine_seconds_per_param_pair <- 1e-9
# Longest single evaluation accepted (a fit makes some tens of them), and
# the most workspace one evaluation may take.
engine_max_seconds <- 120
engine_max_bytes <- 2^33

check_engine_outcomes <- function(m, name) {
  if (m > engine_max_outcomes) {
    qv_abort(name, sprintf(paste(
      "asks for %d outcomes, too many: the likelihood sums over all 2^%d = %s patterns",
      "of every covariate row; quorvel evaluates at most %d outcomes"),
      m, m, format_count(2^m), engine_max_outcomes))
  }
  invisible(m)
}

# The threads an evaluation of shape (form code, m, p) over ngroups distinct
# rows runs on: `threads`, or fewer when the workspace of that many would
# exceed engine_max_bytes.  Stops, naming `name`, when even one thread's
# workspace is too large or one evaluation would take longer than
# engine_max_seconds.
check_engine_cost <- function(shape, ngroups, k, threads, name) {
  m <- shape[2L]
  bytes <- function(t) 8 * .ext_call(engine_workspace, shape, as.integer(t))
  while (threads > 1L && bytes(threads) > engine_max_bytes) threads <- threads - 1L
  need <- bytes(threads)
  seconds <- ngroups * (2^m * engine_seconds_per_pattern + k^2 * engine_seconds_per_param_pair) /
    threads
  if (need > engine_max_bytes || seconds > engine_max_seconds) {
    qv_abort(name, sprintf(paste(
      "asks for %d outcomes over %s distinct covariate rows: one evaluation of the",
      "likelihood, score and information sums over %s pattern weights, about %s on %d",
      "thread%s here, with %s of workspace; quorvel takes at most %s per evaluation",
      "and %s of workspace (more threads, see qv_threads(), or fewer distinct rows",
      "make it cheaper)"),
      m, format_count(ngroups), format_count(ngroups * 2^m), format_seconds(seconds),
      threads, if (threads == 1L) "" else "s", format_bytes(need),
      format_seconds(engine_max_seconds), format_bytes(engine_max_bytes)))
  }
  threads
}
