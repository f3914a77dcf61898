// args.h - reading the arguments of quorvel_ext's .Call entry points: the
// checks that keep a call from touching memory wrongly (types and lengths;
// the R functions that call them have checked everything else), and the
// interrupt check handed to long native loops as their poll hook.
#ifndef QUORVEL_EXT_R_ARGS_H
#define QUORVEL_EXT_R_ARGS_H

#include <cstdint>

#include "ext/engine/engine.h"
#include "ext/r/entry.h"

namespace quorvel::ext {

// shape = integer(3): form (0, 1, 2 for A, B, C), m, p; or integer(4) with
// r, the association columns, last.
inline engine::Shape shape_of(SEXP shape) {
    if (TYPEOF(shape) != INTSXP || (XLENGTH(shape) != 3 && XLENGTH(shape) != 4))
        Rf_error("'shape' must be integer(3) or integer(4)");
    const int* s = INTEGER(shape);
    if (s[0] < 0 || s[0] > 2) Rf_error("'shape' has an unknown form");
    if (s[1] < 0 || s[1] > 30) Rf_error("'shape' has m outside 0..30");
    if (s[2] < (s[0] == 2 ? 1 : 0)) Rf_error("'shape' has too few covariate columns");
    const int r = XLENGTH(shape) == 4 ? s[3] : 0;
    if (r < 0) Rf_error("'shape' has a negative count of association columns");
    return {static_cast<engine::Form>(s[0]), s[1], s[2], r};
}

inline const double* doubles_of(SEXP v, std::int64_t len, const char* name) {
    if (TYPEOF(v) != REALSXP || XLENGTH(v) != len)
        Rf_error("'%s' must be a double vector of length %lld", name, static_cast<long long>(len));
    return REAL(v);
}

inline const int* integers_of(SEXP v, std::int64_t len, const char* name) {
    if (TYPEOF(v) != INTSXP || XLENGTH(v) != len)
        Rf_error("'%s' must be an integer vector of length %lld", name,
                 static_cast<long long>(len));
    return INTEGER(v);
}

// The grouped data: a list of x, t, w as engine_groups returns it.
inline engine::Groups groups_of(const engine::Shape& s, SEXP groups) {
    if (TYPEOF(groups) != VECSXP || XLENGTH(groups) != 3) Rf_error("'groups' must be a list of 3");
    SEXP gw = VECTOR_ELT(groups, 2);
    if (TYPEOF(gw) != REALSXP) Rf_error("'groups$w' must be a double vector");
    const engine::index g = XLENGTH(gw);
    return {s, g, doubles_of(VECTOR_ELT(groups, 0), g * engine::row_width(s), "groups$x"),
            doubles_of(VECTOR_ELT(groups, 1), g * engine::stat_count(s.nvar), "groups$t"),
            REAL(gw)};
}

// threads = integer(1), the threads of the engine's row sums (>= 1).
inline engine::Threads threads_of(SEXP threads) {
    if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 || INTEGER(threads)[0] < 1)
        Rf_error("'threads' must be one positive integer");
    return {INTEGER(threads)[0], 0};
}

// The poll hook: R's interrupt check, which leaves by a long jump when the
// user interrupts, so the frames it crosses hold nothing with a destructor.
inline bool check_interrupt(void*) {
    R_CheckUserInterrupt();  // may not return
    return false;
}

}  // namespace quorvel::ext

#endif
