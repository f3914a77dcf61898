// missing.cpp - the .Call entry points of the observed-data likelihood of
// partly observed outcomes (see ext/engine/missing.h and entry.h).
//
// As in engine.cpp: every array is R's (result vectors, R_alloc'ed
// workspace), and no frame here or in the engine holds an object with a
// destructor, so R's interrupt check may leave by a long jump.
#include <cstdint>

#include "ext/engine/missing.h"
#include "ext/r/args.h"
#include "ext/r/entry.h"

namespace eng = quorvel::engine;
using quorvel::ext::doubles_of;
using quorvel::ext::integers_of;
using quorvel::ext::interrupt_poll;
using quorvel::ext::named_list;
using quorvel::ext::partial_groups_of;
using quorvel::ext::scratch;
using quorvel::ext::shape_of;
using quorvel::ext::threads_of;

extern "C" {

// Collapses the n rows into groups for partly observed outcomes. The group counts are known only
// once the engine has run, so each output is allocated for the worst case of n groups, filled, and
// then cut to the count found. n is the length of w, and the lengths asked of y and x follow from
// it.
SEXP missing_groups(SEXP shape, SEXP y, SEXP x, SEXP w) {
    const eng::Shape s = shape_of(shape);
    if (TYPEOF(w) != REALSXP) Rf_error("'w' must be a double vector");
    const eng::index n = XLENGTH(w), q = eng::stat_count(s.nvar), width = eng::row_width(s);
    const int* yv = integers_of(y, n * s.nvar, "y");
    const double* xv = doubles_of(x, n * width, "x");
    SEXP gx = PROTECT(Rf_allocVector(REALSXP, n * width));
    SEXP gt = PROTECT(Rf_allocVector(REALSXP, n * q));
    SEXP gw = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP pm = PROTECT(Rf_allocVector(INTSXP, n));
    SEXP po = PROTECT(Rf_allocVector(INTSXP, n));
    SEXP pw = PROTECT(Rf_allocVector(REALSXP, n));
    // R_alloc returns NULL for a size of zero, so one element is kept even when there are no rows.
    const auto np1 = static_cast<std::size_t>(n > 0 ? n : 1);
    auto* px = reinterpret_cast<eng::index*>(R_alloc(np1, sizeof(eng::index)));
    auto* order = reinterpret_cast<eng::index*>(R_alloc(np1, sizeof(eng::index)));
    eng::index np = 0;
    // Two counts come back: nx as the return value, np through its pointer. The words of pm and po
    // are unsigned to the engine but integers to R, so a word with its top bit set reads as
    // negative there, and 0x80000000 as NA.
    const eng::index nx = eng::group_partial_rows(
        s, n, yv, xv, REAL_RO(w), REAL(gx), REAL(gt), REAL(gw), px,
        reinterpret_cast<std::uint32_t*>(INTEGER(pm)), reinterpret_cast<std::uint32_t*>(INTEGER(po)),
        REAL(pw), &np, order);
    // R has no native 64-bit integer vector, so the indices go out as doubles, which are exact up
    // to 2^53.
    SEXP pxs = PROTECT(Rf_allocVector(REALSXP, np));
    for (eng::index h = 0; h < np; ++h) REAL(pxs)[h] = static_cast<double>(px[h]);
    // The count of seven is part of the interface: target_of in nuts.cpp tells these groups from
    // the ordinary ones by a list length of 7.
    static const char* const names[] = {"x", "t", "w", "xgroup", "missing", "ones", "pw"};
    SEXP out = PROTECT(named_list(names, 7));
    // Rf_lengthgets keeps the leading elements, so the groups must be packed from the front: with
    // n = 5, width = 3 and nx = 2, the first 6 of 15 doubles stay. Each shortened copy goes
    // straight into the protected list and needs no PROTECT of its own.
    SET_VECTOR_ELT(out, 0, Rf_lengthgets(gx, static_cast<R_xlen_t>(nx * width)));
    SET_VECTOR_ELT(out, 1, Rf_lengthgets(gt, static_cast<R_xlen_t>(nx * q)));
    SET_VECTOR_ELT(out, 2, Rf_lengthgets(gw, static_cast<R_xlen_t>(nx)));
    SET_VECTOR_ELT(out, 3, pxs);
    SET_VECTOR_ELT(out, 4, Rf_lengthgets(pm, static_cast<R_xlen_t>(np)));
    SET_VECTOR_ELT(out, 5, Rf_lengthgets(po, static_cast<R_xlen_t>(np)));
    SET_VECTOR_ELT(out, 6, Rf_lengthgets(pw, static_cast<R_xlen_t>(np)));
    UNPROTECT(8);
    return out;
}

// The argument what selects how much is computed: below 1 the value alone, 1 adds the gradient, 2
// or more adds both information matrices. The engine writes straight into the vectors of the
// returned list.
SEXP missing_loglik(SEXP shape, SEXP groups, SEXP beta, SEXP what, SEXP threads) {
    const eng::Shape s = shape_of(shape);
    const eng::PartialGroups data = partial_groups_of(s, groups);
    const eng::Threads t = threads_of(threads);
    const eng::index k = eng::param_count(s);
    const double* b = doubles_of(beta, k, "beta");
    // NA becomes NA_INTEGER, the smallest int, so it falls below level 1 and yields only the
    // value.
    const int level = Rf_asInteger(what);
    static const char* const names[] = {"value", "gradient", "information",
                                        "complete_information"};
    SEXP out = PROTECT(named_list(names, 4));
    // Each new vector is stored in the protected list before the next allocation, which could
    // otherwise collect it.
    SEXP value = Rf_allocVector(REALSXP, 1);
    SET_VECTOR_ELT(out, 0, value);
    eng::Derivatives d;
    double* complete = nullptr;
    if (level >= 1) {
        SEXP grad = Rf_allocVector(REALSXP, k);
        SET_VECTOR_ELT(out, 1, grad);
        d.gradient = REAL(grad);
    }
    if (level >= 2) {
        SEXP info = Rf_allocMatrix(REALSXP, static_cast<int>(k), static_cast<int>(k));
        SET_VECTOR_ELT(out, 2, info);
        d.information = REAL(info);
        SEXP full = Rf_allocMatrix(REALSXP, static_cast<int>(k), static_cast<int>(k));
        SET_VECTOR_ELT(out, 3, full);
        complete = REAL(full);
    }
    eng::partial_log_likelihood(data, b, REAL(value), d, complete,
                                scratch(eng::partial_workspace_size(data, t)),
                                interrupt_poll(), t);
    UNPROTECT(1);
    return out;
}

// The observed-data terms of each row: with want_scores, list(scores =
// the n x k per-observation scores at beta); otherwise list(loglik = the n
// x S log-likelihoods at each of the S columns of beta, k x S).
SEXP missing_obs_terms(SEXP shape, SEXP y, SEXP x, SEXP w, SEXP beta, SEXP want_scores,
                       SEXP threads) {
    const eng::Shape s = shape_of(shape);
    const eng::Threads t = threads_of(threads);
    if (TYPEOF(w) != REALSXP) Rf_error("'w' must be a double vector");
    const eng::index n = XLENGTH(w), k = eng::param_count(s);
    const int* yv = integers_of(y, n * s.nvar, "y");
    const double* xv = doubles_of(x, n * eng::row_width(s), "x");
    // k is tested before the remainder is taken, so a zero k never becomes a divisor. With k = 4,
    // 12 doubles make 3 columns and 10 are refused.
    if (TYPEOF(beta) != REALSXP || k < 1 || XLENGTH(beta) % k != 0 || XLENGTH(beta) == 0)
        Rf_error("'beta' must hold whole columns of %lld doubles", static_cast<long long>(k));
    const eng::index draws = XLENGTH(beta) / k;
    const bool scores = Rf_asLogical(want_scores) == TRUE;
    if (scores && draws != 1) Rf_error("the scores take one column of 'beta'");
    static const char* const names[] = {"loglik", "scores"};
    SEXP out = PROTECT(named_list(names, 2));
    // One workspace serves every draw in turn; its size does not depend on their number.
    double* work = scratch(eng::partial_observation_workspace_size(s, n, t));
    if (scores) {
        SEXP sc = Rf_allocMatrix(REALSXP, static_cast<int>(n), static_cast<int>(k));
        SET_VECTOR_ELT(out, 1, sc);
        eng::partial_observation_terms(s, n, yv, xv, REAL_RO(w), REAL(beta), nullptr, REAL(sc),
                                       work, interrupt_poll(), t);
    } else {
        SEXP ll = Rf_allocMatrix(REALSXP, static_cast<int>(n), static_cast<int>(draws));
        SET_VECTOR_ELT(out, 0, ll);
        // Both matrices are column-major: with k = 4 and n = 10, draw d = 2 reads beta from offset
        // 8 and writes its column from offset 20.
        for (eng::index d = 0; d < draws; ++d)
            eng::partial_observation_terms(s, n, yv, xv, REAL_RO(w), REAL(beta) + d * k,
                                           REAL(ll) + d * n, nullptr, work, interrupt_poll(), t);
    }
    UNPROTECT(1);
    return out;
}

// There are no weights here to give the row count, so n comes from the length of y. That is why
// y's type and nvar are tested first, before the length is divided by nvar.
SEXP missing_means(SEXP shape, SEXP y, SEXP x, SEXP beta, SEXP threads) {
    const eng::Shape s = shape_of(shape);
    const eng::Threads t = threads_of(threads);
    if (TYPEOF(y) != INTSXP || s.nvar < 1) Rf_error("'y' must be an integer matrix");
    const eng::index n = XLENGTH(y) / s.nvar, k = eng::param_count(s);
    const int* yv = integers_of(y, n * s.nvar, "y");
    const double* xv = doubles_of(x, n * eng::row_width(s), "x");
    const double* b = doubles_of(beta, k, "beta");
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(n), s.nvar));
    eng::conditional_outcome_means(s, n, yv, xv, b, REAL(out),
                                   scratch(eng::conditional_means_workspace_size(s, t)),
                                   interrupt_poll(), t);
    UNPROTECT(1);
    return out;
}

}  // extern "C"
