// engine.cpp - the .Call entry points of the derivative engine (see
// ext/engine/engine.h and entry.h).
//
// Arguments, scratch and the interrupt contract as args.h states them; the
// engine polls about every 0.1 s.
#include <cstdint>
#include <cstdlib>

#include "ext/engine/engine.h"
#include "ext/r/args.h"
#include "ext/r/entry.h"

namespace eng = quorvel::engine;
using quorvel::ext::doubles_of;
using quorvel::ext::groups_of;
using quorvel::ext::integers_of;
using quorvel::ext::interrupt_poll;
using quorvel::ext::named_list;
using quorvel::ext::scratch;
using quorvel::ext::shape_of;
using quorvel::ext::threads_of;

namespace {

double* workspace(const eng::Shape& s, const eng::Threads& t) {
    return scratch(eng::workspace_size(s, t));
}

// The workspace of engine_eval, kept from one evaluation to the next: a
// fresh one costs a page fault per page at its first touch (some 15% of an
// m = 16 evaluation on 15 threads).  An evaluation takes it out (so that
// an evaluation run while another waits in the poll hook gets one of its
// own) and gives it back when it returns or is interrupted (R's unwind
// protection), keeping the larger of two.  Workspaces beyond kKeptDoubles
// are R's scratch of the call, freed with it.
struct KeptWork {
    double* p = nullptr;
    eng::index size = 0;
};
KeptWork kept_work;
constexpr eng::index kKeptDoubles = eng::index{1} << 23;  // 64 MiB

void give_back(void* data, Rboolean) {
    KeptWork* w = static_cast<KeptWork*>(data);
    if (kept_work.size >= w->size) {
        std::free(w->p);
    } else {
        std::free(kept_work.p);
        kept_work = *w;
    }
    *w = KeptWork{};
}

struct Evaluation {
    const eng::Groups* data;
    const double* beta;
    double* value;
    eng::Derivatives d;
    double* work;
    eng::Threads threads;
};

SEXP run_evaluation(void* data) {
    const Evaluation* e = static_cast<const Evaluation*>(data);
    eng::log_likelihood(*e->data, e->beta, e->value, e->d, e->work, interrupt_poll(), e->threads);
    return R_NilValue;
}

// Runs e on the kept workspace when it is small enough and free.
void evaluate_kept(Evaluation& e, const eng::Shape& s) {
    const eng::index n = eng::workspace_size(s, e.threads);
    KeptWork w;
    if (n <= kKeptDoubles) {
        w = kept_work;
        kept_work = KeptWork{};
        if (w.size < n) {
            std::free(w.p);
            w.p = static_cast<double*>(std::malloc(static_cast<std::size_t>(n) * sizeof(double)));
            w.size = w.p != nullptr ? n : 0;
        }
    }
    if (w.p == nullptr) {
        e.work = scratch(n);
        run_evaluation(&e);
        return;
    }
    e.work = w.p;
    SEXP cont = PROTECT(R_MakeUnwindCont());
    R_UnwindProtect(run_evaluation, &e, give_back, &w, cont);
    UNPROTECT(1);
}

}  // namespace

