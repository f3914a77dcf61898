/*
 * random.cpp - .Call entry points of the package's second shared object,
 * quorvel_ext, that reach what .Fortran cannot in quorvel.so: the three
 * Real-valued routines (runif_, rnorm_, ppnda_) and the seed block rrunif_.
 *
 * This object neither links against quorvel.so nor defines any of its
 * names.  R resolves the address of each routine or of the seed block in
 * quorvel.so (getNativeSymbolInfo(name, PACKAGE = "quorvel")$address, an
 * external pointer) and passes it as the first argument; the calls go
 * through it with the signature that inst/include/quorvel.h declares.
 *
 *   glue_runif(addr, n)            n variates of runif_, widened to double
 *   glue_rnorm(addr, n, mean, sd)  n variates of rnorm_(mean, sd), widened
 *   glue_ppnda(addr, p)            ppnda_ of each p rounded to single
 *   glue_get_seeds(addr)           the seed block as integer(3): ix, iy, iz
 *   glue_set_seeds(addr, s)        stores integer(3) s into the seed block
 *
 * The variates come in the order of the calls, one step of the seed block
 * each, exactly as n calls from any other host would draw them.  The R
 * functions check the arguments; these guard only what would touch memory
 * wrongly (an address that is not one, a vector of the wrong type or size).
 */
#include "ext/r/args.h"
#include "ext/r/entry.h"
#include "quorvel.h"

namespace {

// The routines' types as quorvel.h declares them; only their addresses,
// resolved by R in quorvel.so, are ever called.
using runif_fn = decltype(&runif_);
using rnorm_fn = decltype(&rnorm_);
using ppnda_fn = decltype(&ppnda_);
using seed_block = quorvel_seed_block;
using quorvel::ext::count_of;

void* address_of(SEXP addr) {
    if (TYPEOF(addr) != EXTPTRSXP) Rf_error("the address must be an external pointer");
    void* p = R_ExternalPtrAddr(addr);
    if (p == NULL) Rf_error("the address is NULL");
    return p;
}

DL_FUNC routine_at(SEXP addr) {
    if (TYPEOF(addr) != EXTPTRSXP) Rf_error("the address must be an external pointer");
    DL_FUNC f = R_ExternalPtrAddrFn(addr);
    if (f == NULL) Rf_error("the address is NULL");
    return f;
}

double real_of(SEXP x, const char* name) {
    if (TYPEOF(x) != REALSXP || XLENGTH(x) != 1) Rf_error("'%s' must be one double", name);
    return REAL(x)[0];
}

}  // namespace

extern "C" {

SEXP glue_runif(SEXP addr, SEXP n) {
    const runif_fn runif = reinterpret_cast<runif_fn>(routine_at(addr));
    const R_xlen_t len = static_cast<R_xlen_t>(count_of(n, "n", R_XLEN_T_MAX));
    SEXP out = PROTECT(Rf_allocVector(REALSXP, len));
    double* v = REAL(out);
    for (R_xlen_t i = 0; i < len; ++i) v[i] = static_cast<double>(runif());
    UNPROTECT(1);
    return out;
}

SEXP glue_rnorm(SEXP addr, SEXP n, SEXP mean, SEXP sd) {
    const rnorm_fn rnorm = reinterpret_cast<rnorm_fn>(routine_at(addr));
    const R_xlen_t len = static_cast<R_xlen_t>(count_of(n, "n", R_XLEN_T_MAX));
    const double m = real_of(mean, "mean");
    const double s = real_of(sd, "sd");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, len));
    double* v = REAL(out);
    for (R_xlen_t i = 0; i < len; ++i) v[i] = static_cast<double>(rnorm(&m, &s));
    UNPROTECT(1);
    return out;
}

SEXP glue_ppnda(SEXP addr, SEXP p) {
    const ppnda_fn ppnda = reinterpret_cast<ppnda_fn>(routine_at(addr));
    if (TYPEOF(p) != REALSXP) Rf_error("'p' must be a double vector");
    const R_xlen_t len = XLENGTH(p);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, len));
    const double* in = REAL(p);
    double* v = REAL(out);
    for (R_xlen_t i = 0; i < len; ++i) {
        const float prob = static_cast<float>(in[i]);  // rounded to single, as.single
        v[i] = static_cast<double>(ppnda(&prob));
    }
    UNPROTECT(1);
    return out;
}

SEXP glue_get_seeds(SEXP addr) {
    const auto* b = static_cast<const seed_block*>(address_of(addr));
    SEXP out = PROTECT(Rf_allocVector(INTSXP, 3));
    INTEGER(out)[0] = b->ix;
    INTEGER(out)[1] = b->iy;
    INTEGER(out)[2] = b->iz;
    UNPROTECT(1);
    return out;
}

SEXP glue_set_seeds(SEXP addr, SEXP s) {
    auto* b = static_cast<seed_block*>(address_of(addr));
    if (TYPEOF(s) != INTSXP || XLENGTH(s) != 3) Rf_error("'s' must be an integer vector of length 3");
    const int* v = INTEGER(s);
    b->ix = v[0];
    b->iy = v[1];
    b->iz = v[2];
    return R_NilValue;
}

}  // extern "C"
