// pseudo.cpp - the .Call entry points of the pseudo-likelihood and the
// Gibbs sampler (ext/pseudo/pseudo.h; see entry.h).
//
// As for the engine's entry points: every array is R's (result vectors,
// R_alloc'ed workspace) and no frame holds an object with a destructor, so
// the poll hook, R's interrupt check, may leave by a long jump.  The Gibbs
// sampler draws from R's generator (unif_rand) between GetRNGstate and
// PutRNGstate, as R's own samplers do.
#include <cstdint>

#include "ext/pseudo/pseudo.h"
#include "ext/r/args.h"
#include "ext/r/entry.h"

namespace pl = quorvel::pseudo;
using quorvel::ext::doubles_of;
using quorvel::ext::integers_of;
using quorvel::ext::interrupt_poll;
using quorvel::ext::scratch;
using quorvel::ext::threads_of;

namespace {

// The largest m the entry points take: the R functions refuse more.
constexpr int kMaxOutcomes = 1000;

pl::Shape shape_of(SEXP shape) { return quorvel::ext::shape_of(shape, kMaxOutcomes); }

// The data of y, x, w (w may be NULL, for all weights 1).
pl::Data data_of(const pl::Shape& s, SEXP y, SEXP x, SEXP w, pl::index n) {
    const double* wv = nullptr;
    if (w != R_NilValue) wv = doubles_of(w, n, "w");
    return {s, n, integers_of(y, n * s.nvar, "y"), doubles_of(x, n * s.ncov, "x"), wv};
}

pl::index rows_of(SEXP x, const pl::Shape& s) {
    if (TYPEOF(x) != REALSXP) Rf_error("'x' must be a double vector");
    if (s.ncov == 0) Rf_error("'shape' must have at least one covariate column");
    return XLENGTH(x) / s.ncov;
}

double r_uniform(void*) { return unif_rand(); }

// pseudo_loglik with `what` a list(free, workspace): list(value, gradient,
// information = NULL, step, products, workspace), step the truncated Newton
// step at beta over the positions free (1-based), by conjugate gradients on
// the Gram blocks' products (pl::gram_cg, at most 500 products).  The
// workspace (a double vector) is used when it is long enough, and otherwise
// replaced by a new one; it is returned, for the next call of the same fit
// to pass back: a fit's steps allocate it once, not once per step (large
// allocations in every step would trigger R's garbage collections).
SEXP newton_step(const pl::Shape& s, const pl::Data& d, const double* b, SEXP what,
                 const pl::Threads& t) {
    const pl::index k = quorvel::engine::param_count(s);
    if (XLENGTH(what) != 2 || TYPEOF(VECTOR_ELT(what, 0)) != INTSXP)
        Rf_error("'what' must be a list of the free positions and a workspace");
    SEXP positions = VECTOR_ELT(what, 0);
    SEXP ws = VECTOR_ELT(what, 1);
    const pl::index gsize = pl::gram_size(s), wsize = pl::gram_workspace_size(s, t);
    const pl::index need = gsize + wsize + pl::gram_cg_size(s) + (k + 1) / 2 + 1;
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 6));
    if (TYPEOF(ws) != REALSXP || XLENGTH(ws) < need) ws = Rf_allocVector(REALSXP, need);
    SET_VECTOR_ELT(out, 5, ws);
    double* gram = REAL(ws);
    double* pass = gram + gsize;
    double* cg = pass + wsize;
    int* free = reinterpret_cast<int*>(cg + pl::gram_cg_size(s));
    for (pl::index c = 0; c < k; ++c) free[c] = 0;
    const int* pos = INTEGER(positions);
    for (R_xlen_t e = 0; e < XLENGTH(positions); ++e) {
        if (pos[e] < 1 || pos[e] > k) Rf_error("'what' holds a position outside the parameters");
        free[pos[e] - 1] = 1;
    }
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 6));
    const char* labels[] = {"value", "gradient", "information", "step", "products", "workspace"};
    for (int e = 0; e < 6; ++e) SET_STRING_ELT(names, e, Rf_mkChar(labels[e]));
    Rf_setAttrib(out, R_NamesSymbol, names);
    SEXP value = Rf_allocVector(REALSXP, 1);
    SET_VECTOR_ELT(out, 0, value);
    SEXP grad = Rf_allocVector(REALSXP, k);
    SET_VECTOR_ELT(out, 1, grad);
    SEXP step = Rf_allocVector(REALSXP, k);
    SET_VECTOR_ELT(out, 3, step);
    pl::log_pseudo_likelihood_gram(d, b, REAL(value), REAL(grad), gram, pass,
                                   interrupt_poll(), t);
    const pl::index used = pl::gram_cg(s, gram, REAL(grad), free, 500, REAL(step), cg);
    SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(static_cast<int>(used)));
    UNPROTECT(2);
    return out;
}

}  // namespace

