#' quorvel: joint models for several binary outcomes
#'
#' quorvel evaluates, fits and samples a joint model for m binary outcomes
#' observed together.  Observation i gives its whole 0/1 outcome vector z
#' the probability exp(s_i(z)) / S_i, with the pattern score
#' \deqn{s_i(z) = \sum_j \eta_{ij} z_j + \sum_{j<k} \theta_{jk} z_j z_k}{s_i(z) = sum_j eta_ij z_j + sum_{j<k} theta_jk z_j z_k}
#' and S_i the sum of exp(s_i(z)) over all 2^m patterns.  The three model
#' forms build the linear predictors \eqn{\eta_{ij}}{eta_ij} from the
#' covariates differently:
#' * form "A": one coefficient vector shared by all outcomes;
#' * form "B": an own coefficient vector per outcome;
#' * form "C": an own intercept per outcome, slopes shared by all outcomes.
#'
#' The interaction parameters \eqn{\theta_{jk}}{theta_jk} follow the pair
#' order (1,2), (1,3), ..., (1,m), (2,3), ..., (m-1,m) in every form.
#'
#' Computation is done by a small native library whose results are
#' reproducible to the last bit; it checks nothing itself, so every function
#' of this package checks its arguments first and stops with an error that
#' names the argument and the problem.
#'
#' Main functions:
#' * [qv_fit()]: maximum likelihood fit, with a formula or matrix interface;
#' * [qv_loglik()], [qv_logpost()], [qv_patterns()]: model evaluation;
#' * [qv_interval()], [qv_dmvnorm()], [qv_rmvnorm()], [qv_chol()],
#'   [qv_lu_solve()], [qv_inverse()], [qv_runif()], [qv_rnorm()],
#'   [qv_seeds()]: building blocks;
#' * [wheeze]: the children's wheeze study, one row per child.
#'
#' @keywords internal
#' @useDynLib quorvel
#' @importFrom stats coef confint logLik nobs vcov
"_PACKAGE"
