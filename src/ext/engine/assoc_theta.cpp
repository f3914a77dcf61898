// assoc_theta.cpp - the interaction part of one row's pattern scores for
// associations that depend on covariates (see assoc_theta.h).
//
// With r_h[z] = sum over k in z of theta_kh (z < 2^h), built as r_h[z] =
// r_h[z without its lowest outcome] + theta_{low,h}, the theta part of
// pattern 2^h + z is tp[z] + r_h[z]: one addition for r and one for tp per
// pattern, a walk over the patterns in the order of their highest outcome.
// The same walk with products of exp(theta) gives exp(tp) with P
// exponentials a row; each term is then a product of at most P rounded
// factors, a relative error below P units in the last place.
#include "ext/engine/assoc_theta.h"

#include <cmath>

#include "model/pattern_walk.h"

namespace quorvel::engine::assoc {

void row_theta(index m, index r, const double* gamma, const double* u, double* theta) noexcept {
    const index pairs = model::pair_count(m);
    for (index a = 0; a < pairs; ++a) {
        double v = 0.0;
        for (index c = 0; c < r; ++c) v += gamma[c * pairs + a] * u[c];
        theta[a] = v;
    }
}

void theta_sums(index m, const double* theta, double* tp, double* scratch) noexcept {
    double* rh = scratch;
    tp[0] = 0.0;
    for (index h = 0; h < m; ++h) {
        const index half = index{1} << h;
        rh[0] = 0.0;
        tp[half] = tp[0];
        for (index z = 1; z < half; ++z) {
            const auto bits = static_cast<std::uint32_t>(z);
            rh[z] = rh[bits & (bits - 1)] + theta[model::pair_index(__builtin_ctz(bits), h, m)];
            tp[half + z] = tp[z] + rh[z];
        }
    }
}

bool theta_products(index m, const double* theta, double* e, index stride,
                    double* scratch) noexcept {
    const index pairs = model::pair_count(m);
    double size = 0.0;
    for (index a = 0; a < pairs; ++a) size += std::fabs(theta[a]);
    if (!(size <= kProductBound)) return false;
    double* et = scratch;
    double* rh = scratch + pairs;
    for (index a = 0; a < pairs; ++a) et[a] = std::exp(theta[a]);
    e[0] = 1.0;
    for (index h = 0; h < m; ++h) {
        const index half = index{1} << h;
        rh[0] = 1.0;
        e[half * stride] = e[0];
        for (index z = 1; z < half; ++z) {
            const auto bits = static_cast<std::uint32_t>(z);
            rh[z] = rh[bits & (bits - 1)] * et[model::pair_index(__builtin_ctz(bits), h, m)];
            e[(half + z) * stride] = e[z * stride] * rh[z];
        }
    }
    return true;
}

}  // namespace quorvel::engine::assoc
