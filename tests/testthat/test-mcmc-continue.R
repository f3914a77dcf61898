# Continued chains of both samplers: a run continued by qv_continue() is
# identical to one long run, whatever the burn-in and thinning, and so are
# a run cut into pieces for progress reports and a window continued; the
# final state is where the last iteration left the chain.

continue_data <- function() {
  set.seed(8)
  n <- 60
  x1 <- rnorm(n)
  y1 <- rbinom(n, 1, plogis(0.3 + 0.8 * x1))
  y2 <- rbinom(n, 1, plogis(-0.2 + y1))
  y3 <- rbinom(n, 1, 0.5)
  data.frame(y1, y2, y3, x1)
}

test_that("both samplers: continued, windowed and final states agree with one long run", {
  d <- continue_data()
  f <- cbind(y1, y2, y3) ~ x1
  # first: iterations of the first run after the burn-in; more: the
  # continuations.  Cases cover a first run ending on and off a multiple of
  # the thinning interval, and a continuation too short to store a draw.
  cases <- list(
    list(form = "A", burn = 20, thin = 1, first = 30, more = 45),
    list(form = "B", burn = 10, thin = 3, first = 31, more = c(40, 2)),
    list(form = "C", burn = 7, thin = 5, first = 14, more = c(2, 1, 23)),
    list(form = "C", burn = 0, thin = 4, first = 4, more = 9))
  for (sampler in c("rwmh", "nuts")) for (cs in cases) {
    info <- sprintf("%s, form %s, burn %d, thin %d, %d + %s", sampler, cs$form, cs$burn,
                    cs$thin, cs$first, paste(cs$more, collapse = " + "))
    run <- function(n) qv_sample(sampler = sampler, f, data = d, form = cs$form, n_iter = n,
                                 n_burn = cs$burn, n_thin = cs$thin, n_chains = 2, seed = 17,
                                 progress = FALSE)
    long <- run(cs$first + sum(cs$more))
    first <- run(cs$first)
    cont <- first
    for (n in cs$more) cont <- qv_continue(cont, n, progress = FALSE)
    expect_identical(cont, long, info = info)
    # The final state is the position after the last iteration: the last
    # draw when thinning keeps that iteration; for the no-U-turn sampler
    # also the position held in the state a continuation starts from.
    total <- cs$burn + cs$first + sum(cs$more)
    final <- attr(long, "final_state")
    for (c in 1:2) {
      if (total %% cs$thin == 0) {
        expect_identical(unname(final[c, ]), unname(long[[c]][nrow(long[[c]]), ]), info = info)
      }
      if (sampler == "nuts") {
        k <- ncol(final)
        at <- quorvel:::nuts_layout(k, TRUE)[["q"]] - 1 + seq_len(k)
        expect_identical(attr(long, "nuts_state")[[c]][at], unname(final[c, ]), info = info)
      }
    }
    # A window from the first run's second kept draw, continued, is the
    # same window of the long run.
    times <- as.numeric(stats::time(first[[1]]))
    if (length(times) >= 2L) {
      w <- window(first, start = times[2])
      expect_identical(qv_continue(w, sum(cs$more), progress = FALSE),
                       window(long, start = times[2]), info = info)
    }
  }
})

test_that("a run in pieces with a progress bar is identical to a run without", {
  d <- continue_data()
  for (sampler in c("rwmh", "nuts")) {
    run <- function(progress) qv_sample(sampler = sampler, cbind(y1, y2, y3) ~ x1, data = d,
                                        form = "B", n_iter = 301, n_burn = 37, n_thin = 7,
                                        n_chains = 2, seed = 4, progress = progress)
    quiet <- run(FALSE)
    shown <- NULL
    text <- capture.output(shown <- run(TRUE), type = "message")
    expect_match(text[1], "form B: 2 chains, iterations 1 to 338", fixed = TRUE)
    expect_identical(shown, quiet, label = sampler)
  }
})

test_that("qv_continue() refuses what it cannot continue", {
  expect_error(qv_continue(list(), 10), class = "qv_bad_argument")
  d <- continue_data()
  ch <- qv_sample(sampler = "rwmh", cbind(y1, y2) ~ 1, data = d, n_iter = 20, n_burn = 0, n_chains = 1)
  err <- expect_error(qv_continue(ch, 0), class = "qv_bad_argument")
  expect_identical(err$arg, "n_iter")
})
