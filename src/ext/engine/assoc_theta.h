// assoc_theta.h - the interaction part of one row's pattern scores when the
// associations depend on covariates, theta_jk(u) = sum_c gamma_c,jk u_c
// (engine.h): the row's theta, then its 2^m pattern terms.
//
// Patterns are bit masks, outcome j bit j.  Both walks build pattern
// 2^h + z (z < 2^h) from pattern z and the subset sum over z of the new
// outcome h's pairs, itself built one pair per step, so each pattern costs
// two operations whatever m is.
#ifndef QUORVEL_EXT_ENGINE_ASSOC_THETA_H
#define QUORVEL_EXT_ENGINE_ASSOC_THETA_H

#include "ext/engine/engine.h"

namespace quorvel::engine::assoc {

// theta[a] <- sum over c < r of gamma[c * P + a] * u[c], in order of c, for
// the P = m(m-1)/2 pairs a.
void row_theta(index m, index r, const double* gamma, const double* u, double* theta) noexcept;

// tp[z] <- sum over pairs j < k in z of theta_jk, for z < 2^m.  scratch:
// 2^(m-1) Doubles.
void theta_sums(index m, const double* theta, double* tp, double* scratch) noexcept;

// Largest sum of |theta_jk| for which theta_products is used: every pattern
// term then lies in [e^-512, e^512], so no product over- or underflows.
constexpr double kProductBound = 512.0;

// e[z * stride] <- exp(tp[z]) as products of the P exponentials exp(theta_jk)
// (P exponentials a row, not 2^m), when sum |theta_jk| <= kProductBound;
// returns false (e untouched) otherwise or when a theta is not finite.
// scratch: 2^(m-1) + P Doubles.
bool theta_products(index m, const double* theta, double* e, index stride,
                    double* scratch) noexcept;

}  // namespace quorvel::engine::assoc

#endif
