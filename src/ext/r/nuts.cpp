// nuts.cpp - the .Call entry points of the no-U-turn sampler (entry.h), on
// the engine's log posterior (ext/engine/posterior_target.h).
//
// Arguments, scratch and the interrupt contract as args.h states them: the
// sampler polls R's check at most every 0.05 s of sampling, the engine
// about every 0.1 s inside one long evaluation.  The state vector given is
// never written: the run works on a copy, so a run left by a long jump
// leaves the caller's chain as it was.
#include <cstdint>
#include <type_traits>

#include "ext/engine/engine.h"
#include "ext/engine/posterior_target.h"
#include "ext/nuts/run.h"
#include "ext/r/args.h"
#include "ext/r/entry.h"

namespace eng = quorvel::engine;
namespace nuts = quorvel::nuts;
using namespace quorvel::ext;  // the argument readers, scratch and hook of args.h

namespace {

// What a long jump may cross.
static_assert(std::is_trivially_destructible<nuts::Nuts<eng::PosteriorTarget, nuts::DenseMetric,
                                                        nuts::Leapfrog, nuts::Xoshiro256>>::value,
              "sampler frames must hold nothing with a destructor");
// run_with is instantiated for both metrics, so the condition has to hold for each sampler type.
static_assert(std::is_trivially_destructible<nuts::Nuts<eng::PosteriorTarget, nuts::DiagMetric,
                                                        nuts::Leapfrog, nuts::Xoshiro256>>::value,
              "sampler frames must hold nothing with a destructor");
// These two are locals of run_with and of the entry points, frames that a jump out of the sampler
// crosses as well.
static_assert(std::is_trivially_destructible<nuts::Interrupt>::value, "");
static_assert(std::is_trivially_destructible<eng::PosteriorTarget>::value, "");

// The prior list(mean, cov) as precision and normalising constant.
eng::NormalPrior prior_of(nuts::idx k, SEXP prior) {
    if (TYPEOF(prior) != VECSXP || XLENGTH(prior) != 2) Rf_error("'prior' must be a list of 2");
    const double* mean = doubles_of(VECTOR_ELT(prior, 0), k, "prior$mean");
    const double* cov = doubles_of(VECTOR_ELT(prior, 1), k * k, "prior$cov");
    // The returned prior points at this array and at R's own mean vector, so neither may be a
    // local. R_alloc'ed memory lasts until the .Call returns; the second k x k block is only
    // working space for make_normal_prior.
    double* precision = scratch(k * k);
    double log_const = 0.0;
    if (!eng::make_normal_prior(k, cov, precision, &log_const, scratch(k * k)))
        Rf_error("the prior covariance is not positive definite");
    return {k, mean, precision, log_const};
}

// groups: the list of engine_groups, or of missing_groups for partly
// observed outcomes (the partial groups then live in R's scratch).
eng::PosteriorTarget target_of(SEXP shape, SEXP groups, SEXP prior, const eng::Threads& t) {
    const eng::Shape s = shape_of(shape);
    const eng::NormalPrior p = prior_of(eng::param_count(s), prior);
    // Seven elements mark the list of missing_groups; a list of another length goes to groups_of.
    // Changing the number of elements in either list has to take this test into account.
    if (TYPEOF(groups) == VECSXP && XLENGTH(groups) == 7) {
        // The target keeps the pointer pg and is used after this function has returned, so the
        // struct cannot sit in this frame.
        auto* pg = reinterpret_cast<eng::PartialGroups*>(R_alloc(1, sizeof(eng::PartialGroups)));
        *pg = partial_groups_of(s, groups);
        // The ordinary groups carry the shape and no data; the partial ones reach the target
        // through pg. The workspace is sized for the partial likelihood, not by workspace_size as
        // below.
        return {{s, 0, nullptr, nullptr, nullptr}, p,
                scratch(eng::partial_workspace_size(*pg, t)), interrupt_poll(), t,
                pg};
    }
    const eng::Groups g = groups_of(s, groups);
    return {g, p, scratch(eng::workspace_size(s, t)), interrupt_poll(), t};
}

// Runs the sampler for one metric and returns the draws, the statistics, the advanced state and a
// status code. All results are allocated and tied to the protected list before sampling starts, so
// the engine and sampler write into memory that R already keeps alive.
template <class Metric>
SEXP run_with(eng::PosteriorTarget& target, const nuts::Settings& s, SEXP state, nuts::idx n_iter,
              nuts::idx rows) {
    const nuts::idx k = target.dim();
    // The length asked for is that of this metric's layout at dimension k, so the state must have
    // been made for the same metric and the same number of parameters.
    const double* given = doubles_of(state, nuts::Layout<Metric>::size(k), "state");
    const char* names[] = {"draws", "stats", "state", "status"};
    SEXP out = PROTECT(named_list(names, 4));
    SEXP draws = Rf_allocMatrix(REALSXP, static_cast<int>(rows), static_cast<int>(k));
    SET_VECTOR_ELT(out, 0, draws);
    SEXP stats = Rf_allocMatrix(REALSXP, static_cast<int>(rows), nuts::stat_count);
    SET_VECTOR_ELT(out, 1, stats);
    SEXP st = Rf_allocVector(REALSXP, XLENGTH(state));
    SET_VECTOR_ELT(out, 2, st);
    SEXP status = Rf_allocVector(INTSXP, 1);
    SET_VECTOR_ELT(out, 3, status);
    // The run advances this copy, which is returned as the state element, so a later call can
    // continue from it.
    nuts::copy_vec(REAL(st), given, XLENGTH(state));
    // R leaves new numeric matrices uninitialised. With NA in place first, rows that a run stopped
    // early never reached show as missing rather than as stray memory.
    for (nuts::idx i = 0; i < rows * k; ++i) REAL(draws)[i] = NA_REAL;
    for (nuts::idx i = 0; i < rows * nuts::stat_count; ++i) REAL(stats)[i] = NA_REAL;
    double* work = scratch(nuts::run_work_size<Metric, eng::PosteriorTarget>(k, s.max_depth));
    nuts::Interrupt interrupt(check_interrupt, nullptr, 0.05);
    // stored starts at 0 and is read back after the run as the number of draws kept.
    nuts::Output o{REAL(draws), REAL(stats), rows, 0};
    const nuts::Status result = nuts::run<Metric>(target, s, REAL(st), n_iter, o, interrupt, work);
    INTEGER(status)[0] = static_cast<int>(result);
    // A status other than ok is handed to R together with whatever was stored. Only a run that
    // reports ok must have filled every row: 90 draws kept for rows = 100 is then an error, as the
    // caller's row count disagrees with the sampler's.
    if (result == nuts::Status::ok && o.stored != rows)
        Rf_error("the run kept %lld draws, not %lld", static_cast<long long>(o.stored),
                 static_cast<long long>(rows));
    UNPROTECT(1);
    return out;
}

// Gives R the position of each part of the state vector by name. The positions are offsets from
// zero, so R code must add 1 to index with them; the last entry is the total length, not a
// position.
template <class Metric>
SEXP layout_of(nuts::idx k) {
    using L = nuts::Layout<Metric>;
    // Names and values are paired by index alone, so both arrays must keep the same order and
    // length.
    const char* names[] = {"iteration",   "step_size",    "dual", "windows",
                           "est_count",   "divergences",  "metric_fails", "rng",
                           "q",           "inverse",      "estimator",    "size"};
    // The first nine offsets are the same for every k; the last three depend on it, and need the
    // cast because a braced list refuses to narrow a value that is not constant.
    const double at[] = {L::iteration,      L::step_size,       L::dual,
                         L::windows,        L::est_count,       L::divergences,
                         L::metric_fails,   L::rng,             L::q,
                         static_cast<double>(L::inverse(k)),
                         static_cast<double>(L::estimator(k)),
                         static_cast<double>(L::size(k))};
    const int n = static_cast<int>(sizeof at / sizeof at[0]);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
    for (int i = 0; i < n; ++i) {
        REAL(out)[i] = at[i];
        SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
    }
    Rf_setAttrib(out, R_NamesSymbol, nm);
    UNPROTECT(2);
    return out;
}

// What run() checks of a state before it runs: its counters, step size
// and generator words; and its length for dimension n.
template <class Metric>
bool valid(SEXP state, nuts::idx n) {
    using L = nuts::Layout<Metric>;
    nuts::Xoshiro256 rng;
    // The length is tested first, and && stops there if it is wrong, so the later checks read only
    // within the vector. The generator is filled merely to learn whether its words are acceptable,
    // then dropped.
    return XLENGTH(state) == L::size(n) && nuts::state_valid<Metric>(REAL(state)) &&
           nuts::get_rng(rng, REAL(state) + L::rng);
}

}  // namespace

