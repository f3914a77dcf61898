// xoshiro.h - the sampler's generator: xoshiro256** (Blackman and Vigna,
// "Scrambled linear pseudorandom number generators", ACM TOMS 2021), with
// jump() for non-overlapping streams, uniforms on [0, 1) from its top 53
// bits, and standard normal variates by Marsaglia's polar method.
//
// Everything here is integer arithmetic or IEEE-exact floating point
// (+ - * / sqrt) plus the package's own logarithm (qmath.h), so a seed
// gives the same variates on every platform.  The whole state is the four
// 64-bit words; state() / set_state() copy it out and back, so a run can be
// stopped and continued exactly.
#ifndef QUORVEL_EXT_NUTS_XOSHIRO_H
#define QUORVEL_EXT_NUTS_XOSHIRO_H

#include <cmath>
#include <cstdint>

#include "qmath.h"

namespace quorvel::nuts {

class Xoshiro256 {
  public:
    using State = std::uint64_t[4];

    Xoshiro256() { seed(0); }
    explicit Xoshiro256(std::uint64_t s) { seed(s); }

    // The state from one 64-bit number through splitmix64 (Vigna's
    // recommended seeding), which never gives the all-zero state.
    void seed(std::uint64_t x) {
        for (auto& w : s_) {
            x += 0x9E3779B97F4A7C15ull;
            std::uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            w = z ^ (z >> 31);
        }
    }

    void state(std::uint64_t out[4]) const {
        for (int i = 0; i < 4; ++i) out[i] = s_[i];
    }
    void set_state(const std::uint64_t in[4]) {
        for (int i = 0; i < 4; ++i) s_[i] = in[i];
    }

    std::uint64_t next() {
        const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

    // Advances the state by 2^128 calls of next(): 2^128 non-overlapping
    // streams of 2^128 variates each.
    void jump() {
        static const std::uint64_t poly[4] = {0x180EC6D33CFD0ABAull, 0xD5A61266F0C9392Cull,
                                              0xA9582618E03FC9AAull, 0x39ABDC4529B1661Cull};
        std::uint64_t t[4] = {0, 0, 0, 0};
        for (std::uint64_t word : poly) {
            for (int b = 0; b < 64; ++b) {
                if (word & (std::uint64_t{1} << b)) {
                    for (int i = 0; i < 4; ++i) t[i] ^= s_[i];
                }
                next();
            }
        }
        for (int i = 0; i < 4; ++i) s_[i] = t[i];
    }

    // Uniform on [0, 1): the top 53 bits times 2^-53, exact.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

    // Standard normal variate, Marsaglia and Bray's polar method: (u, v)
    // uniform on the square (-1, 1)^2 until 0 < s = u^2 + v^2 < 1, then
    // u * sqrt(-2 log(s) / s).  The partner v * sqrt(...) is not kept, so
    // the generator's four words are the whole state.
    //
    // s is rounded to a double at each operation even where the compiler
    // would carry it in extended precision (x87): near s = 1 the result's
    // relative error is that of s - 1, so an s with extra bits would give a
    // visibly different variate, not just another last bit.
    double normal() {
        for (;;) {
            const double u = 2.0 * uniform() - 1.0;
            const double v = 2.0 * uniform() - 1.0;
            const double s = to_double(to_double(u * u) + to_double(v * v));
            if (s < 1.0 && s > 0.0) return u * std::sqrt(-2.0 * log_ieee(s) / s);
        }
    }

    // x rounded to double: a store through a volatile object, which no
    // compiler may keep in a wider register.
    static double to_double(double x) {
        volatile double r = x;
        return r;
    }

  private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t s_[4];
};

}  // namespace quorvel::nuts

#endif
