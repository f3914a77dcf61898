# The engine in a process forked after its parent ran it on threads:
# OpenMP's pool of threads does not survive fork(), so the child runs the
# block loop on threads of its own and any other parallel loop serially.
# A child that waited for the parent's threads would never return.

test_that("fits in a forked child after a threaded fit equal the parent's", {
  skip_on_os("windows")
  set.seed(41)
  n <- 2000
  x <- matrix(rnorm(n), n, 1, dimnames = list(NULL, "x1"))
  y <- matrix(rbinom(n * 10, 1, 0.4), n, 10, dimnames = list(NULL, paste0("y", 1:10)))
  fits <- function() {
    list(qv_fit(y = y, x = x, form = "B"),
         vcov(qv_fit(y = y, x = x, form = "B", method = "pseudo")))
  }
  r <- here_and_forked(fits)
  expect_false(is.null(r$child), label = "the forked child's result")
  expect_identical(r$child, r$here)
})
