// entry.h - the .Call entry points of the no-U-turn sampler in quorvel_ext
// (defined in r_entry.cpp), and their rows of the registration table that
// ext/r/init.cpp builds.
//
//   nuts_state_new(q0, inv0, eps0, seed, stream, dense)
//       the state vector of a new chain at q0 (run.h's Layout): inverse
//       metric inv0 (NULL: the identity), first step size eps0, the
//       generator seeded from seed (a whole number below 2^53) and jumped
//       `stream` times; dense: TRUE for the dense metric.
//   nuts_run(shape, groups, prior, state, settings, n_iter, rows)
//       n_iter further iterations from state: list(draws = rows x k,
//       stats = rows x 7, state); settings = c(num_warmup, thin, max_depth,
//       delta, max_delta_h, dense).
//   nuts_log_density(shape, groups, prior, q)
//       list(value, gradient) of the target at q.
// shape and groups as for engine_loglik (ext/r/entry.h); prior =
// list(mean, cov).
#ifndef QUORVEL_EXT_NUTS_ENTRY_H
#define QUORVEL_EXT_NUTS_ENTRY_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

extern "C" {
SEXP nuts_state_new(SEXP q0, SEXP inv0, SEXP eps0, SEXP seed, SEXP stream, SEXP dense);
SEXP nuts_run(SEXP shape, SEXP groups, SEXP prior, SEXP state, SEXP settings, SEXP n_iter,
              SEXP rows);
SEXP nuts_log_density(SEXP shape, SEXP groups, SEXP prior, SEXP q);
}

#define QUORVEL_NUTS_CALL_METHODS                                                     \
    {"nuts_state_new", reinterpret_cast<DL_FUNC>(&nuts_state_new), 6},               \
        {"nuts_run", reinterpret_cast<DL_FUNC>(&nuts_run), 7},                       \
        {"nuts_log_density", reinterpret_cast<DL_FUNC>(&nuts_log_density), 4},

#endif
