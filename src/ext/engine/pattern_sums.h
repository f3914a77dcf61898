// pattern_sums.h - the engine's inner loop (engine.cpp): for a block of
// kLanes rows, each row's 2^m pattern weights, their sum, and the superset
// sums of the weights that the block's reader needs.
//
// Patterns are bit masks, outcome j bit j.  A row's weights are
//     f(z) = ((1 * c_0(z_0)) * c_1(z_1)) ... * c_{m-1}(z_{m-1}) * e(z),
// c_j(1) = exp(min(eta_j, 0)), c_j(0) = exp(-max(eta_j, 0)) (one of them 1)
// and e(z) the theta part's exponentials; the sum runs over z in increasing
// order.  The superset sums f(S) = sum over z >= S of f(z) follow by Yates'
// transform, one pass per bit b in increasing order, each adding f(z + 2^b)
// into f(z) for every z without bit b (F. Yates (1937), The design and
// analysis of factorial experiments; m 2^(m-1) additions).
//
// Both steps run tile by tile, a tile the 2^t patterns that share their
// high bits (t = tile_bits, sized to a core's cache): the tile's weights
// come from the low outcomes' Kronecker product, built once a block,
// times the high outcomes' factors in outcome order, so that each weight
// gets the same products in the same order as when the whole array is one
// Kronecker product.  The passes over the lowest bits run as the tile is
// built, chunk by chunk (2^9 patterns, in the first-level cache; the first
// three in registers), those over the tile's other bits inside the tile,
// those over the high bits after the last tile.  Each entry of the results
// therefore gets the same operations in the same order whatever the tile
// size: the same bits.
//
// Only the sets the reader asks for are summed: f(S) for |S| <= order needs,
// after the passes over the bits below b, the entries with at most `order`
// of those bits (any others above), and each pass adds into those only,
// reading only those.  Entries of f outside that set are left unspecified.
// A lane whose row takes the direct route (exp of its scores less the
// largest) gets its weights rewritten after the tiles and its sums redone
// from them.
#ifndef QUORVEL_EXT_ENGINE_PATTERN_SUMS_H
#define QUORVEL_EXT_ENGINE_PATTERN_SUMS_H

#include <cstdint>
#include <cstring>

#include "ext/engine/blocks.h"

namespace quorvel::engine::patterns {

// Rows are taken kLanes at a time, their pattern arrays interleaved
// (f[z * kLanes + l] for row l of the block), so that every step over the
// patterns is kLanes independent operations, which the compiler may also
// vectorise; each lane's operations are those of the row alone.
constexpr index kLanes = 2;

// The kLanes values of one pattern as one vector (the GCC/Clang vector
// extension: lane-wise IEEE arithmetic, so the same bits as kLanes scalar
// operations), read and written in place at any double's alignment.
typedef double Lanes
    __attribute__((vector_size(kLanes * sizeof(double)), aligned(sizeof(double)), may_alias));

inline Lanes& lanes_at(double* f, index z) noexcept {
    return *reinterpret_cast<Lanes*>(f + z * kLanes);
}

// The kLanes doubles at f + z * kLanes as one vector, read at any double's
// alignment (a copy: some compilers load a vector reference with an aligned
// instruction whatever its type's alignment says).
inline Lanes lanes_at(const double* f, index z) noexcept {
    Lanes v;
    std::memcpy(&v, f + z * kLanes, sizeof v);
    return v;
}

// What the reader of a block reads of each row's array f: order K in
// 1 .. kMaxOrder, the superset sums f(S) of the sets of at most K outcomes;
// kAllSets, those of every set; 0, nothing (log S and the sum only);
// kWeights, the weights f(z) of every pattern.
constexpr int kWeights = -1;
constexpr int kMaxOrder = 4;
constexpr int kAllSets = 64;

// The tile of the engine: 2^14 patterns of two rows, 256 KiB, with the
// low outcomes' product beside it a little over half of a 1 MiB cache.
constexpr int kTileBits = 14;

// Weights below this sum take the direct route: with the sum at least
// 2^-800 the terms that fall below the normal range (< 2^-1022) change it
// by less than 2^(m - 222) relative.
constexpr double kSmallestSum = 0x1p-800;

// One block of rows after block_moments: for row l < count, log S and
// 1 / the sum of its weights, so that f[S * kLanes + l] * inv[l] is the
// moment E[prod_{j in S} z_j] of row l.
struct Block {
    index count;
    double log_s[kLanes];
    double inv[kLanes];
    bool direct[kLanes];  // the row's theta is too large for its products
};

// One thread's arrays for block_moments (t = min(m, tile_bits)).
struct Arrays {
    const double* eta;    // kLanes * m: the block's linear predictors, row by row
    const double* tp;     // 2^m: the theta part of each pattern (constant associations)
    const double* etp;    // 2^m: exp(tp - its largest value)
    const double* etl;    // null, or kLanes * 2^m: each row's theta exponentials, interleaved
    const double* theta;  // kLanes * m(m-1)/2: each row's theta (with etl)
    double* tpl;          // 2^m scratch: one row's theta part (with etl)
    double* walk;         // 2^m scratch of the subset walks (with etl)
    double* f;            // kLanes * 2^m, out: weights or superset sums, interleaved
    double* f1;           // 2^m scratch: one row's scores
    double* low;          // kLanes * 2^t scratch (when m > t): the low outcomes' product
    double* tile;         // kLanes * 2^t scratch: one tile
    const std::uint32_t* sets;  // sparse_sets(m, order, .) for orders 1 .. kMaxOrder below m
};

// The 32-bit words of sparse_sets(m, ., .) for any order up to kMaxOrder.
index sets_size(int m) noexcept;

// sets[b] (b < 32) <- the count of the numbers below 2^b with at most
// `order` bits, and sets[32 ...] <- those numbers below 2^(m-1), in
// increasing order.  order in 1 .. kMaxOrder.
void sparse_sets(int m, int order, std::uint32_t* sets) noexcept;

// The block's rows, linear predictors in w.eta[l * m + j], given the theta
// part w.tp, its exponentials w.etp and their shift ttop, or each row's own
// exponentials w.etl (shift 0) and theta w.theta: w.f <- what `order`
// asks for of each row's array, b.log_s and b.inv as Block says.  b.count
// and b.direct are read.
void block_moments(int m, int tile_bits, const Arrays& w, double ttop, int order,
                   Block& b) noexcept;

}  // namespace quorvel::engine::patterns

#endif
