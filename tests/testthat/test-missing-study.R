# A seeded simulation study (helper-missing-study.R): form "C" fits that sum
# over the missing outcomes are unbiased and their Wald intervals cover,
# with 25% of the cells missing completely at random (m = 6) or at random
# given an earlier outcome (m = 4), where the complete-case fit on the same
# data is biased.
#
# False-failure rate, for an estimator exactly unbiased with exact 95%
# intervals: each of the 33 bias checks fails with probability 6e-5 (4
# Monte Carlo standard errors, normal), 2e-3 together; the pooled coverage
# of 1650 (m = 4) and 1320 (m = 6) intervals, whose counts per replicate
# vary 1.4 and 1.3 times as much as independent ones would (measured on
# these runs), lies outside 95% +- 2% with probability 1.4e-3 and 3.5e-3:
# about 7e-3 in all.  The seeds are fixed, so a run's outcome is
# repeatable.  The complete-case check needs 5 standard errors of bias in
# the intercept of outcome 1, where the selection acts; these runs show 27.

# The checks every case passes: 20-30% of the cells missing, every bias
# within 4 Monte Carlo standard errors, pooled coverage 95% +- 2%.
expect_sound_study <- function(s) {
  expect_gt(s$missing, 0.2)
  expect_lt(s$missing, 0.3)
  expect_true(all(abs(s$bias) < 4 * s$mc_se),
              info = paste(round(s$bias / s$mc_se, 2), collapse = " "))
  expect_gt(s$pooled, 0.93)
  expect_lt(s$pooled, 0.97)
}

test_that("MAR given an earlier outcome: unbiased, covering, and complete cases biased", {
  withr_options(list(quorvel.threads = 1L), {
    st <- run_study(150, 400, 4L, "mar_y", 0.32, seed = 21)
  })
  s <- summarise_study(st)
  expect_sound_study(s)
  expect_lt(s$cc_bias[1], -5 * s$cc_mc_se[1])
})

test_that("MCAR with six outcomes: unbiased and covering", {
  withr_options(list(quorvel.threads = 1L), {
    st <- run_study(60, 400, 6L, "mcar", 0.25, seed = 22, complete = FALSE)
  })
  expect_sound_study(summarise_study(st))
})
