// The tiled, truncated pattern sums (pattern_sums.h) against the engine's
// earlier routine, kept here literally (one Kronecker product over the
// whole array, then every pass of Yates' transform over every entry): the
// same bits in every entry the reader's order keeps, for tiles of 2^2 to
// 2^14 patterns, every order, shared and per-row theta exponentials, and
// rows that take the direct route.  And the engine's results do not depend
// on what its workspace held before: no reader reads an entry that its
// order leaves unspecified.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ext/engine/assoc_theta.h"
#include "ext/engine/engine.h"
#include "ext/engine/pattern_sums.h"

namespace {

namespace eng = quorvel::engine;
namespace pat = quorvel::engine::patterns;
using eng::index;
using pat::kLanes;
using pat::Lanes;
using pat::lanes_at;

// ---- the earlier routine, literally (tests only) ----------------------

double nan() noexcept { return std::numeric_limits<double>::quiet_NaN(); }

// Patterns of nvar binary outcomes: bit j of a pattern z is outcome j, so three outcomes give z =
// 0 .. 7.
index rows_of(int nvar) noexcept { return index{1} << nvar; }

// The buffers of one block_moments call. f and etl hold pattern z of lane l at [z * kLanes + l],
// while eta holds m values row after row. A null etl selects the shared exponentials etp;
// otherwise theta has to be set too, because the direct route rebuilds a row's sums from it.
struct Work {
    double* tp;
    double* etp;
    double* f;
    double* f1;
    double* eta;
    double* theta;
    double* etl;
    double* tpl;
    double* walk;
};

// One row by scores in log space, for rows whose product weights cannot be used. The weights are
// taken relative to the largest score, so the largest is exactly 1 and log S is top + log(sum). f
// is written with stride kLanes, which leaves the other lane's entries alone.
double direct_row(index m, const double* eta, const double* tp, double* scores, double* f,
                  double* sum) noexcept {
    const index rows = rows_of(static_cast<int>(m));
    scores[0] = 0.0;
    for (index z = 1; z < rows; ++z) {
        const auto bits = static_cast<std::uint32_t>(z);
        // Clearing the lowest set bit gives a smaller pattern whose score is already there: z = 6
        // (binary 110) is scores[4] + eta[1].
        scores[z] = scores[bits & (bits - 1)] + eta[__builtin_ctz(bits)];
    }
    double top = -std::numeric_limits<double>::infinity();
    for (index z = 0; z < rows; ++z) {
        scores[z] += tp[z];
        // A NaN score fails this comparison and is passed over; it still reaches the sum through
        // exp below, so the row's log S becomes NaN.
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

// A lane whose weights sum to less than this has lost too much to underflow and is redone by
// direct_row. The bound lies far above the smallest normal double, 2^-1022.
constexpr double kSmallestSum = 0x1p-800;

// Builds every pattern's weight as a product over the outcomes, multiplies in the theta part, sums
// each lane, and redoes unusable lanes by direct_row. With moments, f[z] ends as the sum of the
// weights of all patterns that contain z; without, f keeps the weights themselves.
void block_moments(index m, const Work& w, double ttop, bool moments, pat::Block& b) noexcept {
    const index rows = rows_of(static_cast<int>(m));
    double* f = w.f;
    double shift[kLanes];
    for (index l = 0; l < kLanes; ++l) {
        // The shared exponentials were divided by exp(ttop), so log S has to get ttop back.
        shift[l] = ttop;
        f[l] = 1.0;
    }
    for (index j = 0; j < m; ++j) {
        Lanes one, zero;  // the factors of z_j = 1 and z_j = 0
        for (index l = 0; l < kLanes; ++l) {
            // An absent row gets e = 0 and so the factors 1 and 1, which keeps its lane finite.
            const double e = l < b.count ? w.eta[l * m + j] : 0.0;
            // The larger of the two factors is made 1, and the shift takes up the rest, so no
            // product can overflow. For e = 2 the factors are 1 and exp(-2) and the shift grows by
            // 2; for e = -2 they are exp(-2) and 1 and the shift stays.
            const double u = std::exp(-std::fabs(e));
            one[l] = e > 0.0 ? 1.0 : u;
            zero[l] = e > 0.0 ? u : 1.0;
            shift[l] += e > 0.0 ? e : 0.0;
        }
        // Before step j the first 2^j entries are filled; the step doubles that. lo is a copy, so
        // overwriting the lower entry does not disturb the pair.
        const index half = index{1} << j;
        for (index z = 0; z < half; ++z) {
            const Lanes lo = lanes_at(f, z);
            lanes_at(f, z + half) = lo * one;
            lanes_at(f, z) = lo * zero;
        }
    }
    Lanes total;
    if (w.etl == nullptr) {
        // The sum starts from entry 0 and adds in ascending z. Rounding depends on that order, and
        // the tests compare bits.
        total = lanes_at(f, 0) * w.etp[0];
        lanes_at(f, 0) = total;
        for (index z = 1; z < rows; ++z) {
            const Lanes v = lanes_at(f, z) * w.etp[z];
            lanes_at(f, z) = v;
            total += v;
        }
    } else {
        total = lanes_at(f, 0) * lanes_at(w.etl, 0);
        lanes_at(f, 0) = total;
        for (index z = 1; z < rows; ++z) {
            const Lanes v = lanes_at(f, z) * lanes_at(w.etl, z);
            lanes_at(f, z) = v;
            total += v;
        }
    }
    double sum[kLanes];
    for (index l = 0; l < kLanes; ++l) sum[l] = total[l];
    for (index l = 0; l < b.count; ++l) {
        // The negated comparison also catches a NaN sum, which a plain sum < kSmallestSum would
        // let through.
        if (!(sum[l] >= kSmallestSum) || !std::isfinite(shift[l]) || b.direct[l]) {
            const double* tp = w.tp;
            // With per-row theta only exponentials are at hand, so the row's log-scale sums are
            // rebuilt in tpl from its own pairs.
            if (w.etl != nullptr) {
                eng::assoc::theta_sums(m, w.theta + l * eng::pair_count(static_cast<int>(m)),
                                       w.tpl, w.walk);
                tp = w.tpl;
            }
            // This replaces lane l of f and its sum together, so that inv below belongs to the new
            // weights.
            b.log_s[l] = direct_row(m, w.eta + l * m, tp, w.f1, f + l, &sum[l]);
        } else {
            b.log_s[l] = shift[l] + std::log(sum[l]);
        }
        b.inv[l] = 1.0 / sum[l];
    }
    if (!moments) return;
    // Each pass adds the entry with the bit set to the one without it. For m = 2 the first pass
    // does f0 += f1 and f2 += f3, the second f0 += f2 and f1 += f3: f0 is then the total and f1
    // the weight of outcome 0 being 1.
    for (index bit = 1; bit < rows; bit <<= 1)
        for (index base = 0; base < rows; base += 2 * bit)
            for (index z = base; z < base + bit; ++z) {
                const Lanes hi = lanes_at(f, z + bit);
                lanes_at(f, z) += hi;
            }
}

// ---- inputs -------------------------------------------------------------

// One block's inputs: linear predictors, the shared theta part or each
// row's, and the rows' direct flags, as the engine makes them.
struct Inputs {
    // eta always has room for kLanes rows, even when count is 1. theta and etl stay empty for a
    // shared theta, and that emptiness is how the runners tell the two cases apart.
    int m;
    index count;
    std::vector<double> eta, tp, etp, theta, etl;
    double ttop = 0.0;
    bool direct[kLanes] = {false, false};
};

enum class Kind { plain, large, nan_eta, per_row, per_row_large };

Inputs make_inputs(std::mt19937& gen, int m, index count, Kind kind) {
    std::normal_distribution<double> normal(0.0, 1.0);
    Inputs in{m, count, {}, {}, {}, {}, {}};
    const index rows = rows_of(m), pairs = eng::pair_count(m);
    in.eta.resize(static_cast<std::size_t>(kLanes * m));
    for (double& e : in.eta) e = 0.7 * normal(gen);
    std::vector<double> theta(static_cast<std::size_t>(pairs));
    for (double& t : theta) t = 0.3 * normal(gen);
    // For m = 2 the pattern weights are exp(-1200), exp(-600), exp(-600) and, with theta, again
    // about 0; their sum is near 2^-865. With m = 1 there is no pair, and the plain draws stay.
    if (kind == Kind::large && m >= 2) {
        // row 0: eta 600 on every outcome, theta -1200 on every pair: its
        // product weights sum below 2^-800, the direct route
        for (index j = 0; j < m; ++j) in.eta[j] = 600.0;
        std::fill(theta.begin(), theta.end(), -1200.0);
    }
    // The NaN goes to outcome 0 of the block's last row, so in a full block row 0 stays ordinary
    // and must come out unaffected by its neighbour.
    if (kind == Kind::nan_eta) in.eta[static_cast<std::size_t>(count - 1) * m] = nan();
    std::vector<double> scratch(static_cast<std::size_t>(rows + pairs + 1));
    in.tp.resize(static_cast<std::size_t>(rows));
    in.etp.resize(static_cast<std::size_t>(rows));
    eng::assoc::theta_sums(m, theta.data(), in.tp.data(), scratch.data());
    double top = -std::numeric_limits<double>::infinity();
    for (double v : in.tp) top = std::max(top, v);
    // Scaled by the largest sum, the exponentials are at most 1; ttop carries the scale.
    for (index z = 0; z < rows; ++z) in.etp[z] = std::exp(in.tp[z] - top);
    in.ttop = top;
    if (kind == Kind::per_row || kind == Kind::per_row_large) {
        in.theta.resize(static_cast<std::size_t>(kLanes * pairs));
        for (double& t : in.theta) t = 0.3 * normal(gen);
        // Only row 0 is made large. With m = 4 each of its 6 pairs is 101, 606 in all, while row 1
        // keeps its small draws.
        if (kind == Kind::per_row_large)  // beyond the products' bound: direct
            for (index a = 0; a < pairs; ++a) in.theta[a] = 600.0 / pairs + 1.0;
        in.etl.assign(static_cast<std::size_t>(kLanes * rows), 1.0);
        for (index l = 0; l < kLanes; ++l) {
            if (l < count)
                in.direct[l] = !eng::assoc::theta_products(m, in.theta.data() + l * pairs,
                                                           in.etl.data() + l, kLanes,
                                                           scratch.data());
            // Absent and refused lanes are set to 1, so both routines multiply by the same
            // harmless values there, whatever a refused call left behind.
            if (l >= count || in.direct[l])
                for (index z = 0; z < rows; ++z) in.etl[z * kLanes + l] = 1.0;
        }
        // The top found above belongs to the shared theta; per-row exponentials have no such
        // common scale to add back.
        in.ttop = 0.0;
    }
    return in;
}

struct Result {
    pat::Block b;
    std::vector<double> f;
};

// Work holds plain pointers, hence the const_casts; eta, tp, etp and etl are only read.
Result run_old(const Inputs& in, bool moments) {
    const index rows = rows_of(in.m);
    Result r{{in.count, {}, {}, {in.direct[0], in.direct[1]}},
             std::vector<double>(static_cast<std::size_t>(kLanes * rows))};
    std::vector<double> f1(rows), tpl(rows), walk(rows);
    const bool per_row = !in.etl.empty();
    const Work w{const_cast<double*>(in.tp.data()), const_cast<double*>(in.etp.data()),
                 r.f.data(), f1.data(), const_cast<double*>(in.eta.data()),
                 per_row ? const_cast<double*>(in.theta.data()) : nullptr,
                 per_row ? const_cast<double*>(in.etl.data()) : nullptr, tpl.data(), walk.data()};
    block_moments(in.m, w, in.ttop, moments, r.b);
    return r;
}

// The new routine on arrays that start as NaN and then hold another
// block's results, so that an entry read but not written shows.
struct NewRunner {
    // The arrays live as long as the runner and are not reset between calls. low and tile hold one
    // tile, or the whole array when m is smaller than tile_bits.
    int m, tile_bits, order;
    std::vector<double> f, f1, low, tile, tpl, walk;
    std::vector<std::uint32_t> sets;

    NewRunner(int m_, int tile_bits_, int order_)
        : m(m_), tile_bits(tile_bits_), order(order_),
          f(static_cast<std::size_t>(kLanes * rows_of(m_)), nan()),
          f1(static_cast<std::size_t>(rows_of(m_)), nan()),
          low(static_cast<std::size_t>(kLanes * rows_of(std::min(m_, tile_bits_))), nan()),
          tile(low.size(), nan()),
          tpl(f1.size()),
          walk(f1.size()),
          sets(static_cast<std::size_t>(pat::sets_size(m_))) {
        // The lists are built only for orders from 1 to kMaxOrder that are below m; otherwise sets
        // stays zero.
        if (order >= 1 && order <= pat::kMaxOrder && order < m) pat::sparse_sets(m, order, sets.data());
    }

    Result operator()(const Inputs& in) {
        Result r{{in.count, {}, {}, {in.direct[0], in.direct[1]}}, {}};
        const bool per_row = !in.etl.empty();
        const pat::Arrays a{in.eta.data(), in.tp.data(), in.etp.data(),
                            per_row ? in.etl.data() : nullptr,
                            per_row ? in.theta.data() : nullptr,
                            tpl.data(), walk.data(), f.data(), f1.data(), low.data(), tile.data(),
                            sets.data()};
        pat::block_moments(m, tile_bits, a, in.ttop, order, r.b);
        // A copy, because the next call writes over f.
        r.f = f;
        return r;
    }
};

// Unlike ==, this accepts a NaN with the same bits and tells 0 from -0.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Compares the entries that `order` keeps, lanes of the block's rows only.
void expect_same(const Result& want, const Result& got, int m, int order) {
    for (index l = 0; l < want.b.count; ++l) {
        EXPECT_TRUE(same_bits(want.b.log_s[l], got.b.log_s[l])) << "log S, lane " << l;
        EXPECT_TRUE(same_bits(want.b.inv[l], got.b.inv[l])) << "1 / sum, lane " << l;
    }
    // Order 0 asks for log S and 1 / sum alone, so f is not compared.
    if (order == 0) return;
    index bad = 0, first = -1;
    for (index z = 0; z < rows_of(m); ++z) {
        // Order 2 compares pattern 5 (binary 101) but skips 7, which has three bits. For kWeights
        // every entry counts.
        if (order != pat::kWeights && __builtin_popcountll(static_cast<unsigned long long>(z)) > order)
            continue;
        for (index l = 0; l < want.b.count; ++l)
            if (!same_bits(want.f[z * kLanes + l], got.f[z * kLanes + l])) {
                // Mismatches are counted and reported once, since a single fault could otherwise
                // print a message for each of up to 2^18 patterns.
                if (bad++ == 0) first = z;
            }
    }
    EXPECT_EQ(bad, 0) << "entries differ, the first at pattern " << first;
}

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::plain: return "plain";
        case Kind::large: return "direct (weights underflow)";
        case Kind::nan_eta: return "direct (NaN predictor)";
        case Kind::per_row: return "per-row theta";
        case Kind::per_row_large: return "per-row theta, direct";
    }
    return "";
}

TEST(PatternSums, TilesAndTruncationGiveTheEarlierRoutinesBits) {
    // m around and above the tile: m = 1 .. 9 with tiles of 2^2 and 2^3
    // patterns (one to 128 tiles), m = 13 .. 16 with 2^4, 2^10 (two chunks
    // a tile) and the engine's 2^14, m = 17 and 18 with the engine's.  Every order, a full or half block, every kind of
    // input; the new routine runs twice on one set of arrays (the second
    // time over the first's results), the old once per input.
    struct Case {
        int m_from, m_to;
        std::vector<int> tile_bits;
    };
    const Case cases[] = {{1, 9, {2, 3}}, {13, 16, {4, 10, pat::kTileBits}},
                          {17, 18, {pat::kTileBits}}};
    const int orders[] = {pat::kWeights, 0, 1, 2, 3, 4, pat::kAllSets};
    const Kind kinds[] = {Kind::plain, Kind::large, Kind::nan_eta, Kind::per_row,
                          Kind::per_row_large};
    std::mt19937 gen(20261226);
    for (const Case& c : cases)
        for (int m = c.m_from; m <= c.m_to; ++m)
            for (int t : c.tile_bits)
                for (int order : orders) {
                    // One runner serves all five kinds and both counts. Only its first call meets
                    // the NaN fill, and each half block runs on arrays that still hold a full
                    // block's results.
                    NewRunner run(m, t, order);
                    for (Kind kind : kinds)
                        for (index count : {index{2}, index{1}}) {
                            SCOPED_TRACE("m = " + std::to_string(m) + ", tile 2^" +
                                         std::to_string(t) + ", order " + std::to_string(order) +
                                         ", " + kind_name(kind) + ", rows " +
                                         std::to_string(count));
                            const Inputs in = make_inputs(gen, m, count, kind);
                            // The old routine's passes run only for positive orders; otherwise its
                            // f keeps the plain weights.
                            const Result want = run_old(in, order > 0);
                            expect_same(want, run(in), m, order);
                        }
                }
}

TEST(PatternSums, SparseSetsAreTheNumbersWithFewBitsInOrder) {
    // Against a plain filter of 0 .. 2^(m-1) - 1.
    for (int m : {1, 2, 5, 12})
        for (int order = 1; order <= pat::kMaxOrder; ++order) {
            SCOPED_TRACE(std::to_string(m) + ", " + std::to_string(order));
            std::vector<std::uint32_t> sets(static_cast<std::size_t>(pat::sets_size(m)));
            pat::sparse_sets(m, order, sets.data());
            std::vector<std::uint32_t> want;
            for (std::uint32_t z = 0; z < (1u << (m - 1)); ++z)
                if (__builtin_popcount(z) <= order) want.push_back(z);
            // The numbers start at entry 32, after the counts. This must hold before the
            // comparison below, which would otherwise read past the end.
            ASSERT_LE(want.size() + 32, sets.size());
            EXPECT_TRUE(std::equal(want.begin(), want.end(), sets.begin() + 32));
            for (int b = 0; b < m; ++b) {
                const auto below = std::count_if(want.begin(), want.end(),
                                                 [&](std::uint32_t z) { return z < (1u << b); });
                // Entry b counts the listed numbers below 2^b. For m = 5 and order 1 the list is
                // 0, 1, 2, 4, 8, so the entries for b = 0 .. 4 are 1, 2, 3, 4, 5.
                EXPECT_EQ(sets[b], static_cast<std::uint32_t>(below)) << "b = " << b;
            }
        }
}

}  // namespace
