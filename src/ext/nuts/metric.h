// metric.h - the Euclidean metrics of the sampler's Hamiltonian and the
// running estimators that adapt them.
//
// The kinetic energy is K(p) = p' Minv p / 2 with Minv the inverse metric,
// which warm-up sets to an estimate of the posterior covariance; momenta
// are drawn from N(0, M).  DiagMetric keeps the diagonal of Minv, DenseMetric
// the whole matrix and its Cholesky factor L (Minv = L L').
//
// Nothing here owns memory: every array is a view into storage the caller
// hands over (the run's state vector for what must persist, a workspace for
// what is derived), so a sampler frame holds no object with a destructor.
// The estimators are Welford's running mean and sum of squared deviations
// (Welford 1962), numerically stable in one pass.
#ifndef QUORVEL_EXT_NUTS_METRIC_H
#define QUORVEL_EXT_NUTS_METRIC_H

#include <cmath>
#include <cstdint>

namespace quorvel::nuts {

using idx = std::int64_t;

// The diagonal metric: inv[n] the diagonal of Minv.
class DiagMetric {
  public:
    static constexpr bool dense = false;
    static idx inverse_size(idx n) { return n; }
    static idx work_size(idx n) { return n; }
    static idx estimator_size(idx n) { return 2 * n; }

    DiagMetric(idx n, double* inv, double* work) : n_(n), inv_(inv), sd_(work) {}
    idx dim() const { return n_; }

    // Sets Minv to the identity.
    void set_unit() {
        for (idx i = 0; i < n_; ++i) inv_[i] = 1.0;
    }
    // Derives what sampling the momentum needs from Minv; false when Minv
    // is not positive.
    bool refresh() {
        for (idx i = 0; i < n_; ++i) {
            if (!(inv_[i] > 0.0) || !std::isfinite(inv_[i])) return false;
            sd_[i] = 1.0 / std::sqrt(inv_[i]);
        }
        return true;
    }
    template <class Rng>
    void sample_p(double* p, Rng& rng) const {
        for (idx i = 0; i < n_; ++i) p[i] = rng.normal() * sd_[i];
    }
    // out = Minv p
    void dtau_dp(const double* p, double* out) const {
        for (idx i = 0; i < n_; ++i) out[i] = inv_[i] * p[i];
    }
    double kinetic(const double* p) const {
        double s = 0.0;
        for (idx i = 0; i < n_; ++i) s += p[i] * inv_[i] * p[i];
        return 0.5 * s;
    }

    // Running variance of the draws of one adaptation window.
    // est[0 .. n) mean, est[n .. 2n) sum of squared deviations; count apart.
    static void estimator_add(idx n, double& count, double* est, const double* q,
                              double* /*scratch*/) {
        count += 1.0;
        double* mean = est;
        double* m2 = est + n;
        for (idx i = 0; i < n; ++i) {
            const double delta = q[i] - mean[i];
            mean[i] += delta / count;
            m2[i] += (q[i] - mean[i]) * delta;
        }
    }
    static void estimator_restart(idx n, double& count, double* est) {
        count = 0.0;
        for (idx i = 0; i < 2 * n; ++i) est[i] = 0.0;
    }
    // Minv <- the window's variance shrunk towards the metric in use (the
    // run starts from the posterior variance at the mode, not from a unit
    // metric): (c / (c + 5)) var + (5 / (c + 5)) Minv.
    void learn(double count, const double* est) {
        const double* m2 = est + n_;
        const double w = count / (count + 5.0);
        for (idx i = 0; i < n_; ++i) inv_[i] = w * (m2[i] / (count - 1.0)) + (1.0 - w) * inv_[i];
    }

  private:
    idx n_;
    double* inv_;
    double* sd_;
};

// The dense metric: inv[n * n] Minv (column-major, symmetric), chol[n * n]
// its lower Cholesky factor L.
class DenseMetric {
  public:
    static constexpr bool dense = true;
    static idx inverse_size(idx n) { return n * n; }
    static idx work_size(idx n) { return n * n; }
    static idx estimator_size(idx n) { return n + n * n; }

