// nuts.h - the no-U-turn sampler (Hoffman and Gelman 2014) with
// multinomial sampling of the trajectory and the generalised U-turn
// criterion (Betancourt 2017, "A conceptual introduction to Hamiltonian
// Monte Carlo", appendix A), checked across the merged subtrees and across
// each subtree extended by its neighbour's nearest point.
//
// One class template over the target, the metric, the integrator and the
// generator.  A Target has
//     idx dim() const;
//     double log_density(const double* q, double* grad);  // grad = d/dq log p
// and may return -Inf or NaN (outside the support, or a failed
// evaluation): the point then has infinite energy, which ends the
// trajectory as a divergence and never gets selected.
//
// transition() draws a momentum, doubles the trajectory in a random
// direction with a recursive build_tree() that returns each subtree's log
// sum of weights and its U-turn verdict, and selects the next state among
// the trajectory's points: within a subtree uniformly by weight, between
// the old trajectory and the new subtree biased towards the new one.  The
// per-draw statistics are plain members.
//
// Memory: every array is a view into a workspace handed over by the caller
// (work_size() doubles), so neither the sampler nor its frames own
// anything; a run allocates nothing.
#ifndef QUORVEL_EXT_NUTS_NUTS_H
#define QUORVEL_EXT_NUTS_NUTS_H

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "metric.h"
#include "qmath.h"

namespace quorvel::nuts {

// A point in phase space: position, momentum, the gradient of the potential
// V = -log p at the position, and V itself.
struct Point {
    double* q;
    double* p;
    double* g;
    double v;
};

inline void copy_vec(double* dst, const double* src, idx n) {
    if (n > 0 && dst != src) std::memcpy(dst, src, static_cast<std::size_t>(n) * sizeof(double));
}

inline void copy_point(Point& dst, const Point& src, idx n) {
    copy_vec(dst.q, src.q, n);
    copy_vec(dst.p, src.p, n);
    copy_vec(dst.g, src.g, n);
    dst.v = src.v;
}

// Hands out consecutive slices of a caller's array of doubles.
class Arena {
  public:
    explicit Arena(double* base) : next_(base) {}
    double* take(idx n) {
        double* r = next_;
        next_ += n;
        return r;
    }

  private:
    double* next_;
};

// Polls the host for a user interrupt, at most once per period of wall
// time: cheap enough to ask after every leapfrog step.  The one interrupt
// contract of the package's native code: check(ctx) either returns, and
// the run goes on, or leaves by a long jump (R's interrupt check does, on a
// user interrupt or a time limit), so no frame between the caller of run()
// and the check holds an object with a destructor.
class Interrupt {
  public:
    using Check = void (*)(void*);
    explicit Interrupt(Check check = nullptr, void* ctx = nullptr, double period_seconds = 0.05)
        : check_(check), ctx_(ctx),
          period_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(period_seconds))),
          last_(std::chrono::steady_clock::now()) {}
    void poll() {
        if (check_ == nullptr) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ >= period_) {
            last_ = now;
            check_(ctx_);
        }
    }

  private:
    Check check_;
    void* ctx_;
    std::chrono::steady_clock::duration period_;
    std::chrono::steady_clock::time_point last_;
};

// The potential of the target at z.q and its gradient into z.v, z.g; a
// non-finite value or gradient gives V = +Inf.
template <class Target>
void evaluate(Target& target, Point& z, idx n) {
    const double lp = target.log_density(z.q, z.g);
    bool ok = std::isfinite(lp);
    for (idx i = 0; i < n; ++i) {
        z.g[i] = -z.g[i];
        ok = ok && std::isfinite(z.g[i]);
    }
    z.v = ok ? -lp : std::numeric_limits<double>::infinity();
}

// The explicit leapfrog (Stormer-Verlet) step: half a kick, a drift, half a
// kick.  scratch[n].
struct Leapfrog {
    template <class Target, class Metric>
    static void evolve(Point& z, Target& target, const Metric& metric, double eps,
                       double* scratch, idx n) {
        const double half = 0.5 * eps;
        for (idx i = 0; i < n; ++i) z.p[i] -= half * z.g[i];
        metric.dtau_dp(z.p, scratch);
        for (idx i = 0; i < n; ++i) z.q[i] += eps * scratch[i];
        evaluate(target, z, n);
        if (std::isfinite(z.v))
            for (idx i = 0; i < n; ++i) z.p[i] -= half * z.g[i];
    }
};

