# Continued chains: a run continued by qv_continue() is identical to one
# long run, whatever the burn-in and thinning, and so is a run cut into
# pieces for progress reports.

continue_data <- function() {
  set.seed(8)
  n <- 60
  x1 <- rnorm(n)
  y1 <- rbinom(n, 1, plogis(0.3 + 0.8 * x1))
  y2 <- rbinom(n, 1, plogis(-0.2 + y1))
  y3 <- rbinom(n, 1, 0.5)
  data.frame(y1, y2, y3, x1)
}

test_that("continued chains are identical to one long run", {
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
  for (cs in cases) {
    info <- sprintf("form %s, burn %d, thin %d, %d + %s", cs$form, cs$burn, cs$thin,
                         cs$first, paste(cs$more, collapse = " + "))
    run <- function(n) qv_sample(sampler = "rwmh", f, data = d, form = cs$form, n_iter = n, n_burn = cs$burn,
                                 n_thin = cs$thin, n_chains = 2, seed = 17)
    long <- run(cs$first + sum(cs$more))
    cont <- run(cs$first)
    for (n in cs$more) cont <- qv_continue(cont, n)
    expect_identical(cont, long, info = info)
  }
})

test_that("a run in pieces with a progress bar is identical to a run without", {
  d <- continue_data()
  run <- function(progress) qv_sample(sampler = "rwmh", cbind(y1, y2, y3) ~ x1, data = d, form = "B",
                                      n_iter = 301, n_burn = 37, n_thin = 7, n_chains = 2,
                                      seed = 4, progress = progress)
  quiet <- run(FALSE)
  shown <- NULL
  text <- capture.output(shown <- run(TRUE), type = "message")
  expect_match(text[1], "form B: 2 chains, iterations 1 to 338", fixed = TRUE)
  expect_identical(shown, quiet)
})

test_that("qv_continue() refuses what it cannot continue", {
  expect_error(qv_continue(list(), 10), class = "qv_bad_argument")
  d <- continue_data()
  ch <- qv_sample(sampler = "rwmh", cbind(y1, y2) ~ 1, data = d, n_iter = 20, n_burn = 0, n_chains = 1)
  err <- expect_error(qv_continue(ch, 0), class = "qv_bad_argument")
  expect_identical(err$arg, "n_iter")
})
