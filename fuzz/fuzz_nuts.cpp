// fuzz_nuts - the no-U-turn sampler of the package's own code
// (src/ext/nuts) on the engine's log posterior, the layer under its .Call
// entry points: a new chain's state, then a run of a few iterations with
// settings and a state that may be damaged (any field overwritten with an
// edge value).  Counts inside the contract: m = 1 .. 4, n = 1 .. 12,
// p = 1 .. 3, max depth 1 .. 6, warm-up 0 .. 40, thinning 1 .. 3, up to 40
// iterations.  Checked: a run that reports ok keeps exactly the draws the
// thinning rule asks for, all finite, with statistics in range; and the
// same run in two pieces gives the same bits.
#include <cmath>
#include <vector>

#include "ext/engine/engine.h"
#include "ext/engine/posterior_target.h"
#include "ext/nuts/run.h"
#include "fuzz_common.h"

using namespace quorvel_fuzz;
namespace eng = quorvel::engine;
namespace nuts = quorvel::nuts;

namespace {

// Drives one chain under the given metric; a broken expectation traps and any other path returns
// 0. The state as built, damage included, stays untouched as the common start: one copy goes
// through n_iter iterations in one call, a second through split and then n_iter - split.
template <class Metric>
int one(FuzzedDataProvider& in, eng::PosteriorTarget& target) {
    using L = nuts::Layout<Metric>;
    const nuts::idx k = target.dim();
    nuts::Settings s;
    s.max_depth = in.ConsumeIntegralInRange<int>(1, 6);
    s.num_warmup = in.ConsumeIntegralInRange<int>(0, 40);
    s.thin = in.ConsumeIntegralInRange<int>(1, 3);
    s.delta = in.ConsumeFloatingPointInRange<double>(0.05, 0.95);
    s.max_delta_h = in.ConsumeBool() ? 1000.0 : in.ConsumeFloatingPointInRange<double>(0.01, 10.0);
    const nuts::idx n_iter = in.ConsumeIntegralInRange<int>(1, 40);
    // Both ends are included, so one of the two pieces may have zero iterations and must then
    // still report ok.
    const nuts::idx split = in.ConsumeIntegralInRange<nuts::idx>(0, n_iter);

    Heap<double> q0(k);
    for (nuts::idx i = 0; i < k; ++i) q0[i] = pick_moderate(in, 1.0);
    Heap<double> state(L::size(k));
    nuts::init_state<Metric>(k, q0.data(), nullptr, in.ConsumeFloatingPointInRange<double>(1e-3, 4.0),
                             in.ConsumeIntegral<std::uint32_t>(), in.ConsumeIntegralInRange<int>(0, 2),
                             state.data());
    // Damage: a few fields overwritten with edge values.
    const int damage = in.ConsumeIntegralInRange<int>(0, 3);
    // The index covers the whole state and may hit the same field twice, so the run below may well
    // refuse the state.
    for (int d = 0; d < damage; ++d) state[in.ConsumeIntegralInRange<nuts::idx>(0, state.size() - 1)] = pick_double(in, 1e3);

    // Counts the multiples of thin in num_warmup + 1 .. t. With num_warmup = 5, thin = 3 and t =
    // 11 this is 11/3 - 5/3 = 3 - 1 = 2, the iterations 6 and 9. A run that ends within warm-up
    // keeps no rows.
    auto kept = [&](nuts::idx t) { return t <= s.num_warmup ? 0 : t / s.thin - s.num_warmup / s.thin; };
    const nuts::idx rows = kept(n_iter);
    Heap<double> work(nuts::run_work_size<Metric, eng::PosteriorTarget>(k, s.max_depth));
    fill_garbage(work);
    Heap<double> draws(rows * k), stats(rows * nuts::stat_count);
    nuts::Interrupt none;
    Heap<double> whole(state.size());
    whole.copy_from(state);
    nuts::Output out{draws.data(), stats.data(), rows, 0};
    const nuts::Status st = nuts::run<Metric>(target, s, whole.data(), n_iter, out, none, work.data());
    // Any status but ok is an accepted outcome, since the state may be damaged; the checks below
    // hold only for a completed run.
    if (st != nuts::Status::ok) return 0;
    if (out.stored != rows) __builtin_trap();
    for (nuts::idx i = 0; i < rows * k; ++i)
        if (!std::isfinite(draws[i])) __builtin_trap();
    // Statistics are stored by column, rows entries each. The leapfrog bound is generous:
    // max_depth = 6 allows up to 2^7 = 128.
    for (nuts::idx r = 0; r < rows; ++r) {
        const double depth = stats[r + nuts::stat_tree_depth * rows];
        const double leap = stats[r + nuts::stat_n_leapfrog * rows];
        const double acc = stats[r + nuts::stat_accept_stat * rows];
        if (depth < 0 || depth > s.max_depth || leap < 1 || leap > std::ldexp(1.0, s.max_depth + 1))
            __builtin_trap();
        // Written as a negated range test so that a NaN traps too.
        if (!(acc >= 0.0 && acc <= 1.0)) __builtin_trap();
    }
    // The same run in two pieces.
    Heap<double> parts(state.size());
    parts.copy_from(state);
    Heap<double> draws2(rows * k), stats2(rows * nuts::stat_count);
    nuts::Output out2{draws2.data(), stats2.data(), rows, 0};
    fill_garbage(work);
    // parts and out2 carry over into the second call, which has to go on from the iteration and
    // the row where this one stopped.
    if (nuts::run<Metric>(target, s, parts.data(), split, out2, none, work.data()) != nuts::Status::ok)
        __builtin_trap();
    // Overwriting the workspace between the pieces exposes a run that relies on what an earlier
    // call left there.
    fill_garbage(work);
    {
        auto st2 = nuts::run<Metric>(target, s, parts.data(), n_iter - split, out2, none, work.data());
#ifdef NUTS_FUZZ_DEBUG
        fprintf(stderr, "status %d split %ld n_iter %ld warmup %ld eps %g\n", (int)st2, (long)split, (long)n_iter, (long)s.num_warmup, parts[L::step_size]);
        for (nuts::idx i = 0; i < parts.size(); ++i) fprintf(stderr, "%g ", parts[i]);
        fprintf(stderr, "\n");
#endif
        if (st2 != nuts::Status::ok) __builtin_trap();
    }
    // Comparing bytes lets equal NaN patterns in a damaged state match, while 0.0 and -0.0 count
    // as different.
    if (whole.bytes() != parts.bytes() || draws.bytes() != draws2.bytes() || stats.bytes() != stats2.bytes())
        __builtin_trap();
    return 0;
}

}  // namespace