extern "C" {

SEXP engine_groups(SEXP shape, SEXP y, SEXP x, SEXP w, SEXP threads) {
    const eng::Shape s = shape_of(shape);
    const eng::Threads t = threads_of(threads);
    if (TYPEOF(w) != REALSXP) Rf_error("'w' must be a double vector");
    const eng::index n = XLENGTH(w), width = eng::row_width(s);
    const int* yv = integers_of(y, n * s.nvar, "y");
    const double* xv = doubles_of(x, n * width, "x");
    const double* wv = REAL_RO(w);
    // The groups counted first, so that their arrays take G rows, not n.
    static_assert(sizeof(eng::index) == sizeof(double), "the row order fits scratch doubles");
    // The order and the sort's scratch in one block, as they live and die
    // together.  At 10^6 rows (38 MB) the block is beyond the largest size
    // glibc's malloc serves from its heap (32 MiB), so it is mapped on its
    // own and goes back to the system whole when R frees it, where two
    // smaller blocks would stay in the heap between the data.
    auto* order = reinterpret_cast<eng::index*>(scratch(n + eng::sort_work_size(s, n)));
    eng::index* work = order + n;
    eng::index kept = 0;
    const eng::index g = eng::sort_rows(s, n, xv, wv, order, &kept, work, t);
    const bool single = g == kept;
    bool unit = true;
    for (eng::index r = 0; r < kept && unit; ++r) unit = wv[order[r]] == 1.0;
    const char* names[] = {"x", "w", "code", "n", "ow"};
    SEXP out = PROTECT(named_list(names, 5));
    SEXP gx = Rf_allocVector(REALSXP, g * width);
    SET_VECTOR_ELT(out, 0, gx);
    SEXP gw = Rf_allocVector(REALSXP, g);
    SET_VECTOR_ELT(out, 1, gw);
    SEXP code = Rf_allocVector(INTSXP, kept);
    SET_VECTOR_ELT(out, 2, code);
    eng::index* first = single ? nullptr : reinterpret_cast<eng::index*>(scratch(g + 1));
    double* ow = nullptr;
    if (!single && !unit) {
        SEXP o = Rf_allocVector(REALSXP, kept);
        SET_VECTOR_ELT(out, 4, o);
        ow = REAL(o);
    }
    eng::fill_groups(s, n, yv, wv, order, kept, work, REAL(gx), REAL(gw), first,
                     reinterpret_cast<std::uint32_t*>(INTEGER(code)), ow, t);
    if (!single) {
        SEXP counts = Rf_allocVector(INTSXP, g);
        SET_VECTOR_ELT(out, 3, counts);
        for (eng::index h = 0; h < g; ++h)
            INTEGER(counts)[h] = static_cast<int>(first[h + 1] - first[h]);
    }
    UNPROTECT(1);
    return out;
}

SEXP engine_loglik(SEXP shape, SEXP groups, SEXP beta, SEXP what, SEXP threads) {
    const eng::Shape s = shape_of(shape);
    const eng::Threads t = threads_of(threads);
    const eng::Groups data = groups_of(s, groups);
    const eng::index k = eng::param_count(s);
    const double* b = doubles_of(beta, k, "beta");
    const int level = Rf_asInteger(what);
    const char* names[] = {"value", "gradient", "information"};
    SEXP out = PROTECT(named_list(names, 3));
    SEXP value = Rf_allocVector(REALSXP, 1);
    SET_VECTOR_ELT(out, 0, value);
    eng::Derivatives d;
    if (level >= 1) {
        SEXP grad = Rf_allocVector(REALSXP, k);
        SET_VECTOR_ELT(out, 1, grad);
        d.gradient = REAL(grad);
    }
    if (level >= 2) {
        SEXP info = Rf_allocMatrix(REALSXP, static_cast<int>(k), static_cast<int>(k));
        SET_VECTOR_ELT(out, 2, info);
        d.information = REAL(info);
    }
    Evaluation e{&data, b, REAL(value), d, nullptr, t};
    evaluate_kept(e, s);
    UNPROTECT(1);
    return out;
}

SEXP engine_obs_scores(SEXP shape, SEXP y, SEXP x, SEXP w, SEXP beta, SEXP threads) {
    const eng::Shape s = shape_of(shape);
    const eng::Threads t = threads_of(threads);
    if (TYPEOF(w) != REALSXP) Rf_error("'w' must be a double vector");
    const eng::index n = XLENGTH(w), k = eng::param_count(s);
    const int* yv = integers_of(y, n * s.nvar, "y");
    const double* xv = doubles_of(x, n * eng::row_width(s), "x");
    const double* b = doubles_of(beta, k, "beta");
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(n), static_cast<int>(k)));
    eng::observation_scores(s, n, yv, xv, REAL_RO(w), b, REAL(out), workspace(s, t),
                            interrupt_poll(), t);
    UNPROTECT(1);
    return out;
}