extern "C" {

SEXP pseudo_loglik(SEXP shape, SEXP y, SEXP x, SEXP w, SEXP beta, SEXP what, SEXP threads) {
    const pl::Threads t = threads_of(threads);
    const pl::Shape s = shape_of(shape);
    const pl::index n = rows_of(x, s), k = quorvel::engine::param_count(s);
    const pl::Data d = data_of(s, y, x, w, n);
    const double* b = doubles_of(beta, k, "beta");
    if (TYPEOF(what) == VECSXP) return newton_step(s, d, b, what, t);
    const int level = Rf_asInteger(what);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("value"));
    SET_STRING_ELT(names, 1, Rf_mkChar("gradient"));
    SET_STRING_ELT(names, 2, Rf_mkChar("information"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    SEXP value = Rf_allocVector(REALSXP, 1);
    SET_VECTOR_ELT(out, 0, value);
    pl::Derivatives der;
    if (level >= 1) {
        SEXP grad = Rf_allocVector(REALSXP, k);
        SET_VECTOR_ELT(out, 1, grad);
        der.gradient = REAL(grad);
    }
    if (level >= 2) {
        SEXP info = Rf_allocMatrix(REALSXP, static_cast<int>(k), static_cast<int>(k));
        SET_VECTOR_ELT(out, 2, info);
        der.information = REAL(info);
    }
    pl::log_pseudo_likelihood(d, b, REAL(value), der,
                              scratch(pl::workspace_size(s, level >= 2, t)),
                              interrupt_poll(), t);
    UNPROTECT(2);
    return out;
}

SEXP pseudo_info_weights(SEXP shape, SEXP y, SEXP x, SEXP w, SEXP beta, SEXP threads) {
    const pl::Threads t = threads_of(threads);
    const pl::Shape s = shape_of(shape);
    const pl::index n = rows_of(x, s), k = quorvel::engine::param_count(s);
    const pl::Data d = data_of(s, y, x, w, n);
    const double* b = doubles_of(beta, k, "beta");
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(n), s.nvar));
    pl::information_weights(d, b, REAL(out), scratch(pl::workspace_size(s, false, t)),
                            interrupt_poll(), t);
    UNPROTECT(1);
    return out;
}

SEXP pseudo_info_times(SEXP shape, SEXP y, SEXP x, SEXP w, SEXP u, SEXP v, SEXP threads) {
    const pl::Threads t = threads_of(threads);
    const pl::Shape s = shape_of(shape);
    const pl::index n = rows_of(x, s), k = quorvel::engine::param_count(s);
    const pl::Data d = data_of(s, y, x, w, n);
    const double* uv = doubles_of(u, n * s.nvar, "u");
    const double* vv = v == R_NilValue ? nullptr : doubles_of(v, k, "v");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, k));
    double* work = scratch(pl::workspace_size(s, false, t));
    if (vv == nullptr)
        pl::information_diagonal(d, uv, REAL(out), work, interrupt_poll(), t);
    else
        pl::information_times(d, uv, vv, REAL(out), work, interrupt_poll(), t);
    UNPROTECT(1);
    return out;
}

SEXP pseudo_obs_scores(SEXP shape, SEXP y, SEXP x, SEXP w, SEXP beta, SEXP threads) {
    const pl::Threads t = threads_of(threads);
    const pl::Shape s = shape_of(shape);
    const pl::index n = rows_of(x, s), k = quorvel::engine::param_count(s);
    const pl::Data d = data_of(s, y, x, w, n);
    const double* b = doubles_of(beta, k, "beta");
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(n), static_cast<int>(k)));
    pl::observation_scores(d, b, REAL(out), scratch(pl::workspace_size(s, false, t)),
                           interrupt_poll(), t);
    UNPROTECT(1);
    return out;
}

SEXP pseudo_conditional(SEXP shape, SEXP y, SEXP x, SEXP beta, SEXP threads) {
    const pl::Threads t = threads_of(threads);
    const pl::Shape s = shape_of(shape);
    const pl::index n = rows_of(x, s), k = quorvel::engine::param_count(s);
    const pl::Data d = data_of(s, y, x, R_NilValue, n);
    const double* b = doubles_of(beta, k, "beta");
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(n), s.nvar));
    pl::conditional_probabilities(d, b, REAL(out), scratch(pl::workspace_size(s, false, t)),
                                  interrupt_poll(), t);
    UNPROTECT(1);
    return out;
}

SEXP pseudo_sandwich(SEXP scores, SEXP w, SEXP hinv, SEXP threads) {
    const pl::Threads t = threads_of(threads);
    if (TYPEOF(w) != REALSXP) Rf_error("'w' must be a double vector");
    const pl::index n = XLENGTH(w);
    if (TYPEOF(hinv) != REALSXP) Rf_error("'hinv' must be a double matrix");
    pl::index k = 0;
    while (k * k < XLENGTH(hinv)) ++k;
    if (k * k != XLENGTH(hinv)) Rf_error("'hinv' must be a square matrix");
    const double* s = doubles_of(scores, n * k, "scores");
    SEXP meat = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(k), static_cast<int>(k)));
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(k), static_cast<int>(k)));
    pl::score_outer_sum(n, k, s, REAL_RO(w), scratch(n * k + n), REAL(meat),
                        interrupt_poll(), t);
    pl::sandwich_product(k, REAL(hinv), REAL(meat), scratch(k * k), REAL(out),
                         interrupt_poll(), t);
    UNPROTECT(2);
    return out;
}

SEXP pseudo_gibbs(SEXP shape, SEXP x, SEXP beta, SEXP settings) {
    const pl::Shape s = shape_of(shape);
    const pl::index n = rows_of(x, s), k = quorvel::engine::param_count(s);
    const double* b = doubles_of(beta, k, "beta");
    const double* set = doubles_of(settings, 3, "settings");  // nsim, burnin, thin
    const auto nsim = static_cast<pl::index>(set[0]);
    const auto burnin = static_cast<pl::index>(set[1]);
    const auto thin = static_cast<pl::index>(set[2]);
    SEXP out = PROTECT(Rf_allocVector(INTSXP, n * s.nvar * nsim));
    double* work = scratch(pl::gibbs_workspace_size(s));
    GetRNGstate();
    pl::gibbs(s, n, REAL(x), b, nsim, burnin, thin, {r_uniform, nullptr}, INTEGER(out), work,
              interrupt_poll());
    PutRNGstate();
    UNPROTECT(1);
    return out;
}

}  // extern "C"
