// uniform.cpp - the seed block rrunif_ and the uniform stream on it
// (setrand_, runif_).
//
// The generator is the combined multiplicative congruential generator of
// Wichmann and Hill, Applied Statistics algorithm AS 183 (1982):
//     ix <- 171 ix mod 30269,  iy <- 172 iy mod 30307,  iz <- 170 iz mod 30323,
//     u  =  frac(ix/30269 + iy/30307 + iz/30323),
// each product formed by Schrage's method, so that no intermediate leaves
// the 32-bit range whatever the block holds.  The sum is formed in Double
// and rounded once to Real; the variate is the fractional part of that Real.
//
// Nothing is validated.  From a valid block (each member in 1 .. m-1) the
// variate lies in [0, 1); it is exactly 0.0 whenever the sum rounds to 1.0f
// or 2.0f.  Zero is a fixed point of every member, so the block as loaded,
// (0, 0, 0), yields 0.0 for ever.  A member far outside its range shrinks
// gradually, and until it is in range the variate may lie anywhere in
// (-1, 1).
#include <cmath>

#include "random/random.h"

// The one instance of the seed block: zero at load (constant
// initialisation, no code runs), written only by the routines of this
// subsystem and by the host.
quorvel_seed_block rrunif_ = {0, 0, 0};

namespace quorvel::random {
namespace {

// One Schrage step: mult * member mod m with m = mult * q + r, r < q.  The
// truncating division and the remainder with the dividend's sign are C++'s
// own; a negative result is raised once by the modulus.
constexpr int schrage(int member, int mult, int q, int r, int m) noexcept {
    const int next = mult * (member % q) - r * (member / q);
    return next < 0 ? next + m : next;
}

// The moduli, held as Reals; each is exact in single precision.
constexpr float kModX = 30269.0f;
constexpr float kModY = 30307.0f;
constexpr float kModZ = 30323.0f;

}  // namespace

quorvel_seed_block& seed_block() noexcept { return rrunif_; }

void set_seeds(int seed1, int seed2, int seed3) noexcept {
    rrunif_.ix = seed1;
    rrunif_.iy = seed2;
    rrunif_.iz = seed3;
}

float uniform_step(quorvel_seed_block& s) noexcept {
    s.ix = schrage(s.ix, 171, 177, 2, 30269);
    s.iy = schrage(s.iy, 172, 176, 35, 30307);
    s.iz = schrage(s.iz, 170, 178, 63, 30323);
    const double sum = static_cast<double>(s.ix) / static_cast<double>(kModX) +
                       static_cast<double>(s.iy) / static_cast<double>(kModY) +
                       static_cast<double>(s.iz) / static_cast<double>(kModZ);
    const float real_sum = to_real(sum);
    // The remainder is exact and keeps the sign of the sum.
    return std::fmod(real_sum, 1.0f);
}

float uniform() noexcept { return uniform_step(rrunif_); }

}  // namespace quorvel::random

extern "C" {

void setrand_(const int* seed1, const int* seed2, const int* seed3) noexcept {
    quorvel::random::set_seeds(*seed1, *seed2, *seed3);
}

float runif_(void) noexcept { return quorvel::random::uniform(); }

}  // extern "C"
