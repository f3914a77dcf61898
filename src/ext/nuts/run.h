// run.h - a chain of the no-U-turn sampler run over a span of its
// iterations, from and back into one state vector that holds everything
// the chain needs to go on: position, step size, metric, the adaptation's
// counters and sums, and the generator's four words.  A run of T
// iterations split anywhere into pieces gives the bits of one run of T.
//
// Iterations are numbered from 1 over the whole run.  The first num_warmup
// adapt the step size (dual averaging) and the metric (windows); the step
// size after the last of them is the averaged one.  The position after
// iteration i is kept when i > num_warmup and i is a multiple of thin.
#ifndef QUORVEL_EXT_NUTS_RUN_H
#define QUORVEL_EXT_NUTS_RUN_H

#include <cmath>
#include <cstdint>

#include "adapt.h"
#include "metric.h"
#include "nuts.h"
#include "qmath.h"
#include "xoshiro.h"

namespace quorvel::nuts {

struct Settings {
    idx num_warmup = 1000;
    idx thin = 1;
    int max_depth = 10;
    double delta = 0.8;          // target acceptance statistic
    double max_delta_h = 1000.0;  // energy error that counts as a divergence
};

enum class Status : int {
    ok = 0,
    bad_start = 2,     // log density or gradient not finite at the start
    bad_stepsize = 3,  // the step-size heuristic left (0, 1e7]
    bad_state = 4,     // the state vector's counters or step size are not valid
};

// Per kept draw, in this order (columns of the statistics matrix).
enum Stat : int {
    stat_step_size = 0,
    stat_tree_depth,
    stat_n_leapfrog,
    stat_divergent,
    stat_accept_stat,
    stat_energy,
    stat_log_density,
    stat_count
};

// Offsets of the state vector of a chain of dimension n under Metric.
template <class Metric>
struct Layout {
    static constexpr idx iteration = 0;     // iterations done
    static constexpr idx step_size = 1;     // the step size of the next transition
    static constexpr idx dual = 2;          // DualAveraging::size
    static constexpr idx windows = 6;       // Windows::size
    static constexpr idx est_count = 9;     // draws in the current window's estimator
    static constexpr idx divergences = 10;  // divergent transitions after warm-up
    static constexpr idx metric_fails = 11; // window estimates refused (not positive definite)
    static constexpr idx rng = 12;          // 8 words of 32 bits
    static constexpr idx q = 20;
    static idx inverse(idx n) { return q + n; }
    static idx estimator(idx n) { return inverse(n) + Metric::inverse_size(n); }
    static idx size(idx n) { return estimator(n) + Metric::estimator_size(n); }
};

inline void put_rng(const Xoshiro256& rng, double* at) {
    std::uint64_t s[4];
    rng.state(s);
    for (int i = 0; i < 4; ++i) {
        at[2 * i] = static_cast<double>(s[i] >> 32);
        at[2 * i + 1] = static_cast<double>(s[i] & 0xFFFFFFFFull);
    }
}

// False when the eight values are not 32-bit whole numbers.
inline bool get_rng(Xoshiro256& rng, const double* at) {
    std::uint64_t s[4];
    for (int i = 0; i < 4; ++i) {
        const double hi = at[2 * i];
        const double lo = at[2 * i + 1];
        if (!(hi >= 0.0 && hi < 4294967296.0 && lo >= 0.0 && lo < 4294967296.0) ||
            hi != std::floor(hi) || lo != std::floor(lo))
            return false;
        s[i] = (static_cast<std::uint64_t>(hi) << 32) | static_cast<std::uint64_t>(lo);
    }
    if ((s[0] | s[1] | s[2] | s[3]) == 0) return false;
    rng.set_state(s);
    return true;
}

// The state of a new chain at q0[n]: iteration 0, step size eps0, the
// inverse metric inv0 (Metric::inverse_size(n) values; the identity when
// null), the generator seeded from seed and jumped `stream` times.
template <class Metric>
void init_state(idx n, const double* q0, const double* inv0, double eps0, std::uint64_t seed,
                idx stream, double* state) {
    using L = Layout<Metric>;
    for (idx i = 0; i < L::size(n); ++i) state[i] = 0.0;
    state[L::step_size] = eps0;
    Xoshiro256 rng(seed);
    for (idx c = 0; c < stream; ++c) rng.jump();
    put_rng(rng, state + L::rng);
    copy_vec(state + L::q, q0, n);
    if (inv0 != nullptr) {
        copy_vec(state + L::inverse(n), inv0, Metric::inverse_size(n));
    } else {
        Metric m(n, state + L::inverse(n), nullptr);
        m.set_unit();
    }
}

// Whether the counters of a state vector are whole numbers in [0, 2^53)
// and its step size is positive and finite: what run() relies on before it
// turns them into indices.
template <class Metric>
bool state_valid(const double* state) {
    using L = Layout<Metric>;
    auto whole = [](double v) { return v >= 0.0 && v < 9007199254740992.0 && v == std::floor(v); };
    const double eps = state[L::step_size];
    if (!(eps > 0.0) || !std::isfinite(eps)) return false;
    const idx counters[] = {L::iteration, L::dual + 3, L::windows, L::windows + 1, L::windows + 2,
                            L::est_count, L::divergences, L::metric_fails};
    for (idx c : counters)
        if (!whole(state[c])) return false;
    return true;
}

// Doubles of workspace run() needs.
template <class Metric, class Target>
idx run_work_size(idx n, int max_depth) {
    return Metric::work_size(n) + n + Metric::inverse_size(n) +
           Nuts<Target, Metric, Leapfrog, Xoshiro256>::work_size(n, max_depth);
}

// Where run() puts the kept draws: draws (rows x n) and stats
// (rows x stat_count), both column-major with leading dimension rows, from
// row `stored` on; stored is advanced.
struct Output {
    double* draws;
    double* stats;
    idx rows;
    idx stored;
};

// Runs the next n_iter iterations of the chain whose state (Layout) is
// `state`, in place.  On any status but ok, or when the interrupt check
// leaves by a long jump, the state is unspecified: a caller that must keep
// it runs on a copy.
template <class Metric, class Target>
Status run(Target& target, const Settings& s, double* state, idx n_iter, Output& out,
           Interrupt& interrupt, double* work) {
    using L = Layout<Metric>;
    const idx n = target.dim();
    if (n_iter <= 0) return Status::ok;  // nothing to do: the state stays as it is
    if (!state_valid<Metric>(state)) return Status::bad_state;
    Xoshiro256 rng;
    if (!get_rng(rng, state + L::rng)) return Status::bad_state;
    Arena arena(work);
    Metric metric(n, state + L::inverse(n), arena.take(Metric::work_size(n)));
    double* est_scratch = arena.take(n);
    double* backup = arena.take(Metric::inverse_size(n));
    Nuts<Target, Metric, Leapfrog, Xoshiro256> sampler(target, metric, rng, interrupt, s.max_depth,
                                                       s.max_delta_h, state + L::q,
                                                       arena.take(Nuts<Target, Metric, Leapfrog, Xoshiro256>::work_size(n, s.max_depth)));
    DualAveraging dual(state + L::dual, s.delta);
    Windows windows(state + L::windows, s.num_warmup);
    double* est = state + L::estimator(n);
    double& est_count = state[L::est_count];
    double& done = state[L::iteration];

    if (!metric.refresh() || !sampler.init_point()) return Status::bad_start;
    sampler.set_step_size(state[L::step_size]);
    if (done == 0.0 && s.num_warmup > 0) {
        // A new chain that adapts: Stan's first step size, mu = log(10 eps0),
        // fresh counters.  Without warm-up the given step size is used as
        // it is.
        dual.set_mu(log_ieee(10.0 * state[L::step_size]));
        if (!sampler.init_stepsize()) return Status::bad_stepsize;
        dual.restart();
        windows.restart();
        Metric::estimator_restart(n, est_count, est);
    }
    for (idx t = 0; t < n_iter; ++t) {
        sampler.transition();
        const double eps_used = sampler.step_size();
        done += 1.0;
        const idx it = static_cast<idx>(done);
        if (it <= s.num_warmup) {
            sampler.set_step_size(dual.learn(sampler.accept_stat));
            if (windows.in_window()) Metric::estimator_add(n, est_count, est, state + L::q, est_scratch);
            if (windows.window_ends()) {
                windows.next_window();
                // A window estimate that is not positive definite (too few
                // or degenerate draws) is refused: the old metric stays.
                if (est_count > 1.0) {
                    double* inv = state + L::inverse(n);
                    copy_vec(backup, inv, Metric::inverse_size(n));
                    metric.learn(est_count, est);
                    if (!metric.refresh()) {
                        state[L::metric_fails] += 1.0;
                        copy_vec(inv, backup, Metric::inverse_size(n));
                        metric.refresh();
                    }
                }
                Metric::estimator_restart(n, est_count, est);
                if (!sampler.init_stepsize()) return Status::bad_stepsize;
                dual.set_mu(log_ieee(10.0 * sampler.step_size()));
                dual.restart();
            }
            windows.step();
            if (it == s.num_warmup) sampler.set_step_size(dual.final_step_size());
        } else if (sampler.divergent) {
            state[L::divergences] += 1.0;
        }
        if (it > s.num_warmup && it % s.thin == 0 && out.stored < out.rows) {
            const idx r = out.stored++;
            for (idx j = 0; j < n; ++j) out.draws[r + j * out.rows] = state[L::q + j];
            double* st = out.stats;
            const idx R = out.rows;
            st[r + stat_step_size * R] = eps_used;
            st[r + stat_tree_depth * R] = static_cast<double>(sampler.depth);
            st[r + stat_n_leapfrog * R] = static_cast<double>(sampler.n_leapfrog);
            st[r + stat_divergent * R] = sampler.divergent ? 1.0 : 0.0;
            st[r + stat_accept_stat * R] = sampler.accept_stat;
            st[r + stat_energy * R] = sampler.energy;
            st[r + stat_log_density * R] = sampler.log_density();
        }
    }
    state[L::step_size] = sampler.step_size();
    put_rng(rng, state + L::rng);
    return Status::ok;
}

}  // namespace quorvel::nuts

#endif