template <class Target, class Metric, class Integrator, class Rng>
class Nuts {
  public:
    // Doubles of workspace for dimension n and maximum depth max_depth.
    static idx work_size(idx n, int max_depth) {
        return n * (kTopVectors + kLevelVectors * static_cast<idx>(max_depth + 1));
    }

    // q[n]: the chain's position, read at init_point() and written by every
    // transition; it stays the caller's.
    Nuts(Target& target, Metric& metric, Rng& rng, Interrupt& interrupt, int max_depth,
         double max_delta_h, double* q, double* work)
        : target_(target), metric_(metric), rng_(rng), interrupt_(interrupt),
          n_(target.dim()), max_depth_(max_depth), max_delta_h_(max_delta_h) {
        Arena a(work);
        cur_ = {q, a.take(n_), a.take(n_), 0.0};
        Point* pts[] = {&z_, &z_fwd_, &z_bck_, &z_sample_, &z_propose_};
        for (Point* pt : pts) *pt = {a.take(n_), a.take(n_), a.take(n_), 0.0};
        double** vecs[] = {&p_fwd_fwd_, &p_sharp_fwd_fwd_, &p_fwd_bck_, &p_sharp_fwd_bck_,
                           &p_bck_fwd_, &p_sharp_bck_fwd_, &p_bck_bck_, &p_sharp_bck_bck_,
                           &rho_,       &rho_fwd_,        &rho_bck_,   &rho_ext_,
                           &scratch_};
        for (double** v : vecs) *v = a.take(n_);
        levels_ = a.take(n_ * kLevelVectors * static_cast<idx>(max_depth_ + 1));
    }

    // Potential and gradient at the current position; false when the log
    // density or its gradient is not finite there.
    bool init_point() {
        evaluate(target_, cur_, n_);
        return std::isfinite(cur_.v);
    }

    double step_size() const { return eps_; }
    void set_step_size(double eps) { eps_ = eps; }
    double log_density() const { return -cur_.v; }

    // Stan's heuristic for a first step size: double or halve eps until one
    // leapfrog step from the current point, with a fresh momentum each try,
    // crosses an acceptance probability of 0.8.  False when eps leaves
    // (0, 1e7] or is not finite.
    bool init_stepsize() {
        if (!(eps_ > 0.0) || eps_ > 1e7) return false;
        const double log_08 = log_ieee(0.8);
        double delta_h = one_step_delta();
        const int direction = delta_h > log_08 ? 1 : -1;
        for (;;) {
            delta_h = one_step_delta();
            if (direction == 1 && !(delta_h > log_08)) break;
            if (direction == -1 && !(delta_h < log_08)) break;
            eps_ = direction == 1 ? 2.0 * eps_ : 0.5 * eps_;
            if (eps_ > 1e7 || eps_ == 0.0) return false;
            interrupt_.poll();
        }
        return true;
    }