// Builds data, prior and target, then hands over to one(). The order of the Consume calls fixes
// what each input means, so moving one changes the case a saved input reproduces.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int form = in.ConsumeIntegralInRange<int>(0, 2);
    const int m = in.ConsumeIntegralInRange<int>(1, 4);
    const int n = in.ConsumeIntegralInRange<int>(1, 12);
    const int p = in.ConsumeIntegralInRange<int>(1, 3);
    // One value in eight turns on edge values for the covariates; the others keep them moderate.
    const bool edges = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    const eng::Shape s{static_cast<eng::Form>(form), m, p};
    const nuts::idx k = eng::param_count(s);
    if (k < 1) return 0;
    Heap<int> y(nuts::idx{n} * m);
    Heap<double> x(nuts::idx{n} * p);
    for (nuts::idx i = 0; i < y.size(); ++i) y[i] = in.ConsumeIntegralInRange<int>(0, 1);
    for (nuts::idx i = 0; i < x.size(); ++i) x[i] = edges ? pick_double(in) : pick_moderate(in);
    const nuts::idx q = eng::stat_count(m);
    Heap<double> gx(nuts::idx{n} * p), gt(nuts::idx{n} * q), gw(n);
    std::vector<eng::index> gwork(static_cast<std::size_t>(eng::group_work_size(s, n)));
    // The output arrays have room for n rows; the returned count g goes to the target with them.
    const nuts::idx g = eng::group_rows(s, n, y.data(), x.data(), nullptr, gx.data(), gt.data(), gw.data(),
                                        gwork.data());
    Heap<double> mean(k), cov(k * k), precision(k * k), pwork(k * k);
    for (nuts::idx i = 0; i < k; ++i) {
        mean[i] = pick_moderate(in, 1.0);
        cov[i + i * k] = in.ConsumeFloatingPointInRange<double>(0.1, 100.0);
    }
    double log_const = 0.0;
    // A covariance the prior routine turns down ends the input without a finding.
    if (!eng::make_normal_prior(k, cov.data(), precision.data(), &log_const, pwork.data())) return 0;
    Heap<double> ework(eng::workspace_size(s));
    // The target is given pointers into the local arrays, so these must outlive every run made on
    // it.
    eng::PosteriorTarget target{{s, g, gx.data(), gt.data(), gw.data()},
                                 {k, mean.data(), precision.data(), log_const},
                                 ework.data(),
                                 {}};
    return in.ConsumeBool() ? one<nuts::DenseMetric>(in, target) : one<nuts::DiagMetric>(in, target);
}
