// random.h - the uniform stream and the normal and multivariate normal
// variates built on it.  All randomness comes from the one seed block
// rrunif_; every variate advances it by exactly one step.
#ifndef QUORVEL_RANDOM_RANDOM_H
#define QUORVEL_RANDOM_RANDOM_H

#include "quorvel.h"

namespace quorvel::random {

// The one rounding of a Double to single precision (to nearest, ties even).
inline float to_real(double v) noexcept { return static_cast<float>(v); }

// The exported seed block.
quorvel_seed_block& seed_block() noexcept;

// Stores the three seeds unchanged (setrand_, and the samplers' start).
void set_seeds(int seed1, int seed2, int seed3) noexcept;

// One step of AS 183 on s (Schrage's method); returns the variate of it.
float uniform_step(quorvel_seed_block& s) noexcept;

// One step on the seed block.
float uniform() noexcept;

// Z(p): the AS 111 normal quantile in Double, +99.9f outside (0, 1).
double quantile(float p) noexcept;

// mean + sd * Z(u) rounded to Real, one uniform drawn.
float normal(double mean, double sd) noexcept;

// z[0..n) <- n standard normal variates (Reals widened to Double).
void normal_vector(int n, double* z) noexcept;

// xvec <- mu + U'z with z[0..n) drawn into zwork; ufac packed.
void mvn_from_factor(int n, const double* ufac, const double* mu, double* zwork,
                     double* xvec) noexcept;

// Factorises sigma into ufac as cholesky does, then draws with the factor.
void mvn_from_cov(int n, const double* mu, const double* sigma, double* ufac, double* zwork,
                  double* xvec) noexcept;

}  // namespace quorvel::random

#endif
