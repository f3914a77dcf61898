// entry.h - the .Call entry points of quorvel_ext, the package's second
// shared object; init.cpp registers them, and only through that table can R
// reach them.  Each checks only what would touch memory wrongly (args.h):
// the R functions that call them have checked the arguments.
#ifndef QUORVEL_EXT_R_ENTRY_H
#define QUORVEL_EXT_R_ENTRY_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

extern "C" {

// random.cpp: the Real-valued routines and the seed block of quorvel.so.
SEXP glue_runif(SEXP addr, SEXP n);
SEXP glue_rnorm(SEXP addr, SEXP n, SEXP mean, SEXP sd);
SEXP glue_ppnda(SEXP addr, SEXP p);
SEXP glue_get_seeds(SEXP addr);
SEXP glue_set_seeds(SEXP addr, SEXP s);

// engine.cpp: the derivative engine.
//   engine_groups(shape, y, x, w, threads)            list(x, w, code, n, ow) of the
//                                                     distinct rows (args.h: groups_of),
//                                                     sorted on the threads
//   engine_loglik(shape, groups, beta, what, threads) list(value, gradient, information)
//   engine_obs_scores(shape, y, x, w, beta, threads)  the n x k per-observation scores
//   engine_rows(shape, nobs, x, y, beta, what, vcov, threads)
//                                                     row_values of what (RowValue) at
//                                                     each draw (beta: k x draws), one draw
//                                                     at a time: the log-likelihood as a
//                                                     draws x n matrix, the others as an
//                                                     n x columns x draws array (vcov,
//                                                     k x k, for the standard errors)
//   engine_draws(shape, nobs, x, beta, units, u, threads)
//                                                     row_draws: units[i] draws of row i
//                                                     from the uniforms u, patterns from 0
//   engine_available_threads()                        the cores OpenMP offers (1 without)
//   engine_workspace(shape, threads)                  doubles of workspace of one evaluation
//   engine_stop_threads()                             ends the engine's kept threads (NULL)
// shape = integer(3): form (0, 1, 2 for A, B, C), m, p.  what = 0 (value),
// 1 (and gradient), 2 (and information).  threads = integer(1) >= 1: the
// results are the same bits for any number.
SEXP engine_groups(SEXP shape, SEXP y, SEXP x, SEXP w, SEXP threads);
SEXP engine_loglik(SEXP shape, SEXP groups, SEXP beta, SEXP what, SEXP threads);
SEXP engine_obs_scores(SEXP shape, SEXP y, SEXP x, SEXP w, SEXP beta, SEXP threads);
SEXP engine_rows(SEXP shape, SEXP nobs, SEXP x, SEXP y, SEXP beta, SEXP what, SEXP vcov,
                 SEXP threads);
SEXP engine_draws(SEXP shape, SEXP nobs, SEXP x, SEXP beta, SEXP units, SEXP u, SEXP threads);
SEXP engine_available_threads();
SEXP engine_workspace(SEXP shape, SEXP threads);
SEXP engine_stop_threads();

// rank.cpp: the rank check of a covariate matrix.
//   design_rank(x, w, tol)   integer(1 + p): the rank and the column pivot
//                            (from 1) of LINPACK's pivoted QR (dqrdc2, as
//                            qr(x, tol = tol) gives them) of the rows of x
//                            (n x p doubles) of positive weight w (n
//                            doubles), each times sqrt(w); all weights 1:
//                            of x itself
SEXP design_rank(SEXP x, SEXP w, SEXP tol);

// missing.cpp: the observed-data likelihood of partly observed outcomes
// (y with NA_integer_ for a missing outcome).
//   missing_groups(shape, y, x, w)      list(x, t, w, xgroup, missing, ones, pw)
//   missing_loglik(shape, groups, beta, what, threads)
//       list(value, gradient, information, complete_information)
//   missing_obs_terms(shape, y, x, w, beta, scores, threads)  list(loglik, scores)
//   missing_means(shape, y, x, beta, threads)  the n x m E[z_ij | observed outcomes]
SEXP missing_groups(SEXP shape, SEXP y, SEXP x, SEXP w);
SEXP missing_loglik(SEXP shape, SEXP groups, SEXP beta, SEXP what, SEXP threads);
SEXP missing_obs_terms(SEXP shape, SEXP y, SEXP x, SEXP w, SEXP beta, SEXP scores,
                       SEXP threads);
SEXP missing_means(SEXP shape, SEXP y, SEXP x, SEXP beta, SEXP threads);

// nuts.cpp: the no-U-turn sampler on the engine's log posterior.
//   nuts_state_new(q0, inv0, eps0, seed, stream, dense)
//       the state vector of a new chain at q0 (ext/nuts/run.h's Layout):
//       inverse metric inv0 (NULL: the identity), first step size eps0, the
//       generator seeded from seed (a whole number below 2^53) and jumped
//       `stream` times; dense: TRUE for the dense metric.
//   nuts_state_layout(k, dense)
//       the offsets (from 0) of the state vector's fields for dimension k,
//       named, and its length, "size".
//   nuts_state_valid(state, k, dense)
//       whether state is a state vector a run accepts (its length, counters,
//       step size and generator words), without running.
//   nuts_run(shape, groups, prior, state, settings, n_iter, rows, threads)
//       n_iter further iterations from state, the gradient's row sums on
//       `threads` threads (the bits do not depend on them): list(draws = rows x k,
//       stats = rows x 7, state, status); settings = c(num_warmup, thin,
//       max_depth, delta, max_delta_h, dense); status the run's
//       nuts::Status (0 ok; otherwise the rest is unspecified), for the R
//       caller to explain.  The state given is never written.
//   nuts_log_density(shape, groups, prior, q)
//       list(value, gradient) of the target at q, on one thread.
// shape and groups as for engine_loglik; prior = list(mean, cov).
SEXP nuts_state_new(SEXP q0, SEXP inv0, SEXP eps0, SEXP seed, SEXP stream, SEXP dense);
SEXP nuts_state_layout(SEXP k, SEXP dense);
SEXP nuts_state_valid(SEXP state, SEXP k, SEXP dense);
SEXP nuts_run(SEXP shape, SEXP groups, SEXP prior, SEXP state, SEXP settings, SEXP n_iter,
              SEXP rows, SEXP threads);
SEXP nuts_log_density(SEXP shape, SEXP groups, SEXP prior, SEXP q);

// pseudo.cpp: the pseudo-likelihood and the Gibbs sampler, any m.
//   pseudo_loglik(shape, y, x, w, beta, what, threads)  list(value, gradient,
//                                                 information)
//   pseudo_info_weights(shape, y, x, w, beta, threads)  the n x m weights u of
//                                                 the information at beta
//   pseudo_info_times(shape, y, x, w, u, v, threads)  the information of
//                                                 weights u times v (v NULL:
//                                                 its diagonal)
//   pseudo_obs_scores(shape, y, x, w, beta, threads)  the n x k pseudo-scores
//   pseudo_conditional(shape, y, x, beta, threads)  n x m P(y_j = 1 | the others)
//   pseudo_sandwich(scores, w, hinv, threads)     hinv J hinv, J the weighted
//                                                 outer sum of the n x k scores
//   pseudo_gibbs(shape, x, beta, settings)        n x m x nsim draws;
//                                                 settings = c(nsim, burnin, thin)
// y n x m Integers, x n x p Doubles (n from x's length), w NULL or n Doubles,
// threads as for engine_loglik.
SEXP pseudo_loglik(SEXP shape, SEXP y, SEXP x, SEXP w, SEXP beta, SEXP what, SEXP threads);
SEXP pseudo_info_weights(SEXP shape, SEXP y, SEXP x, SEXP w, SEXP beta, SEXP threads);
SEXP pseudo_info_times(SEXP shape, SEXP y, SEXP x, SEXP w, SEXP u, SEXP v, SEXP threads);
SEXP pseudo_obs_scores(SEXP shape, SEXP y, SEXP x, SEXP w, SEXP beta, SEXP threads);
SEXP pseudo_conditional(SEXP shape, SEXP y, SEXP x, SEXP beta, SEXP threads);
SEXP pseudo_sandwich(SEXP scores, SEXP w, SEXP hinv, SEXP threads);
SEXP pseudo_gibbs(SEXP shape, SEXP x, SEXP beta, SEXP settings);

// library_call.cpp: the library's negative log-likelihood on a worker
// thread, the R thread free to check for interrupts.
SEXP library_negll_start(SEXP addr, SEXP dims, SEXP y, SEXP x, SEXP beta);
SEXP library_negll_wait(SEXP handle);

}  // extern "C"

#endif