extern "C" {

// Builds the starting state of a chain. The dimension is the length of q0, and dense must match
// the metric flag later given to nuts_run, since it decides the layout.
SEXP nuts_state_new(SEXP q0, SEXP inv0, SEXP eps0, SEXP seed, SEXP stream, SEXP dense) {
    if (TYPEOF(q0) != REALSXP) Rf_error("'q0' must be a double vector");
    const nuts::idx k = XLENGTH(q0);
    const bool is_dense = Rf_asLogical(dense) == TRUE;
    const double eps = doubles_of(eps0, 1, "eps0")[0];
    // The seed arrives as a double, so it is capped at 2^53 - 1, within the range where doubles
    // hold every integer exactly.
    const auto sd = static_cast<std::uint64_t>(count_of(seed, "seed", 9007199254740991.0));
    const nuts::idx jumps = count_of(stream, "stream", 1e6);
    const nuts::idx len = is_dense ? nuts::Layout<nuts::DenseMetric>::size(k)
                                   : nuts::Layout<nuts::DiagMetric>::size(k);
    const double* inv = nullptr;
    // A dense metric takes a full matrix and a diagonal one a vector: for k = 3, 9 or 3 doubles.
    // With NULL, init_state is given a null pointer.
    if (inv0 != R_NilValue) inv = doubles_of(inv0, is_dense ? k * k : k, "inv0");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, len));
    if (is_dense)
        nuts::init_state<nuts::DenseMetric>(k, REAL(q0), inv, eps, sd, jumps, REAL(out));
    else
        nuts::init_state<nuts::DiagMetric>(k, REAL(q0), inv, eps, sd, jumps, REAL(out));
    UNPROTECT(1);
    return out;
}

