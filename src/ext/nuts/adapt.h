// adapt.h - warm-up adaptation of the sampler, as separate small pieces:
//   DualAveraging    the step size by Nesterov's dual averaging as Hoffman
//                    and Gelman (2014, section 3.2) adapt it: target mean
//                    acceptance statistic delta, shrinkage gamma towards
//                    mu = log(10 eps0), iterate weights t^-kappa, offset t0;
//   Windows          the metric's schedule as Stan documents it: a fast
//                    initial buffer (step size only), slow windows that
//                    double in length, each ending with a new metric
//                    estimated from its draws, and a fast terminal buffer;
//                    the last slow window is stretched to the terminal
//                    buffer rather than leave a short one behind.
// Their state is a few doubles in the run's state vector (whole numbers are
// exact in a double), so a run continues exactly where it stopped.
#ifndef QUORVEL_EXT_NUTS_ADAPT_H
#define QUORVEL_EXT_NUTS_ADAPT_H

#include <cmath>

#include "metric.h"
#include "qmath.h"

namespace quorvel::nuts {

// s[0] mu, s[1] the running mean of delta - accept_stat, s[2] log of the
// averaged step size, s[3] the count of updates.
class DualAveraging {
  public:
    static constexpr idx size = 4;
    DualAveraging(double* s, double delta) : s_(s), delta_(delta) {}

    void set_mu(double mu) { s_[0] = mu; }
    void restart() {
        s_[1] = 0.0;
        s_[2] = 0.0;
        s_[3] = 0.0;
    }
    // The step size for the next transition after one with acceptance
    // statistic adapt_stat.
    double learn(double adapt_stat) {
        double& counter = s_[3];
        counter += 1.0;
        if (adapt_stat > 1.0) adapt_stat = 1.0;
        const double eta = 1.0 / (counter + kT0);
        s_[1] = (1.0 - eta) * s_[1] + eta * (delta_ - adapt_stat);
        const double x = s_[0] - s_[1] * std::sqrt(counter) / kGamma;
        const double x_eta = exp_ieee(-kKappa * log_ieee(counter));
        s_[2] = (1.0 - x_eta) * s_[2] + x_eta * x;
        return exp_ieee(clamp(x));
    }
    // The step size kept after warm-up: the averaged iterate.
    double final_step_size() const { return exp_ieee(clamp(s_[2])); }

  private:
    // Log step sizes held within [-700, 700], so that the step size stays
    // a positive finite number (and the chain's state a valid one) even
    // when the acceptance statistic sits at 0 or 1 for very long; no
    // sensible run comes near these bounds.  NaN (a damaged mu) gives -700.
    static double clamp(double x) { return x > 700.0 ? 700.0 : (x >= -700.0 ? x : -700.0); }
    static constexpr double kGamma = 0.05;
    static constexpr double kKappa = 0.75;
    static constexpr double kT0 = 10.0;
    double* s_;
    double delta_;
};

// w[0] count of warm-up iterations seen, w[1] current window length,
// w[2] the iteration (0-based) at which the current window ends.
class Windows {
  public:
    static constexpr idx size = 3;

    // Buffers for num_warmup iterations: 75 / 25 / 50 as Stan's defaults,
    // or 15 % / the rest / 10 % when those do not fit.  No metric
    // adaptation at all below 20 warm-up iterations.
    Windows(double* w, idx num_warmup) : w_(w), num_warmup_(num_warmup) {
        if (num_warmup < 20) {
            active_ = false;
            return;
        }
        if (init_buffer_ + base_window_ + term_buffer_ > num_warmup) {
            init_buffer_ = static_cast<idx>(0.15 * static_cast<double>(num_warmup));
            term_buffer_ = static_cast<idx>(0.1 * static_cast<double>(num_warmup));
            base_window_ = num_warmup - (init_buffer_ + term_buffer_);
        }
    }

    void restart() {
        w_[0] = 0.0;
        w_[1] = static_cast<double>(base_window_);
        w_[2] = static_cast<double>(init_buffer_ + base_window_ - 1);
    }

    bool active() const { return active_; }
    // Whether the draw just made belongs to a slow window.
    bool in_window() const {
        const idx c = counter();
        return active_ && c >= init_buffer_ && c < num_warmup_ - term_buffer_ && c != num_warmup_;
    }
    bool window_ends() const {
        const idx c = counter();
        return active_ && c == static_cast<idx>(w_[2]) && c != num_warmup_;
    }
    void next_window() {
        const idx last = num_warmup_ - term_buffer_ - 1;
        if (static_cast<idx>(w_[2]) == last) return;
        w_[1] = 2.0 * w_[1];
        idx next = counter() + static_cast<idx>(w_[1]);
        if (next != last) {
            const idx boundary = next + 2 * static_cast<idx>(w_[1]);
            if (boundary >= num_warmup_ - term_buffer_) next = last;
        }
        w_[2] = static_cast<double>(next);
    }
    void step() { w_[0] += 1.0; }

  private:
    idx counter() const { return static_cast<idx>(w_[0]); }
    double* w_;
    idx num_warmup_;
    idx init_buffer_ = 75;
    idx term_buffer_ = 50;
    idx base_window_ = 25;
    bool active_ = true;
};

}  // namespace quorvel::nuts

#endif
