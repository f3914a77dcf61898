// args.h - what quorvel_ext's .Call entry points share: reading their
// arguments, the result lists, R-allocated scratch, and the interrupt hook.
//
// Range checks live in one layer, the R functions that make these calls;
// the readers here check only what would touch memory wrongly or turn into
// undefined behaviour (types, lengths, counts that become indices or sizes).
//
// Interrupts: the hook is R's own check, which leaves by a long jump when
// the user interrupts or a time limit is reached.  It is called from the R
// thread only, and every frame from an entry point down to the hook (the
// engine's, the sampler's) holds nothing with a destructor; all memory is
// R's (result vectors, R_alloc), so a jump leaks nothing.
#ifndef QUORVEL_EXT_R_ARGS_H
#define QUORVEL_EXT_R_ARGS_H

#include <cmath>
#include <cstdint>

#include "ext/engine/engine.h"
#include "ext/engine/missing.h"
#include "ext/r/entry.h"

namespace quorvel::ext {

// shape = integer(3): form (0, 1, 2 for A, B, C), m, p; or integer(4) with
// r, the association columns, last; m at most max_nvar.
inline engine::Shape shape_of(SEXP shape, int max_nvar = 30) {
    if (TYPEOF(shape) != INTSXP || (XLENGTH(shape) != 3 && XLENGTH(shape) != 4))
        Rf_error("'shape' must be integer(3) or integer(4)");
    const int* s = INTEGER(shape);
    if (s[0] < 0 || s[0] > 2) Rf_error("'shape' has an unknown form");
    if (s[1] < 0 || s[1] > max_nvar) Rf_error("'shape' has m outside 0..%d", max_nvar);
    if (s[2] < (s[0] == 2 ? 1 : 0)) Rf_error("'shape' has too few covariate columns");
    const int r = XLENGTH(shape) == 4 ? s[3] : 0;
    if (r < 0) Rf_error("'shape' has a negative count of association columns");
    return {static_cast<engine::Form>(s[0]), s[1], s[2], r};
}

// The values of an input vector, read only: REAL() and INTEGER() ask for a
// writable pointer, for which R copies the data of a vector that shares
// them (a matrix whose attributes were replaced wraps the original's data).
inline const double* doubles_of(SEXP v, std::int64_t len, const char* name) {
    if (TYPEOF(v) != REALSXP || XLENGTH(v) != len)
        Rf_error("'%s' must be a double vector of length %lld", name, static_cast<long long>(len));
    return REAL_RO(v);
}

inline const int* integers_of(SEXP v, std::int64_t len, const char* name) {
    if (TYPEOF(v) != INTSXP || XLENGTH(v) != len)
        Rf_error("'%s' must be an integer vector of length %lld", name,
                 static_cast<long long>(len));
    return INTEGER_RO(v);
}

// A whole number from 0 to max held in one double (counts above 2^31 stay
// exact below 2^53).
inline std::int64_t count_of(SEXP v, const char* name, double max) {
    if (TYPEOF(v) != REALSXP || XLENGTH(v) != 1) Rf_error("'%s' must be one double", name);
    const double d = REAL(v)[0];
    if (!(d >= 0.0) || d > max || d != std::floor(d))
        Rf_error("'%s' must be a whole number from 0 to %.0f", name, max);
    return static_cast<std::int64_t>(d);
}

// The grouped data: a list of x, w, code, n, ow as engine_groups returns
// it, the compact form of engine::Groups: n the observations of each group
// (NULL: one each) and ow their weights (NULL: see engine.h).  The groups'
// offsets live in R's scratch.
inline engine::Groups groups_of(const engine::Shape& s, SEXP groups) {
    if (TYPEOF(groups) != VECSXP || XLENGTH(groups) != 5) Rf_error("'groups' must be a list of 5");
    SEXP gw = VECTOR_ELT(groups, 1), code = VECTOR_ELT(groups, 2);
    SEXP counts = VECTOR_ELT(groups, 3), ow = VECTOR_ELT(groups, 4);
    if (TYPEOF(gw) != REALSXP) Rf_error("'groups$w' must be a double vector");
    if (TYPEOF(code) != INTSXP) Rf_error("'groups$code' must be an integer vector");
    const engine::index g = XLENGTH(gw), kept = XLENGTH(code);
    engine::Groups out{s, g, doubles_of(VECTOR_ELT(groups, 0), g * engine::row_width(s), "groups$x"),
                       nullptr, REAL(gw)};
    out.code = reinterpret_cast<const std::uint32_t*>(INTEGER(code));
    if (counts == R_NilValue) {
        if (kept != g) Rf_error("'groups$code' must hold one pattern per group");
    } else {
        const int* c = integers_of(counts, g, "groups$n");
        auto* first = reinterpret_cast<engine::index*>(
            R_alloc(static_cast<std::size_t>(g + 1), sizeof(engine::index)));
        first[0] = 0;
        for (engine::index h = 0; h < g; ++h) {
            if (c[h] < 1) Rf_error("'groups$n' must hold positive counts");
            first[h + 1] = first[h] + c[h];
        }
        if (first[g] != kept) Rf_error("'groups$n' must add up to the length of 'groups$code'");
        out.first = first;
    }
    if (ow != R_NilValue) out.ow = doubles_of(ow, kept, "groups$ow");
    return out;
}

// The partly observed data: a list of x, t, w, xgroup, missing, ones, pw as
// missing_groups returns it (xgroup sorted, as the engine needs it).
inline engine::PartialGroups partial_groups_of(const engine::Shape& s, SEXP groups) {
    if (TYPEOF(groups) != VECSXP || XLENGTH(groups) != 7) Rf_error("'groups' must be a list of 7");
    SEXP gw = VECTOR_ELT(groups, 2), pw = VECTOR_ELT(groups, 6);
    if (TYPEOF(gw) != REALSXP || TYPEOF(pw) != REALSXP)
        Rf_error("'groups' must hold double weights");
    const engine::index nx = XLENGTH(gw), np = XLENGTH(pw);
    const double* xg = doubles_of(VECTOR_ELT(groups, 3), np, "groups$xgroup");
    auto* xgroup = reinterpret_cast<engine::index*>(
        R_alloc(static_cast<std::size_t>(np > 0 ? np : 1), sizeof(engine::index)));
    for (engine::index h = 0; h < np; ++h) {
        if (!(xg[h] >= 0 && xg[h] < static_cast<double>(nx))) Rf_error("'groups$xgroup' out of range");
        xgroup[h] = static_cast<engine::index>(xg[h]);
        if (h > 0 && xgroup[h] < xgroup[h - 1]) Rf_error("'groups$xgroup' must be sorted");
    }
    const int* mi = integers_of(VECTOR_ELT(groups, 4), np, "groups$missing");
    const int* on = integers_of(VECTOR_ELT(groups, 5), np, "groups$ones");
    return {s,
            nx,
            doubles_of(VECTOR_ELT(groups, 0), nx * engine::row_width(s), "groups$x"),
            doubles_of(VECTOR_ELT(groups, 1), nx * engine::stat_count(s.nvar), "groups$t"),
            REAL(gw),
            np,
            xgroup,
            reinterpret_cast<const std::uint32_t*>(mi),
            reinterpret_cast<const std::uint32_t*>(on),
            REAL(pw)};
}

// threads = integer(1), the threads of the engine's row sums (>= 1).
inline engine::Threads threads_of(SEXP threads) {
    if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 || INTEGER(threads)[0] < 1)
        Rf_error("'threads' must be one positive integer");
    return {INTEGER(threads)[0], 0};
}

// n doubles of scratch that R frees when the call returns or jumps.
inline double* scratch(std::int64_t n) {
    return reinterpret_cast<double*>(
        R_alloc(static_cast<std::size_t>(n > 0 ? n : 1), sizeof(double)));
}

// An unprotected list of n elements, all NULL, with the given names.
inline SEXP named_list(const char* const* names, int n) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
    for (int i = 0; i < n; ++i) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
    Rf_setAttrib(out, R_NamesSymbol, nm);
    UNPROTECT(2);
    return out;
}

// The interrupt hook in the two shapes the native loops take it (see the
// header comment): the engine's Poll, which never asks to stop, and the
// sampler's check.
inline void check_interrupt(void*) { R_CheckUserInterrupt(); }
inline bool poll_interrupt(void* ctx) {
    check_interrupt(ctx);
    return false;
}
inline engine::Poll interrupt_poll() { return {poll_interrupt, nullptr}; }

}  // namespace quorvel::ext

#endif