SEXP engine_rows(SEXP shape, SEXP nobs, SEXP x, SEXP y, SEXP beta, SEXP what, SEXP vcov,
                 SEXP threads) {
    const eng::Shape s = shape_of(shape);
    const eng::Threads t = threads_of(threads);
    const eng::index n = static_cast<eng::index>(Rf_asReal(nobs));
    if (!(n >= 0)) Rf_error("'nobs' must be a count");
    const int kind = Rf_asInteger(what);
    if (kind < 0 || kind > 6) Rf_error("'what' must be 0 .. 6");
    const auto w = static_cast<eng::RowValue>(kind);
    const double* xv = doubles_of(x, n * eng::row_width(s), "x");
    const bool needs_y = w == eng::RowValue::log_likelihood || w == eng::RowValue::conditional;
    const int* yv = needs_y ? integers_of(y, n * s.nvar, "y") : nullptr;
    const eng::index k = eng::param_count(s);
    const bool se = w == eng::RowValue::marginal_se || w == eng::RowValue::link_se;
    const double* v = se ? doubles_of(vcov, k * k, "vcov") : nullptr;
    if (TYPEOF(beta) != REALSXP || k == 0 || XLENGTH(beta) % k != 0)
        Rf_error("'beta' must hold k doubles per draw");
    const eng::index draws = XLENGTH(beta) / k;
    const eng::index cols = w == eng::RowValue::log_likelihood ? 1
                            : w == eng::RowValue::pattern      ? (eng::index{1} << s.nvar)
                                                               : s.nvar;
    const bool ll = w == eng::RowValue::log_likelihood;
    SEXP out;
    if (ll) {
        out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(draws), static_cast<int>(n)));
    } else {
        SEXP dim = PROTECT(Rf_allocVector(INTSXP, 3));
        INTEGER(dim)[0] = static_cast<int>(n);
        INTEGER(dim)[1] = static_cast<int>(cols);
        INTEGER(dim)[2] = static_cast<int>(draws);
        out = Rf_allocArray(REALSXP, dim);
        UNPROTECT(1);
        PROTECT(out);
    }
    double* work = workspace(s, t);
    for (eng::index d = 0; d < draws; ++d) {
        // One draw at a time: row d of the draws x n matrix, or slice d.
        eng::row_values(s, n, xv, yv, REAL(beta) + d * k, w,
                        REAL(out) + (ll ? d : d * n * cols), ll ? draws : 1, n, work,
                        interrupt_poll(), t, v);
    }
    UNPROTECT(1);
    return out;
}

SEXP engine_draws(SEXP shape, SEXP nobs, SEXP x, SEXP beta, SEXP units, SEXP u, SEXP threads) {
    const eng::Shape s = shape_of(shape);
    const eng::Threads t = threads_of(threads);
    const eng::index n = static_cast<eng::index>(Rf_asReal(nobs));
    if (!(n >= 0)) Rf_error("'nobs' must be a count");
    const double* xv = doubles_of(x, n * eng::row_width(s), "x");
    const double* b = doubles_of(beta, eng::param_count(s), "beta");
    const int* un = integers_of(units, n, "units");
    auto* first = reinterpret_cast<eng::index*>(scratch(n + 1));
    first[0] = 0;
    for (eng::index i = 0; i < n; ++i) {
        if (un[i] < 0) Rf_error("'units' must be counts");
        first[i + 1] = first[i] + un[i];
    }
    const double* uv = doubles_of(u, first[n], "u");
    SEXP out = PROTECT(Rf_allocVector(INTSXP, first[n]));
    eng::row_draws(s, n, xv, b, first, uv, INTEGER(out), workspace(s, t),
                   interrupt_poll(), t);
    UNPROTECT(1);
    return out;
}

SEXP engine_available_threads() { return Rf_ScalarInteger(eng::available_threads()); }

SEXP engine_stop_threads() {
    eng::stop_kept_threads();
    return R_NilValue;
}

SEXP engine_workspace(SEXP shape, SEXP threads) {
    const eng::Shape s = shape_of(shape);
    return Rf_ScalarReal(static_cast<double>(eng::workspace_size(s, threads_of(threads))));
}

}  // extern "C"
