// pattern_sums.cpp - each row's pattern weights and their superset sums,
// tile by tile (see pattern_sums.h): block_moments for the engine.
#include "ext/engine/pattern_sums.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ext/engine/assoc_theta.h"

namespace quorvel::engine::patterns {

namespace {

constexpr int kMaxVar = 30;
constexpr index kCounts = 32;  // the counts that open sparse_sets
// A chunk of a tile: 2^9 patterns of two rows, 8 KiB, within a core's
// first-level cache.
constexpr int kChunkBits = 9;

double nan() noexcept { return std::numeric_limits<double>::quiet_NaN(); }

index rows_of(int m) noexcept { return index{1} << m; }

index binomial(int n, int k) noexcept {
    if (k < 0 || k > n) return 0;
    index c = 1;
    for (int i = 1; i <= k; ++i) c = c * (n - k + i) / i;
    return c;
}

// The direct route for one row: f[z * kLanes] <- exp(s(z) - M) from the
// 2^m scores themselves (each eta . z by adding one eta to the score of the
// pattern without its lowest 1), M the largest score; *sum <- their sum;
// returns log S = M + log sum.  When M is not finite: NaN, and f and *sum
// all NaN.  scores: 2^m scratch.
double direct_row(index m, const double* eta, const double* tp, double* scores, double* f,
                  double* sum) noexcept {
    const index rows = rows_of(static_cast<int>(m));
    scores[0] = 0.0;
    for (index z = 1; z < rows; ++z) {
        const auto bits = static_cast<std::uint32_t>(z);
        scores[z] = scores[bits & (bits - 1)] + eta[__builtin_ctz(bits)];
    }
    double top = -std::numeric_limits<double>::infinity();
    for (index z = 0; z < rows; ++z) {
        scores[z] += tp[z];
        top = scores[z] > top ? scores[z] : top;
    }
    if (!std::isfinite(top) || std::isnan(scores[0])) {
        for (index z = 0; z < rows; ++z) f[z * kLanes] = nan();
        *sum = nan();
        return nan();
    }
    *sum = 0.0;
    for (index z = 0; z < rows; ++z) {
        f[z * kLanes] = std::exp(scores[z] - top);
        *sum += f[z * kLanes];
    }
    return top + std::log(*sum);
}

// The entries of a pass that the sums of at most `order` outcomes need.
struct Needed {
    bool all;                   // every set: every entry
    const std::uint32_t* sets;  // else sparse_sets(m, order, .)
    // the entries below 2^b of a run of 2^(b+1) that the pass over bit b
    // adds into: those with at most `order` bits (all when b <= order)
    index count(int b) const noexcept { return all ? index{1} << b : sets[b]; }
    const std::uint32_t* low() const noexcept { return sets + kCounts; }
};

// f[z] += f[z + 2^b] for every z of a run of 2^(b+1) entries below 2^b:
// the pass over bit b, for `width` = 1, 2 or 3 bits b, b+1, ... at once
// (each group of 2^width entries in registers, the passes in bit order).
template <int width>
void dense_passes(double* f, int nbits, int b) noexcept {
    constexpr index group = index{1} << width;
    const index rows = rows_of(nbits), bit = index{1} << b, span = bit << width;
    for (index base = 0; base < rows; base += span)
        for (index z = base; z < base + bit; ++z) {
            Lanes v[group];
#pragma GCC unroll 8
            for (index i = 0; i < group; ++i) v[i] = lanes_at(f, z + i * bit);
#pragma GCC unroll 3
            for (index h = 1; h < group; h <<= 1)
#pragma GCC unroll 8
                for (index i = 0; i < group; ++i)
                    if ((i & h) == 0) v[i] += v[i + h];
#pragma GCC unroll 8
            for (index i = 0; i < group; ++i) lanes_at(f, z + i * bit) = v[i];
        }
}

// The passes over bits from .. to-1 of Yates' transform of f (2^nbits
// entries of kLanes doubles), each into the needed entries only.  spare:
// every entry of f holds a number, so a pass may add into entries that are
// not needed (they are never read) where that costs fewer loads and
// stores: up to three passes in one sweep of the array, when they need
// enough of its entries.
void superset_passes(double* f, int nbits, int from, int to, const Needed& need,
                     bool spare) noexcept {
    const index rows = rows_of(nbits);
    // the share of a pass's entries that are needed
    const auto share = [&](int b) {
        return static_cast<double>(need.count(b)) / static_cast<double>(index{1} << b);
    };
    for (int b = from; b < to;) {
        // a sweep of w passes loads and stores every entry once; the
        // passes one by one load two and store one per needed entry
        int width = 0;
        if (spare) {
            double sparse = 0.0;
            for (int w = 1; w <= 3 && b + w <= to; ++w) {
                sparse += 1.5 * share(b + w - 1);
                if (sparse >= (w == 1 ? 1.0 : 2.0)) width = w;
            }
        } else {
            while (width < 3 && b + width < to && share(b + width) == 1.0) ++width;
        }
        if (width == 3) dense_passes<3>(f, nbits, b);
        else if (width == 2) dense_passes<2>(f, nbits, b);
        else if (width == 1) dense_passes<1>(f, nbits, b);
        if (width > 0) {
            b += width;
            continue;
        }
        const index bit = index{1} << b, nlow = need.count(b);
        const std::uint32_t* low = need.low();
        for (index base = 0; base < rows; base += 2 * bit) {
            double* run = f + base * kLanes;
            double* up = run + bit * kLanes;
#pragma GCC unroll 4
            for (index i = 0; i < nlow; ++i) {
                const index z = index{low[i]} * kLanes;
                const Lanes hi = lanes_at(up + z, 0);
                lanes_at(run + z, 0) += hi;
            }
        }
        ++b;
    }
}

// The theta part's factor of pattern z: exp(tp[z] - T), both lanes, or
// each row's own.
struct SharedTheta {
    const double* etp;
    Lanes operator()(index z) const noexcept { return Lanes{etp[z], etp[z]}; }
};
struct RowTheta {
    const double* etl;
    Lanes operator()(index z) const noexcept { return lanes_at(etl, z); }
};

// One tile of n patterns from `first` on, in runs of 2^R: its weights
// low[lo] * fac[0] ... * fac[nf-1] * theta(first + lo), each added to total
// in pattern order, then the passes over bits 0 .. P-1 of the transform
// (P <= R), all entries of each run at once, into dst when Store.
// (Unrolled, so that a run's weights stay in registers.)
//
// prev (null, or with P = R = 3 an earlier chunk of n entries): the passes
// over its bits 3, 4 and 5, a group of 8 entries after each run, so that
// they fill the time the sum's additions wait for one another.
template <int R, int P, bool Store, class Theta>
void build_tile(const double* low, const Lanes* fac, int nf, Theta theta, index first, index n,
                double* dst, Lanes& total, double* prev = nullptr) noexcept {
    static_assert(P <= R, "the passes stay within a run");
    constexpr index run = index{1} << R;
    for (index z0 = 0; z0 < n; z0 += run) {
        if (R == 3 && prev != nullptr) {
            // group z0 / 8: entries base + z + 8 i, base = 64 (z0 / 64)
            const index z = (z0 & ~index{63}) + ((z0 >> 3) & 7);
            Lanes u[8];
#pragma GCC unroll 8
            for (index i = 0; i < 8; ++i) u[i] = lanes_at(prev, z + 8 * i);
#pragma GCC unroll 3
            for (index h = 1; h < 8; h <<= 1)
#pragma GCC unroll 8
                for (index i = 0; i < 8; ++i)
                    if ((i & h) == 0) u[i] += u[i + h];
#pragma GCC unroll 8
            for (index i = 0; i < 8; ++i) lanes_at(prev, z + 8 * i) = u[i];
        }
        Lanes v[run];
#pragma GCC unroll 8
        for (index e = 0; e < run; ++e) v[e] = lanes_at(low, z0 + e);
        for (int i = 0; i < nf; ++i) {
            const Lanes a = fac[i];
#pragma GCC unroll 8
            for (index e = 0; e < run; ++e) v[e] *= a;
        }
#pragma GCC unroll 8
        for (index e = 0; e < run; ++e) v[e] *= theta(first + z0 + e);
#pragma GCC unroll 8
        for (index e = 0; e < run; ++e) total += v[e];
#pragma GCC unroll 3
        for (index bit = 1; bit < (index{1} << P); bit <<= 1)
#pragma GCC unroll 8
            for (index e = 0; e < run; ++e)
                if ((e & bit) == 0) v[e] += v[e + bit];
        if (Store) {
#pragma GCC unroll 8
            for (index e = 0; e < run; ++e)
                std::memcpy(dst + (z0 + e) * kLanes, &v[e], sizeof v[e]);
        }
    }
}

// build_tile for `fused` passes, with or without storing the results;
// runs of 8 patterns where the tile has them.
template <class Theta>
void build_tile(int fused, bool store, const double* low, const Lanes* fac, int nf, Theta theta,
                index first, index n, double* dst, Lanes& total, double* prev) noexcept {
    if (n < 8) {
        switch (fused) {
            case 0:
                if (store) return build_tile<0, 0, true>(low, fac, nf, theta, first, n, dst, total);
                return build_tile<0, 0, false>(low, fac, nf, theta, first, n, dst, total);
            case 1: return build_tile<1, 1, true>(low, fac, nf, theta, first, n, dst, total);
            default: return build_tile<2, 2, true>(low, fac, nf, theta, first, n, dst, total);
        }
    }
    switch (fused) {
        case 0:
            if (store) return build_tile<3, 0, true>(low, fac, nf, theta, first, n, dst, total);
            return build_tile<3, 0, false>(low, fac, nf, theta, first, n, dst, total);
        case 1: return build_tile<3, 1, true>(low, fac, nf, theta, first, n, dst, total);
        case 2: return build_tile<3, 2, true>(low, fac, nf, theta, first, n, dst, total);
        default: return build_tile<3, 3, true>(low, fac, nf, theta, first, n, dst, total, prev);
    }
}

}  // namespace

index sets_size(int m) noexcept {
    index n = kCounts;
    for (int k = 0; k <= kMaxOrder; ++k) n += binomial(m > 0 ? m - 1 : 0, k);
    return n;
}

void sparse_sets(int m, int order, std::uint32_t* sets) noexcept {
    for (index b = 0; b < kCounts; ++b) sets[b] = 0;
    const std::uint64_t end = m > 0 ? std::uint64_t{1} << (m - 1) : 0;
    std::uint32_t* out = sets + kCounts;
    index n = 0;
    // the next number with at most `order` bits: adding its lowest bit to a
    // number with too many clears that bit's run, and every number skipped
    // has the bits above the run and more
    for (std::uint64_t z = 0; z < end;) {
        out[n++] = static_cast<std::uint32_t>(z);
        ++z;
        while (__builtin_popcountll(z) > order) z += z & (~z + 1);
    }
    for (index i = 0, b = 0; b < kCounts; ++b) {
        while (i < n && out[i] < (std::uint64_t{1} << b)) ++i;
        sets[b] = static_cast<std::uint32_t>(i);
    }
}

void block_moments(int m, int tile_bits, const Arrays& w, double ttop, int order,
                   Block& b) noexcept {
    const int t = std::min(m, tile_bits);
    const index tile = rows_of(t), tiles = rows_of(m - t);
    const bool sums = order > 0;
    const Needed need{order > kMaxOrder || order >= m, w.sets};
    // the tile in place in f when every entry is kept (or there is one tile)
    const bool in_place = order == kWeights || need.all || tiles == 1;
    const int fused = !sums ? 0 : std::min({3, t, need.all ? 3 : order + 1});
    const int cbits = std::min(t, kChunkBits);
    const index chunk = rows_of(cbits);
    double* f = w.f;
    double* low = tiles == 1 ? f : w.low;
    double shift[kLanes];
    Lanes one[kMaxVar], zero[kMaxVar];  // the factors of z_j = 1 and z_j = 0
    for (index l = 0; l < kLanes; ++l) {
        shift[l] = ttop;
        low[l] = 1.0;
    }
    for (index j = 0; j < m; ++j)
        for (index l = 0; l < kLanes; ++l) {
            const double e = l < b.count ? w.eta[l * m + j] : 0.0;
            const double u = std::exp(-std::fabs(e));
            one[j][l] = e > 0.0 ? 1.0 : u;
            zero[j][l] = e > 0.0 ? u : 1.0;
            shift[l] += e > 0.0 ? e : 0.0;
        }
    for (index j = 0; j < t; ++j) {
        const index half = index{1} << j;
        for (index z = 0; z < half; ++z) {
            const Lanes lo = lanes_at(low, z);
            lanes_at(low, z + half) = lo * one[j];
            lanes_at(low, z) = lo * zero[j];
        }
    }
    Lanes total = {-0.0, -0.0};  // -0 + x is x, so the sum's first term is its first weight
    const index nkept = need.count(t);
    for (index hi = 0; hi < tiles; ++hi) {
        // the high outcomes' factors in outcome order, less those that are 1
        // in both lanes (x * 1 is x)
        Lanes fac[kMaxVar];
        int nf = 0;
        for (int j = t; j < m; ++j) {
            const Lanes a = ((hi >> (j - t)) & 1) != 0 ? one[j] : zero[j];
            if (!(a[0] == 1.0 && a[1] == 1.0)) fac[nf++] = a;
        }
        double* dst = in_place ? f + hi * tile * kLanes : w.tile;
        const bool store = sums || order == kWeights;
        // chunk by chunk, the passes over the chunk's bits while it is in the
        // first-level cache, then the tile's
        // with three passes in registers, each chunk's next three run
        // during the next chunk's weights (the last chunk's after them)
        const bool overlap = sums && fused == 3 && cbits >= 6;
        for (index c0 = 0; c0 < tile; c0 += chunk) {
            double* at = dst + c0 * kLanes;
            double* prev = overlap && c0 > 0 ? at - chunk * kLanes : nullptr;
            if (w.etl == nullptr)
                build_tile(fused, store, low + c0 * kLanes, fac, nf, SharedTheta{w.etp},
                           hi * tile + c0, chunk, at, total, prev);
            else
                build_tile(fused, store, low + c0 * kLanes, fac, nf, RowTheta{w.etl},
                           hi * tile + c0, chunk, at, total, prev);
            if (prev != nullptr) superset_passes(prev, cbits, 6, cbits, need, true);
            if (!overlap && sums) superset_passes(at, cbits, fused, cbits, need, true);
        }
        if (overlap) {
            double* last = dst + (tile - chunk) * kLanes;
            dense_passes<3>(last, cbits, 3);
            superset_passes(last, cbits, 6, cbits, need, true);
        }
        if (!sums) continue;
        superset_passes(dst, t, cbits, t, need, true);
        if (!in_place) {
            const std::uint32_t* kept = need.low();
            double* to = f + hi * tile * kLanes;
            for (index i = 0; i < nkept; ++i)
                std::memcpy(to + kept[i] * kLanes, dst + kept[i] * kLanes, sizeof(Lanes));
        }
    }
    double sum[kLanes];
    for (index l = 0; l < kLanes; ++l) sum[l] = total[l];
    for (index l = 0; l < b.count; ++l) {
        if (!(sum[l] >= kSmallestSum) || !std::isfinite(shift[l]) || b.direct[l]) {
            const double* tp = w.tp;
            if (w.etl != nullptr) {
                assoc::theta_sums(m, w.theta + l * (index{m} * (m - 1) / 2), w.tpl, w.walk);
                tp = w.tpl;
            }
            b.log_s[l] = direct_row(m, w.eta + l * m, tp, w.f1, f + l, &sum[l]);
            if (sums)  // lane l's sums again, from its new weights
                for (index hi = 0; hi < tiles; ++hi) {
                    double* at = f + hi * tile * kLanes;
                    for (index z = 0; z < tile; ++z)
                        for (index l2 = 0; l2 < kLanes; ++l2)
                            w.tile[z * kLanes + l2] = at[z * kLanes + l];
                    superset_passes(w.tile, t, 0, t, need, true);
                    for (index z = 0; z < tile; ++z) at[z * kLanes + l] = w.tile[z * kLanes + l];
                }
        } else {
            b.log_s[l] = shift[l] + std::log(sum[l]);
        }
        b.inv[l] = 1.0 / sum[l];
    }
    if (sums && tiles > 1) superset_passes(f, m, t, m, need, false);
}

}  // namespace quorvel::engine::patterns
