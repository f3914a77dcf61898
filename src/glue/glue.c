/*
 * glue.c - the package's second shared object, quorvel_glue: .Call entry
 * points that reach what .Fortran cannot, the three Real-valued routines
 * (runif_, rnorm_, ppnda_) and the seed block rrunif_ of quorvel.so.
 *
 * This object neither links against quorvel.so nor defines any of its
 * names.  R resolves the address of each routine or of the seed block in
 * quorvel.so (getNativeSymbolInfo(name, PACKAGE = "quorvel")$address, an
 * external pointer) and passes it as the first argument; the glue calls
 * through it with the signature that inst/include/quorvel.h declares.
 *
 *   glue_runif(addr, n)            n variates of runif_, widened to double
 *   glue_rnorm(addr, n, mean, sd)  n variates of rnorm_(mean, sd), widened
 *   glue_ppnda(addr, p)            ppnda_ of each p rounded to single
 *   glue_get_seeds(addr)           the seed block as integer(3): ix, iy, iz
 *   glue_set_seeds(addr, s)        stores integer(3) s into the seed block
 *
 * The variates come in the order of the calls, one step of the seed block
 * each, exactly as n calls from any other host would draw them.
 */
#include <stddef.h>

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

/* Signatures of the routines in quorvel.so (see quorvel.h). */
typedef float (*runif_fn)(void);
typedef float (*rnorm_fn)(const double* mean, const double* sd);
typedef float (*ppnda_fn)(const float* prob);

/* The seed block: three Integers, ix, iy, iz. */
typedef struct {
    int ix, iy, iz;
} seed_block;

static void* address_of(SEXP addr) {
    if (TYPEOF(addr) != EXTPTRSXP) error("the address must be an external pointer");
    void* p = R_ExternalPtrAddr(addr);
    if (p == NULL) error("the address is NULL");
    return p;
}

static DL_FUNC routine_at(SEXP addr) {
    if (TYPEOF(addr) != EXTPTRSXP) error("the address must be an external pointer");
    DL_FUNC f = R_ExternalPtrAddrFn(addr);
    if (f == NULL) error("the address is NULL");
    return f;
}

static R_xlen_t count_of(SEXP n) {
    const double v = asReal(n);
    if (!R_FINITE(v) || v < 0 || v != (double)(R_xlen_t)v) error("'n' must be a count");
    return (R_xlen_t)v;
}

static double real_of(SEXP x, const char* name) {
    if (!isNumeric(x) || XLENGTH(x) != 1) error("'%s' must be one number", name);
    return asReal(x);
}

static SEXP glue_runif(SEXP addr, SEXP n) {
    const runif_fn runif = (runif_fn)routine_at(addr);
    const R_xlen_t len = count_of(n);
    SEXP out = PROTECT(allocVector(REALSXP, len));
    double* v = REAL(out);
    for (R_xlen_t i = 0; i < len; ++i) v[i] = (double)runif();
    UNPROTECT(1);
    return out;
}

static SEXP glue_rnorm(SEXP addr, SEXP n, SEXP mean, SEXP sd) {
    const rnorm_fn rnorm = (rnorm_fn)routine_at(addr);
    const R_xlen_t len = count_of(n);
    const double m = real_of(mean, "mean");
    const double s = real_of(sd, "sd");
    SEXP out = PROTECT(allocVector(REALSXP, len));
    double* v = REAL(out);
    for (R_xlen_t i = 0; i < len; ++i) v[i] = (double)rnorm(&m, &s);
    UNPROTECT(1);
    return out;
}

static SEXP glue_ppnda(SEXP addr, SEXP p) {
    const ppnda_fn ppnda = (ppnda_fn)routine_at(addr);
    if (TYPEOF(p) != REALSXP) error("'p' must be a double vector");
    const R_xlen_t len = XLENGTH(p);
    SEXP out = PROTECT(allocVector(REALSXP, len));
    const double* in = REAL(p);
    double* v = REAL(out);
    for (R_xlen_t i = 0; i < len; ++i) {
        const float prob = (float)in[i]; /* rounded to single, as.single */
        v[i] = (double)ppnda(&prob);
    }
    UNPROTECT(1);
    return out;
}

static SEXP glue_get_seeds(SEXP addr) {
    const seed_block* b = (const seed_block*)address_of(addr);
    SEXP out = PROTECT(allocVector(INTSXP, 3));
    INTEGER(out)[0] = b->ix;
    INTEGER(out)[1] = b->iy;
    INTEGER(out)[2] = b->iz;
    UNPROTECT(1);
    return out;
}

static SEXP glue_set_seeds(SEXP addr, SEXP s) {
    seed_block* b = (seed_block*)address_of(addr);
    if (TYPEOF(s) != INTSXP || XLENGTH(s) != 3) error("'s' must be an integer vector of length 3");
    const int* v = INTEGER(s);
    for (int i = 0; i < 3; ++i)
        if (v[i] == NA_INTEGER) error("'s' must not contain NA");
    b->ix = v[0];
    b->iy = v[1];
    b->iz = v[2];
    return R_NilValue;
}

static const R_CallMethodDef call_methods[] = {
    {"glue_runif", (DL_FUNC)&glue_runif, 2},
    {"glue_rnorm", (DL_FUNC)&glue_rnorm, 4},
    {"glue_ppnda", (DL_FUNC)&glue_ppnda, 2},
    {"glue_get_seeds", (DL_FUNC)&glue_get_seeds, 1},
    {"glue_set_seeds", (DL_FUNC)&glue_set_seeds, 2},
    {NULL, NULL, 0}};

void attribute_visible R_init_quorvel_glue(DllInfo* dll) {
    R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