    // One draw.  After it: depth, n_leapfrog, divergent, accept_stat,
    // energy, and the position in q.
    void transition() {
        copy_point(z_, cur_, n_);
        metric_.sample_p(z_.p, rng_);
        metric_.dtau_dp(z_.p, p_sharp_fwd_fwd_);
        copy_point(z_fwd_, z_, n_);
        copy_point(z_bck_, z_, n_);
        copy_point(z_sample_, z_, n_);
        copy_point(z_propose_, z_, n_);
        for (double* v : {p_fwd_fwd_, p_fwd_bck_, p_bck_fwd_, p_bck_bck_, rho_}) copy_vec(v, z_.p, n_);
        for (double* v : {p_sharp_fwd_bck_, p_sharp_bck_fwd_, p_sharp_bck_bck_})
            copy_vec(v, p_sharp_fwd_fwd_, n_);

        const double h0 = hamiltonian(z_);
        double log_sum_weight = 0.0;
        idx n_leapfrog = 0;
        double sum_metro_prob = 0.0;
        depth = 0;
        divergent = false;

        while (depth < max_depth_) {
            zero(rho_fwd_);
            zero(rho_bck_);
            bool valid;
            double lsw_subtree = -std::numeric_limits<double>::infinity();
            if (rng_.uniform() > 0.5) {
                // Forward: the old trajectory becomes the backward part.
                copy_point(z_, z_fwd_, n_);
                copy_vec(rho_bck_, rho_, n_);
                copy_vec(p_bck_fwd_, p_fwd_fwd_, n_);
                copy_vec(p_sharp_bck_fwd_, p_sharp_fwd_fwd_, n_);
                valid = build_tree(depth, z_propose_, p_sharp_fwd_bck_, p_sharp_fwd_fwd_, rho_fwd_,
                                   p_fwd_bck_, p_fwd_fwd_, h0, 1.0, n_leapfrog, lsw_subtree,
                                   sum_metro_prob);
                copy_point(z_fwd_, z_, n_);
            } else {
                copy_point(z_, z_bck_, n_);
                copy_vec(rho_fwd_, rho_, n_);
                copy_vec(p_fwd_bck_, p_bck_bck_, n_);
                copy_vec(p_sharp_fwd_bck_, p_sharp_bck_bck_, n_);
                valid = build_tree(depth, z_propose_, p_sharp_bck_fwd_, p_sharp_bck_bck_, rho_bck_,
                                   p_bck_fwd_, p_bck_bck_, h0, -1.0, n_leapfrog, lsw_subtree,
                                   sum_metro_prob);
                copy_point(z_bck_, z_, n_);
            }
            if (!valid) break;
            ++depth;
            // Biased progressive sampling: the new subtree replaces the
            // selection with probability min(1, its weight / the old one's).
            if (lsw_subtree > log_sum_weight) {
                copy_point(z_sample_, z_propose_, n_);
            } else if (rng_.uniform() < exp_ieee(lsw_subtree - log_sum_weight)) {
                copy_point(z_sample_, z_propose_, n_);
            }
            log_sum_weight = log_sum_exp(log_sum_weight, lsw_subtree);

            for (idx i = 0; i < n_; ++i) rho_[i] = rho_bck_[i] + rho_fwd_[i];
            bool persist = criterion(p_sharp_bck_bck_, p_sharp_fwd_fwd_, rho_);
            for (idx i = 0; i < n_; ++i) rho_ext_[i] = rho_bck_[i] + p_fwd_bck_[i];
            persist = criterion(p_sharp_bck_bck_, p_sharp_fwd_bck_, rho_ext_) && persist;
            for (idx i = 0; i < n_; ++i) rho_ext_[i] = rho_fwd_[i] + p_bck_fwd_[i];
            persist = criterion(p_sharp_bck_fwd_, p_sharp_fwd_fwd_, rho_ext_) && persist;
            if (!persist) break;
        }
        this->n_leapfrog = n_leapfrog;
        accept_stat = n_leapfrog > 0 ? sum_metro_prob / static_cast<double>(n_leapfrog) : 0.0;
        energy = hamiltonian(z_sample_);
        copy_point(cur_, z_sample_, n_);
    }

    // Statistics of the last transition.
    idx depth = 0;
    idx n_leapfrog = 0;
    bool divergent = false;
    double accept_stat = 0.0;
    double energy = 0.0;

  private:
    static constexpr idx kTopVectors = 2 + 5 * 3 + 13;
    static constexpr idx kLevelVectors = 10;

    double hamiltonian(const Point& z) const {
        const double h = z.v + metric_.kinetic(z.p);
        return std::isnan(h) ? std::numeric_limits<double>::infinity() : h;
    }

    void zero(double* v) const {
        for (idx i = 0; i < n_; ++i) v[i] = 0.0;
    }

    static double dot(const double* a, const double* b, idx n) {
        double s = 0.0;
        for (idx i = 0; i < n; ++i) s += a[i] * b[i];
        return s;
    }

    // The generalised no-U-turn criterion of a trajectory with end momenta
    // (in velocity form) p_sharp_minus, p_sharp_plus and momentum sum rho.
    bool criterion(const double* p_sharp_minus, const double* p_sharp_plus, const double* rho) const {
        return dot(p_sharp_plus, rho, n_) > 0.0 && dot(p_sharp_minus, rho, n_) > 0.0;
    }

    // H0 - H after one leapfrog step from the current point with a fresh
    // momentum (used by init_stepsize; leaves the current point as it was).
    double one_step_delta() {
        copy_point(z_, cur_, n_);
        metric_.sample_p(z_.p, rng_);
        const double h0 = hamiltonian(z_);
        Integrator::evolve(z_, target_, metric_, eps_, scratch_, n_);
        return h0 - hamiltonian(z_);
    }