    DenseMetric(idx n, double* inv, double* work) : n_(n), inv_(inv), l_(work) {}
    idx dim() const { return n_; }

    void set_unit() {
        for (idx j = 0; j < n_; ++j)
            for (idx i = 0; i < n_; ++i) inv_[i + j * n_] = i == j ? 1.0 : 0.0;
    }
    // Cholesky-Banachiewicz factorisation of Minv; false when a pivot is not
    // positive (Minv not positive definite).
    bool refresh() {
        for (idx i = 0; i < n_ * n_; ++i) {
            if (!std::isfinite(inv_[i])) return false;
            l_[i] = 0.0;
        }
        for (idx i = 0; i < n_; ++i) {
            for (idx j = 0; j <= i; ++j) {
                double s = inv_[i + j * n_];
                for (idx k = 0; k < j; ++k) s -= l_[i + k * n_] * l_[j + k * n_];
                if (i == j) {
                    if (!(s > 0.0)) return false;
                    l_[i + i * n_] = std::sqrt(s);
                } else {
                    l_[i + j * n_] = s / l_[j + j * n_];
                }
            }
        }
        return true;
    }
    // p = L'^{-1} z with z standard normal, so Cov(p) = (L L')^{-1} = M.
    template <class Rng>
    void sample_p(double* p, Rng& rng) const {
        for (idx i = 0; i < n_; ++i) p[i] = rng.normal();
        for (idx i = n_ - 1; i >= 0; --i) {
            double s = p[i];
            for (idx k = i + 1; k < n_; ++k) s -= l_[k + i * n_] * p[k];
            p[i] = s / l_[i + i * n_];
        }
    }
    void dtau_dp(const double* p, double* out) const {
        for (idx i = 0; i < n_; ++i) out[i] = 0.0;
        for (idx j = 0; j < n_; ++j) {
            const double pj = p[j];
            const double* col = inv_ + j * n_;
            for (idx i = 0; i < n_; ++i) out[i] += col[i] * pj;
        }
    }
    double kinetic(const double* p) const {
        double s = 0.0;
        for (idx j = 0; j < n_; ++j) {
            double t = 0.0;
            const double* col = inv_ + j * n_;
            for (idx i = 0; i < n_; ++i) t += col[i] * p[i];
            s += t * p[j];
        }
        return 0.5 * s;
    }

    // est[0 .. n) mean, est[n .. n + n*n) sum of outer products of the
    // deviations; scratch[n].
    static void estimator_add(idx n, double& count, double* est, const double* q,
                              double* scratch) {
        count += 1.0;
        double* mean = est;
        double* m2 = est + n;
        for (idx i = 0; i < n; ++i) {
            scratch[i] = q[i] - mean[i];
            mean[i] += scratch[i] / count;
        }
        for (idx j = 0; j < n; ++j) {
            const double dj = scratch[j];
            for (idx i = 0; i < n; ++i) m2[i + j * n] += (q[i] - mean[i]) * dj;
        }
    }
    static void estimator_restart(idx n, double& count, double* est) {
        count = 0.0;
        for (idx i = 0; i < n + n * n; ++i) est[i] = 0.0;
    }
    // Minv <- the window's covariance (its two triangles averaged, so
    // exactly symmetric) shrunk towards the metric in use with the weight
    // of n + 5 draws, (c / (c + n + 5)) cov + ((n + 5) / (c + n + 5)) Minv:
    // a window of fewer draws than dimensions has a singular covariance,
    // and the metric in use (at first the posterior covariance at the
    // mode) keeps the directions it misses.
    void learn(double count, const double* est) {
        const double* m2 = est + n_;
        const double w = count / (count + static_cast<double>(n_) + 5.0);
        for (idx j = 0; j < n_; ++j)
            for (idx i = 0; i < n_; ++i)
                inv_[i + j * n_] =
                    w * ((0.5 * (m2[i + j * n_] + m2[j + i * n_])) / (count - 1.0)) +
                    (1.0 - w) * inv_[i + j * n_];
    }

  private:
    idx n_;
    double* inv_;
    double* l_;
};

}  // namespace quorvel::nuts

#endif
