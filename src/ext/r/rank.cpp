// rank.cpp - the rank of a covariate matrix over its observations of
// positive weight (design_rank; see entry.h).
//
// The decomposition is the one R's qr() makes by default, and lm() and
// glm() with it: LINPACK's pivoted Householder QR, dqrdc2 (Dongarra, Bunch,
// Moler and Stewart (1979), LINPACK Users' Guide, ch. 9, with R's limited
// column pivoting), of the rows of positive weight each multiplied by the
// square root of its weight, so the rank and the pivot are qr()'s, bit for
// bit, on the matrix qr() would be given.  qr() copies its argument twice
// (.Fortran's copy in and its copy out); here the one copy dqrdc2
// overwrites is the heap's, freed as soon as dqrdc2 returns; between its
// allocation and its release nothing calls R, so nothing jumps over the
// free.
#include <cmath>
#include <cstdint>

#include <R_ext/Applic.h>

#include "ext/r/args.h"
#include "ext/r/entry.h"

using quorvel::ext::doubles_of;
using quorvel::ext::scratch;

extern "C" {

SEXP design_rank(SEXP x, SEXP w, SEXP tol) {
    if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) Rf_error("'x' must be a double matrix");
    const std::int64_t n = Rf_nrows(x), p = Rf_ncols(x);
    const double* xv = REAL_RO(x);
    const double* wv = doubles_of(w, n, "w");
    if (TYPEOF(tol) != REALSXP || XLENGTH(tol) != 1) Rf_error("'tol' must be one double");
    double t = REAL_RO(tol)[0];
    bool unit = true;
    std::int64_t used = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        unit = unit && wv[i] == 1.0;
        used += wv[i] > 0.0;
    }
    if (unit) used = n;
    // dqrdc2 takes its sizes as Fortran integers
    if (static_cast<double>(used) * static_cast<double>(p) > 2147483647.0)
        Rf_error("too large a matrix for LINPACK");
    SEXP out = PROTECT(Rf_allocVector(INTSXP, p + 1));
    int* pivot = INTEGER(out) + 1;
    const std::size_t cells = static_cast<std::size_t>(used * p);
    double* a = scratch(static_cast<std::int64_t>(cells) + 3 * p);
    // the rows of positive weight, x[use, ] * sqrt(w[use]) as R computes it;
    // all weights 1: x itself
    for (std::int64_t j = 0; j < p; ++j) {
        const double* col = xv + j * n;
        double* to = a + j * used;
        if (unit) {
            for (std::int64_t i = 0; i < n; ++i) to[i] = col[i];
        } else {
            std::int64_t r = 0;
            for (std::int64_t i = 0; i < n; ++i)
                if (wv[i] > 0.0) to[r++] = col[i] * std::sqrt(wv[i]);
        }
    }
    double* qraux = a + cells;
    double* work = qraux + p;
    for (std::int64_t j = 0; j < p; ++j) {
        pivot[j] = static_cast<int>(j + 1);
        qraux[j] = 0.0;
        work[j] = 0.0;
        work[p + j] = 0.0;
    }
    int ld = static_cast<int>(used), rows = ld, cols = static_cast<int>(p), rank = 0;
    F77_CALL(dqrdc2)(a, &ld, &rows, &cols, &t, &rank, qraux, pivot, work);
    INTEGER(out)[0] = rank;
    UNPROTECT(1);
    return out;
}

}  // extern "C"