SEXP nuts_state_layout(SEXP k, SEXP dense) {
    const nuts::idx n = count_of(k, "k", 1e6);
    return Rf_asLogical(dense) == TRUE ? layout_of<nuts::DenseMetric>(n)
                                       : layout_of<nuts::DiagMetric>(n);
}

SEXP nuts_state_valid(SEXP state, SEXP k, SEXP dense) {
    const nuts::idx n = count_of(k, "k", 1e6);
    // A vector of another type is simply not a state, so the answer is FALSE and not an error; the
    // test must also come before valid, which reads the vector with REAL.
    if (TYPEOF(state) != REALSXP) return Rf_ScalarLogical(FALSE);
    return Rf_ScalarLogical(Rf_asLogical(dense) == TRUE ? valid<nuts::DenseMetric>(state, n)
                                                        : valid<nuts::DiagMetric>(state, n));
}

SEXP nuts_run(SEXP shape, SEXP groups, SEXP prior, SEXP state, SEXP settings, SEXP n_iter,
              SEXP rows, SEXP threads) {
    eng::PosteriorTarget target = target_of(shape, groups, prior, threads_of(threads));
    // In order: warm-up, thinning, maximum depth, delta, max_delta_h, and a flag that is nonzero
    // for the dense metric.
    const double* sv = doubles_of(settings, 6, "settings");
    // What becomes a count, a divisor or a workspace size; the rest of the
    // settings' ranges is R's to check.
    if (!(sv[0] >= 0 && sv[0] < 9007199254740992.0) || !(sv[1] >= 1 && sv[1] < 9007199254740992.0) ||
        !(sv[2] >= 1 && sv[2] <= 30))
        Rf_error("'settings' has a warm-up, thinning or depth that is no count");
    // The casts below rely on the range test above. It is written as negated ranges so that NaN,
    // which fails every comparison, is refused as well. Fractions are cut off: a thinning of 2.7
    // becomes 2.
    nuts::Settings s;
    s.num_warmup = static_cast<nuts::idx>(sv[0]);
    s.thin = static_cast<nuts::idx>(sv[1]);
    s.max_depth = static_cast<int>(sv[2]);
    s.delta = sv[3];
    s.max_delta_h = sv[4];
    const nuts::idx n = count_of(n_iter, "n_iter", 9007199254740991.0);
    // rows becomes a matrix dimension, which R takes as an int, hence the lower limit than for
    // n_iter.
    const nuts::idx r = count_of(rows, "rows", 2147483647.0);
    if (r > n) Rf_error("'rows' exceeds 'n_iter'");
    if (sv[5] != 0.0) return run_with<nuts::DenseMetric>(target, s, state, n, r);
    return run_with<nuts::DiagMetric>(target, s, state, n, r);
}

// Evaluates the target that nuts_run samples from at a single point q, with default threads, so
// its value and gradient can be examined without running a chain.
SEXP nuts_log_density(SEXP shape, SEXP groups, SEXP prior, SEXP q) {
    eng::PosteriorTarget target = target_of(shape, groups, prior, eng::Threads{});
    const nuts::idx k = target.dim();
    const double* qv = doubles_of(q, k, "q");
    const char* names[] = {"value", "gradient"};
    SEXP out = PROTECT(named_list(names, 2));
    SEXP value = Rf_allocVector(REALSXP, 1);
    SET_VECTOR_ELT(out, 0, value);
    SEXP grad = Rf_allocVector(REALSXP, k);
    SET_VECTOR_ELT(out, 1, grad);
    // One call gives both results: the value is returned and the gradient is written into grad.
    REAL(value)[0] = target.log_density(qv, REAL(grad));
    UNPROTECT(1);
    return out;
}

}  // extern "C"