    // A subtree of 2^depth leapfrog steps from z_ in direction sign.  Adds
    // its momenta to rho, its weights to log_sum_weight; writes its first
    // and last momenta (and their velocity forms) and its selected point.
    // False when the subtree diverged or U-turned.
    bool build_tree(idx depth, Point& z_propose, double* p_sharp_beg, double* p_sharp_end,
                    double* rho, double* p_beg, double* p_end, double h0, double sign,
                    idx& n_leapfrog, double& log_sum_weight, double& sum_metro_prob) {
        if (depth == 0) {
            Integrator::evolve(z_, target_, metric_, sign * eps_, scratch_, n_);
            ++n_leapfrog;
            const double h = hamiltonian(z_);
            if (h - h0 > max_delta_h_) divergent = true;
            log_sum_weight = log_sum_exp(log_sum_weight, h0 - h);
            sum_metro_prob += h0 - h > 0.0 ? 1.0 : exp_ieee(h0 - h);
            copy_point(z_propose, z_, n_);
            metric_.dtau_dp(z_.p, p_sharp_beg);
            copy_vec(p_sharp_end, p_sharp_beg, n_);
            for (idx i = 0; i < n_; ++i) rho[i] += z_.p[i];
            copy_vec(p_beg, z_.p, n_);
            copy_vec(p_end, p_beg, n_);
            interrupt_.poll();
            return !divergent;
        }
        // The level's own vectors.
        double* lv = levels_ + depth * kLevelVectors * n_;
        double* p_init_end = lv;
        double* p_sharp_init_end = lv + n_;
        double* rho_init = lv + 2 * n_;
        double* p_final_beg = lv + 3 * n_;
        double* p_sharp_final_beg = lv + 4 * n_;
        double* rho_final = lv + 5 * n_;
        double* rho_ext = lv + 6 * n_;
        Point z_propose_final = {lv + 7 * n_, lv + 8 * n_, lv + 9 * n_, 0.0};

        double lsw_init = -std::numeric_limits<double>::infinity();
        zero(rho_init);
        if (!build_tree(depth - 1, z_propose, p_sharp_beg, p_sharp_init_end, rho_init, p_beg,
                        p_init_end, h0, sign, n_leapfrog, lsw_init, sum_metro_prob))
            return false;

        copy_point(z_propose_final, z_, n_);
        double lsw_final = -std::numeric_limits<double>::infinity();
        zero(rho_final);
        if (!build_tree(depth - 1, z_propose_final, p_sharp_final_beg, p_sharp_end, rho_final,
                        p_final_beg, p_end, h0, sign, n_leapfrog, lsw_final, sum_metro_prob))
            return false;

        // Multinomial choice between the two halves, by their weights.
        const double lsw_subtree = log_sum_exp(lsw_init, lsw_final);
        log_sum_weight = log_sum_exp(log_sum_weight, lsw_subtree);
        if (lsw_final > lsw_subtree) {
            copy_point(z_propose, z_propose_final, n_);
        } else if (rng_.uniform() < exp_ieee(lsw_final - lsw_subtree)) {
            copy_point(z_propose, z_propose_final, n_);
        }

        for (idx i = 0; i < n_; ++i) {
            rho_ext[i] = rho_init[i] + rho_final[i];
            rho[i] += rho_ext[i];
        }
        bool persist = criterion(p_sharp_beg, p_sharp_end, rho_ext);
        for (idx i = 0; i < n_; ++i) rho_ext[i] = rho_init[i] + p_final_beg[i];
        persist = criterion(p_sharp_beg, p_sharp_final_beg, rho_ext) && persist;
        for (idx i = 0; i < n_; ++i) rho_ext[i] = rho_final[i] + p_init_end[i];
        persist = criterion(p_sharp_init_end, p_sharp_end, rho_ext) && persist;
        return persist;
    }

    Target& target_;
    Metric& metric_;
    Rng& rng_;
    Interrupt& interrupt_;
    idx n_;
    idx max_depth_;
    double max_delta_h_;
    double eps_ = 1.0;
    Point cur_, z_, z_fwd_, z_bck_, z_sample_, z_propose_;
    double *p_fwd_fwd_, *p_sharp_fwd_fwd_, *p_fwd_bck_, *p_sharp_fwd_bck_;
    double *p_bck_fwd_, *p_sharp_bck_fwd_, *p_bck_bck_, *p_sharp_bck_bck_;
    double *rho_, *rho_fwd_, *rho_bck_, *rho_ext_, *scratch_;
    double* levels_;
};

}  // namespace quorvel::nuts

#endif
