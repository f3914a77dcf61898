// normal.cpp - the normal quantile and normal variates by inversion
// (ppnda_, rnorm_, normalvec_).
//
// Z(p) follows algorithm AS 111 of Beasley and Springer (Applied
// Statistics, 1977): a rational function of q^2, q = p - 1/2, for
// |q| <= 0.42, and a rational function of sqrt(-log r), r the smaller tail
// probability, beyond.  Every constant is the published value rounded to
// Real, arithmetic is in Double, and the logarithm of the tail is taken in
// single precision.  The published fault indicator is replaced by one
// value: a probability outside (0, 1), at either end, gives +99.9f.
//
// A variate is Z(u) for one uniform variate u of the stream, one step of
// the seed block per variate; u = 0.0 therefore gives +99.9f.
#include <cmath>
#include <cstddef>

#include "random/random.h"

namespace quorvel::random {
namespace {

// AS 111 coefficients: central numerator a, denominator b; tail numerator
// c, denominator d.
constexpr float kA0 = 2.50662823884f;
constexpr float kA1 = -18.61500062529f;
constexpr float kA2 = 41.39119773534f;
constexpr float kA3 = -25.44106049637f;
constexpr float kB1 = -8.47351093090f;
constexpr float kB2 = 23.08336743743f;
constexpr float kB3 = -21.06224101826f;
constexpr float kB4 = 3.13082909833f;
constexpr float kC0 = -2.78718931138f;
constexpr float kC1 = -2.29796479134f;
constexpr float kC2 = 4.85014127135f;
constexpr float kC3 = 2.32121276858f;
constexpr float kD1 = 3.54388924762f;
constexpr float kD2 = 1.63706781897f;

// The split between the regions, as a Real (just below 0.42): the
// comparison is against that value.
constexpr float kSplit = 0.42f;
constexpr float kHalf = 0.5f;
constexpr float kOne = 1.0f;
// The value for a probability outside (0, 1); 99.9000015258789 in Double.
constexpr float kOutOfRange = 99.9f;

constexpr double widen(float v) noexcept { return static_cast<double>(v); }

// The natural logarithm in single precision: argument and result rounded
// to Real, the logarithm itself computed in Double.
float log_real(double r) noexcept {
    return to_real(std::log(widen(to_real(r))));
}

}  // namespace

double quantile(float p) noexcept {
    const double q = widen(p) - widen(kHalf);
    // A NaN q fails the test and stays in the central region.
    if (!(std::fabs(q) > widen(kSplit))) {
        const double r = q * q;
        return q * (((widen(kA3) * r + widen(kA2)) * r + widen(kA1)) * r + widen(kA0)) /
               ((((widen(kB4) * r + widen(kB3)) * r + widen(kB2)) * r + widen(kB1)) * r +
                widen(kOne));
    }
    const double r = q <= 0.0 ? widen(p) : widen(kOne) - widen(p);
    if (r <= 0.0) return widen(kOutOfRange);  // p <= 0 or p >= 1, either sign of q
    const double s = std::sqrt(-widen(log_real(r)));
    const double z = (((widen(kC3) * s + widen(kC2)) * s + widen(kC1)) * s + widen(kC0)) /
                     ((widen(kD2) * s + widen(kD1)) * s + widen(kOne));
    return q < 0.0 ? -z : z;
}

float normal(double mean, double sd) noexcept {
    const double z = quantile(uniform());  // held in Double, not rounded
    return to_real(mean + sd * z);
}

void normal_vector(int n, double* z) noexcept {
    if (n <= 0) return;
    // The seeds travel in a local copy and are stored once at the end; the
    // steps are those of n calls of runif_.
    quorvel_seed_block s = seed_block();
    for (std::ptrdiff_t i = 0; i < n; ++i) z[i] = widen(to_real(quantile(uniform_step(s))));
    seed_block() = s;
}

}  // namespace quorvel::random

extern "C" {

float ppnda_(const float* prob) noexcept {
    return quorvel::random::to_real(quorvel::random::quantile(*prob));
}

float rnorm_(const double* mean, const double* sd) noexcept {
    return quorvel::random::normal(*mean, *sd);
}

void normalvec_(const int* ndim, double* zvec) noexcept {
    quorvel::random::normal_vector(*ndim, zvec);
}

}  // extern "C"
