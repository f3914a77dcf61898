// hpd.cpp - highest-posterior-density and equal-tail intervals of one sample
// (hpd_).
//
// With h = alpha / 2, the ranks lo = nint(h n) and hi = nint((1 - h) n),
// halves rounded away from zero, and the width w = hi - lo:
//   equal-tail interval  (x(lo), x(hi)) of the sorted sample;
//   HPD interval         the narrowest of the windows (x(t), x(t + w)),
//                        t = 1 .. n - w, the first one kept on ties (the
//                        empirical shortest interval of Chen and Shao, 1999).
// Limits are sample values, never interpolated.  The sample is sorted in
// place into the array of the exchange sort (sort.cpp: a radix sort when it
// provably gives that array, the exchange sort itself otherwise).
//
// Outside the ranks' limits 1 <= lo <= hi <= n nothing outside the sample is
// read: a rank outside 1 .. n, not a number (alpha NaN) or beyond the
// Integer range gives NaN for its equal-tail limit; a negative or undefined
// width gives a NaN HPD interval; a width w >= 0 that leaves no window
// (n - w <= 0) gives 0.0, 0.0.
#include <cmath>
#include <limits>

#include "mcmc/mcmc.h"
#include "quorvel.h"

namespace quorvel::mcmc {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// nint(v), halves away from zero, when the result is an Integer.  The range
// test comes first: converting a Double beyond the Integer range (or NaN)
// is undefined.
bool nearest_integer(double v, index* out) noexcept {
    if (!(v > -2147483648.5 && v < 2147483647.5)) return false;
    *out = static_cast<index>(std::round(v));
    return true;
}

double order_statistic(index n, const double* sorted, bool valid, index rank) noexcept {
    return valid && rank >= 1 && rank <= n ? sorted[rank - 1] : kNaN;
}

}  // namespace

void hpd_interval(int nsample, double alpha, double* sample, double* lower,
                  double* upper) noexcept {
    const index n = nsample;
    const double h = alpha * 0.5;
    const double nd = static_cast<double>(nsample);
    index lo = 0, hi = 0;
    const bool lo_ok = nearest_integer(h * nd, &lo);
    const bool hi_ok = nearest_integer((1.0 - h) * nd, &hi);

    sort_sample(n, sample);

    if (!lo_ok || !hi_ok || hi < lo) {
        lower[0] = kNaN;
        upper[0] = kNaN;
    } else if (n - (hi - lo) <= 0) {
        lower[0] = 0.0;
        upper[0] = 0.0;
    } else {
        const index w = hi - lo;
        index best = 0;
        double width = sample[w] - sample[0];
        for (index t = 1; t < n - w; ++t) {
            const double d = sample[t + w] - sample[t];
            if (d < width) {  // strict: ties keep the first, NaN never wins
                width = d;
                best = t;
            }
        }
        lower[0] = sample[best];
        upper[0] = sample[best + w];
    }

    lower[1] = order_statistic(n, sample, lo_ok, lo);
    upper[1] = order_statistic(n, sample, hi_ok, hi);
}

}  // namespace quorvel::mcmc

extern "C" void hpd_(const int* nsample, const double* alpha, double* sample, double* lower,
                     double* upper) noexcept {
    quorvel::mcmc::hpd_interval(*nsample, *alpha, sample, lower, upper);
}
