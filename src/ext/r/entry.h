// entry.h - the .Call entry points of quorvel_ext, the package's second
// shared object; init.cpp registers them, and only through that table can R
// reach them.  Each checks only what would touch memory wrongly: the R
// functions that call them have checked the arguments.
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
//   engine_groups(shape, y, x, w)                     list(x, t, w) of the distinct rows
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
// shape = integer(3): form (0, 1, 2 for A, B, C), m, p.  what = 0 (value),
// 1 (and gradient), 2 (and information).  threads = integer(1) >= 1: the
// results are the same bits for any number.
SEXP engine_groups(SEXP shape, SEXP y, SEXP x, SEXP w);
SEXP engine_loglik(SEXP shape, SEXP groups, SEXP beta, SEXP what, SEXP threads);
SEXP engine_obs_scores(SEXP shape, SEXP y, SEXP x, SEXP w, SEXP beta, SEXP threads);
SEXP engine_rows(SEXP shape, SEXP nobs, SEXP x, SEXP y, SEXP beta, SEXP what, SEXP vcov,
                 SEXP threads);
SEXP engine_draws(SEXP shape, SEXP nobs, SEXP x, SEXP beta, SEXP units, SEXP u, SEXP threads);
SEXP engine_available_threads();
SEXP engine_workspace(SEXP shape, SEXP threads);

// library_call.cpp: the library's negative log-likelihood on a worker
// thread, the R thread free to check for interrupts.
SEXP library_negll_start(SEXP addr, SEXP dims, SEXP y, SEXP x, SEXP beta);
SEXP library_negll_wait(SEXP handle);

}  // extern "C"

#endif
