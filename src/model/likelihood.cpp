// likelihood.cpp - the three totals of the joint log-likelihood, written
// once for the three model forms (cloga_, clogb_, clogc_, the log-posterior
// routines and the samplers all run it).
//
// Definition.  For each observation the normalising sum S_i adds, row by row
// of the pattern table, exp of the raw pattern score (no maximum subtracted,
// no log-sum-exp: a score above the overflow limit of exp makes T_norm +Inf):
//     q = 0;  q = q + eta_ij z_j, j = 1..m;
//             q = q + (theta_jk z_j) z_k, pairs (1,2), (1,3), ..., (m-1,m);
//     S = S + exp(q).
// T_norm adds log S_i, T_lin adds eta_ij y_ij and T_int (theta_jk y_ij) y_ik,
// each in observation order.
//
// The evaluation below gives the same bits as those sums written literally;
// the cost is at most one exponential per non-zero row and observation and
// one logarithm per observation, plus a few vector additions.  Why each
// shortcut is exact:
//  - eta_ij is a deterministic sum, so it is built once per observation.
//  - With every eta_ij and theta_jk finite and the standard 0/1 table, a
//    term whose pattern entry is 0 is +0 or -0, and a term whose entries are
//    1 is eta_ij or theta_jk exactly.  q starts at +0 and a round-to-nearest
//    sum is -0 only when both addends are -0, so q is never -0, and adding
//    +-0 to it changes nothing (Inf + +-0 = Inf included).  The score is
//    therefore the chain of the non-zero terms alone, in the literal order;
//    the all-zero row scores +0 and contributes exp(+0) = 1 exactly.
//  - The eta part of a row's score equals that of its parent row, the row
//    with its last 1 cleared, plus one eta: the parent's partial sum is
//    reused.  In table order the parent is the latest row with one 1 fewer.
//  - The pair terms of a row are the same for every observation and are
//    added in the same order: they run across a batch of observations in
//    vector lanes, the same IEEE addition in every lane.  So do the
//    additions of the row's exponentials to the sums S_i.
//  - In model A every outcome has the same linear predictor, so the m rows
//    with a single 1 all score +0 + eta_i: one exponential serves them all.
//  - Observations whose linear predictors are bit-identical share S_i and
//    log S_i (theta is fixed within a call): a small table of recently seen
//    eta vectors, compared bit for bit, reuses them.
// Every exponential and logarithm is the scalar std::exp / std::log of the
// same argument as in the literal sums.  An observation with a non-finite
// eta_ij takes the literal sums; non-finite theta, a table that is not the
// standard pattern table, or m outside 1..30 send the whole call there.
// Nothing is allocated: all buffers are fixed-size locals.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "model/model.h"
#include "model/pattern_walk.h"

// glibc's <sys/platform/x86.h> uses C's _Bool, which clang++ rejects: clang
// builds (the fuzz and clang sanitizer builds) take the base kernel.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && \
    !defined(__clang__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define QUORVEL_LIKELIHOOD_AVX 1
#else
#define QUORVEL_LIKELIHOOD_AVX 0
#endif

// In position-independent ELF code the calls of exp and log go through the
// global offset table directly instead of the PLT's extra jump: the same
// functions of the C library, one branch fewer per exponential.
#if QUORVEL_LIKELIHOOD_AVX && defined(__PIC__) && defined(__ELF__)
extern "C" double exp(double) noexcept __attribute__((noplt));
extern "C" double log(double) noexcept __attribute__((noplt));
#endif

namespace quorvel::model {
namespace {

using model::for_each_pair;

constexpr index kMaxVar = 30;      // largest m with a pattern table
constexpr index kLanes = 32;       // most observations scored side by side
constexpr index kSlots = 64;       // entries of the table of eta vectors

// v[k] * 0 is +-0 for finite v[k] and NaN otherwise: one test for the lot.
bool all_finite(const double* v, index n) noexcept {
    double z = 0.0;
    for (index k = 0; k < n; ++k) z = z + v[k] * 0.0;
    return z == 0.0;
}

// True when patterns holds exactly the table of fill_patterns for m.
bool standard_table(const int* patterns, index m, index rows) noexcept {
    for (index j = 0; j < m; ++j) {
        const int* column = patterns + j * rows;
        const index shift = m - 1 - j;
        for (index r = 0; r < rows; ++r)
            if (column[r] != static_cast<int>((r >> shift) & 1)) return false;
    }
    return true;
}

// log S_i by the literal sums, with eta_i built once.
double literal_log_sum(const Data& d, const double* eta_i, const double* theta,
                       index rows) noexcept {
    const index m = d.nvar;
    double s = 0.0;
    for (index r = 0; r < rows; ++r) {
        const int* z = d.patterns + r;  // z[j * rows] is entry (r, j)
        double q = 0.0;
        for (index j = 0; j < m; ++j) q = q + eta_i[j] * static_cast<double>(z[j * rows]);
        for_each_pair(m, [&](index j, index k, index pair) {
            q = q + theta[pair] * static_cast<double>(z[j * rows]) *
                        static_cast<double>(z[k * rows]);
        });
        s = s + std::exp(q);
    }
    return std::log(s);
}

// ones_of_row(r) from ones_of_row(r - 1) in ones[0..c), for r >= 1: row r
// ends in t = ctz(r) 0s where row r - 1 ends in t 1s, its last t entries
// (columns m - t .. m - 1); those go, and column m - 1 - t follows.  Walking
// the table in order, a row's columns cost O(1) instead of O(c).
inline index next_ones_of_row(std::uint32_t r, index m, index* ones, index c) noexcept {
    const index t = __builtin_ctz(r);
    c = c - t;
    ones[c] = m - 1 - t;
    return c + 1;
}

// Up to kLanes observations with finite eta, scored together.
struct Batch {
    alignas(32) double eta[kMaxVar][kLanes];  // eta[j][l]: eta_j of lane l
    index count;
    bool shared;  // eta_1 .. eta_m of each lane the same bits (model A)
    double log_s[kLanes];
};

// batch.log_s[l] <- log S of lane l, finite eta and theta, standard table.
// V is a vector of W doubles; the first NV * W lanes run as NV vectors,
// enough independent additions to cover the latency of one.
template <class V, index W, index NV>
__attribute__((always_inline)) inline void batch_kernel(Batch& b, index m, index rows,
                                                        const double* theta,
                                                        const index* pair_row) noexcept {
    constexpr index nv = NV;
    static_assert(NV * W <= kLanes, "batch too small for the kernel");
    if (b.count < nv * W)  // idle lanes score zeros; their exp is never taken
        for (index j = 0; j < m; ++j)
            for (index l = b.count; l < nv * W; ++l) b.eta[j][l] = 0.0;
    V prefix[kMaxVar + 1][nv];  // eta part of the latest row with c ones
#pragma GCC unroll 8
    for (index v = 0; v < nv; ++v) prefix[0][v] = V{} * 0.0;  // +0 in every lane
    // The running sums S, one lane each, added as vectors; idle lanes add
    // terms of +0 and their sums are never read.
    V s[nv];
#pragma GCC unroll 8
    for (index v = 0; v < nv; ++v) s[v] = V{} + 1.0;  // 0 + exp(+0): the all-zero row
    alignas(32) double score[kLanes];
    alignas(32) double term[kLanes];    // exp of the current row's score
    alignas(32) double single[kLanes];  // exp of the score of the rows with a single 1, when shared
    for (index l = b.count; l < nv * W; ++l) term[l] = single[l] = 0.0;
    const auto add_terms = [&](const double* t) {
#pragma GCC unroll 8
        for (index v = 0; v < nv; ++v) {
            V e;
            std::memcpy(&e, t + v * W, sizeof e);
            s[v] = s[v] + e;
        }
    };
    bool have_single = false;
    index ones[kMaxVar];
    index c = 0;  // ones[0..c) are the columns holding a 1 in row r (ones_of_row)
    for (index r = 1; r < rows; ++r) {
        c = next_ones_of_row(static_cast<std::uint32_t>(r), m, ones, c);
        const double* eta_last = b.eta[ones[c - 1]];
        V q[nv];
#pragma GCC unroll 8
        for (index v = 0; v < nv; ++v) {
            V e;
            std::memcpy(&e, eta_last + v * W, sizeof e);
            prefix[c][v] = prefix[c - 1][v] + e;
            q[v] = prefix[c][v];
        }
        for_each_pair_of_ones(c, [&](index a, index e) {  // theta_jk, j = ones[a], k = ones[e]
            const double th = theta[pair_row[ones[a]] + ones[e]];
            V tv;
#pragma GCC unroll 4
            for (index w = 0; w < W; ++w) tv[w] = th;
#pragma GCC unroll 8
            for (index v = 0; v < nv; ++v) q[v] = q[v] + tv;
        });
        std::memcpy(score, q, sizeof q);
        if (c == 1 && b.shared) {  // every row with a single 1 scores +0 + eta: one exp for all
            if (!have_single)
                for (index l = 0; l < b.count; ++l) single[l] = std::exp(score[l]);
            have_single = true;
            add_terms(single);
            continue;
        }
        // The exponentials of the row first, then its additions: no running
        // sum is live across the calls.
#pragma GCC unroll 4
        for (index l = 0; l < b.count; ++l) term[l] = std::exp(score[l]);
        add_terms(term);
    }
    alignas(32) double sum[kLanes];
    std::memcpy(sum, s, sizeof s);
    for (index l = 0; l < b.count; ++l) b.log_s[l] = std::log(sum[l]);
}

typedef double Vec2 __attribute__((vector_size(2 * sizeof(double))));

void batch_log_sums_base(Batch& b, index m, index rows, const double* theta,
                         const index* pair_row) noexcept {
    batch_kernel<Vec2, 2, 8>(b, m, rows, theta, pair_row);
}

#if QUORVEL_LIKELIHOOD_AVX
// The same additions four lanes at a time where the processor has AVX
// (asked of the C library's own processor-feature table, no cpuid here).
typedef double Vec4 __attribute__((vector_size(4 * sizeof(double))));

__attribute__((target("avx"))) void batch_log_sums_avx(Batch& b, index m, index rows,
                                                       const double* theta,
                                                       const index* pair_row) noexcept {
    batch_kernel<Vec4, 4, 8>(b, m, rows, theta, pair_row);
}
#endif

// A kernel and the number of lanes it scores at once.
struct BatchLogSums {
    void (*run)(Batch&, index, index, const double*, const index*) noexcept;
    index lanes;
};

constexpr BatchLogSums kBase{batch_log_sums_base, 16};
#if QUORVEL_LIKELIHOOD_AVX
constexpr BatchLogSums kAvx{batch_log_sums_avx, 32};
#endif

// The widest kernel this processor runs.
BatchLogSums batch_log_sums() noexcept {
#if QUORVEL_LIKELIHOOD_AVX
    if (CPU_FEATURE_ACTIVE(AVX)) return kAvx;
#endif
    return kBase;
}

// Recently seen eta vectors with their log S, in sets of kWays entries.  A
// pending entry waits for the lane of the current batch that computes it.
struct Memo {
    double eta[kSlots][kMaxVar];
    double log_s[kSlots];
    int lane[kSlots];  // -2 empty, -1 known, >= 0 pending in that lane
    index victim;      // the way replaced next when a set is full
};

constexpr index kWays = 4;

// The first slot of the set of eta_i, from its first and last linear
// predictor (a collision costs only a recomputation).
index set_of(const double* eta_i, index m) noexcept {
    std::uint64_t first, last;
    std::memcpy(&first, eta_i, sizeof first);
    std::memcpy(&last, eta_i + (m - 1), sizeof last);
    const std::uint64_t h = first * 0x9E3779B97F4A7C15u ^ last * 0xC2B2AE3D27D4EB4Fu;
    return static_cast<index>(h >> 60) * kWays;  // 16 sets of 4
}

bool same_bits(const double* a, const double* b, index m) noexcept {
    for (index j = 0; j < m; ++j) {
        std::uint64_t u, v;
        std::memcpy(&u, a + j, sizeof u);
        std::memcpy(&v, b + j, sizeof v);
        if (u != v) return false;
    }
    return true;
}

// T_lin and T_int of observation i, added literally.
void add_observed(const Data& d, const double* eta_i, const double* theta, index i,
                  Totals& t) noexcept {
    const index m = d.nvar;
    const int* y = d.y + i;  // y[j * nobs] is outcome j of observation i
    for (index j = 0; j < m; ++j)
        t.t_lin = t.t_lin + eta_i[j] * static_cast<double>(y[j * d.nobs]);
    for_each_pair(m, [&](index j, index k, index pair) {
        t.t_int = t.t_int + theta[pair] * static_cast<double>(y[j * d.nobs]) *
                                static_cast<double>(y[k * d.nobs]);
    });
}

template <class Form>
Totals literal_totals(const Data& d, const double* beta) noexcept {
    Totals t{0.0, 0.0, 0.0};
    const index m = d.nvar;
    const index rows = pattern_rows(d.nvar);
    const double* theta = beta + Form::interaction_base(d.ncov, d.nvar);
    if (m < 1 || m > kMaxVar) {  // at most one row, or none: rebuild each eta
        for (index i = 0; i < d.nobs; ++i) {
            double s = 0.0;
            for (index r = 0; r < rows; ++r) {
                const int* z = d.patterns + r;
                double q = 0.0;
                for (index j = 0; j < m; ++j)
                    q = q + Form::eta(d, beta, i, j) * static_cast<double>(z[j * rows]);
                s = s + std::exp(q);  // m = 0: the empty pattern, no pair term
            }
            t.t_norm = t.t_norm + std::log(s);
            // Indexed from d.y itself: with m = 0 y may be an empty (null) array.
            const int* y = d.y;
            for (index j = 0; j < m; ++j)
                t.t_lin = t.t_lin +
                          Form::eta(d, beta, i, j) * static_cast<double>(y[j * d.nobs + i]);
            for_each_pair(m, [&](index j, index k, index pair) {
                t.t_int = t.t_int + theta[pair] * static_cast<double>(y[j * d.nobs + i]) *
                                        static_cast<double>(y[k * d.nobs + i]);
            });
        }
        return t;
    }
    double eta_i[kMaxVar];
    for (index i = 0; i < d.nobs; ++i) {
        Form::linear_predictors(d, beta, i, eta_i);
        t.t_norm = t.t_norm + literal_log_sum(d, eta_i, theta, rows);
        add_observed(d, eta_i, theta, i, t);
    }
    return t;
}

// One block of observations on the fast path: their outcomes as Doubles
// and, per observation, where its log S_i comes from.
struct Block {
    Batch batch;                              // linear predictors, lane l = observation l
    alignas(32) double y[kMaxVar][kLanes];    // y[j][l]: outcome j of observation l
    int lane[kLanes];                         // >= 0: lane of the batch; -1: log_s[l]
    double log_s[kLanes];
    index slots[kLanes];                      // memo entries the batch completes
    index count;                              // observations of the block
};

// Observations looked at before the memo is given up when none repeats.
constexpr index kMemoTrial = 128;

// The short element-wise loops of a block stay loops (as calls of memcpy
// they would cost more than they move) and are vectorised at -O2 as well.
// The helpers of evaluate carry the same options as evaluate itself and are
// inlined into it: GCC inlines nothing across differing options, and only
// inlined do the running sums stay in registers (through a reference they
// would be stored to memory at every step of their chains).
#if defined(__GNUC__) && !defined(__clang__)
#define QUORVEL_BLOCK_OPTIONS \
    __attribute__((optimize("no-tree-loop-distribute-patterns", "vect-cost-model=dynamic")))
#define QUORVEL_BLOCK_HELPER                                                               \
    __attribute__((optimize("no-tree-loop-distribute-patterns", "vect-cost-model=dynamic"), \
                   always_inline)) inline
#else
#define QUORVEL_BLOCK_OPTIONS
#define QUORVEL_BLOCK_HELPER inline
#endif

// The state of one evaluation on the fast path other than its running sums
// (the block and the memo's entries are written before they are read, so
// they start uninitialised).
struct Pass {
    const Data& d;
    const double* theta;
    index m, rows;
    BatchLogSums kernel;
    index pair_row[kMaxVar];  // theta[pair_row[j] + k] is theta_jk (0-based j < k)
    Block w;
    Memo memo;
    bool use_memo = true;
    index hits = 0;

    Pass(const Data& data, const double* th, BatchLogSums k) noexcept
        : d(data), theta(th), m(data.nvar), rows(pattern_rows(data.nvar)), kernel(k) {
        for (index j = 0; j < m; ++j) pair_row[j] = j * (2 * m - j - 1) / 2 - j - 1;
        for (index e = 0; e < kSlots; ++e) memo.lane[e] = -2;
        memo.victim = 0;
    }
};

// Linear predictors and outcomes of observations i0 .. i0 + nb - 1.
template <class Form>
QUORVEL_BLOCK_HELPER void load_block(Pass& p, const double* beta, index i0, index nb) noexcept {
    Block& w = p.w;
    Form::linear_predictor_block(p.d, beta, i0, nb, &w.batch.eta[0][0], kLanes);
    w.batch.shared = Form::same_eta_for_all_outcomes;
    w.count = nb;
    for (index j = 0; j < p.m; ++j) {
        const int* yj = p.d.y + j * p.d.nobs + i0;
        for (index l = 0; l < nb; ++l) w.y[j][l] = static_cast<double>(yj[l]);
    }
}

// True when every linear predictor of the block is finite: four partial
// sums of eta * 0 are +-0 then, NaN otherwise (the order does not matter
// for that).
QUORVEL_BLOCK_HELPER bool block_finite(const Pass& p) noexcept {
    const Batch& b = p.w.batch;
    double z[4] = {0.0, 0.0, 0.0, 0.0};
    for (index j = 0; j < p.m; ++j)
        for (index l = 0; l < p.w.count; ++l) z[l & 3] = z[l & 3] + b.eta[j][l] * 0.0;
    return (z[0] + z[1]) + (z[2] + z[3]) == 0.0;
}

// T_lin and T_int of observation l of the block, added literally.
QUORVEL_BLOCK_HELPER void add_observed_lane(const Pass& p, index l, Totals& t) noexcept {
    const Block& w = p.w;
    for (index j = 0; j < p.m; ++j) t.t_lin = t.t_lin + w.batch.eta[j][l] * w.y[j][l];
    for_each_pair(p.m, [&](index j, index k, index pair) {
        t.t_int = t.t_int + p.theta[pair] * w.y[j][l] * w.y[k][l];
    });
}

// Every observation of the block a lane of its own: three running sums in
// one loop with T_norm's, so that their latencies overlap.
QUORVEL_BLOCK_HELPER void score_every_lane(Pass& p, Totals& t) noexcept {
    Batch& b = p.w.batch;
    b.count = p.w.count;
    p.kernel.run(b, p.m, p.rows, p.theta, p.pair_row);  // leaves lanes 0 .. count - 1 as they were
    for (index l = 0; l < p.w.count; ++l) {
        t.t_norm = t.t_norm + b.log_s[l];
        add_observed_lane(p, l, t);
    }
}

// The memo entry of eta_i: found (its slot), or a slot reserved for it
// (free), or neither when its set is full of pending entries.
struct MemoLookup {
    index found = -1;
    index free = -1;
};

QUORVEL_BLOCK_HELPER MemoLookup memo_lookup(Memo& memo, const double* eta_i, index m) noexcept {
    MemoLookup r;
    const index set = set_of(eta_i, m);
    for (index e = set; e < set + kWays; ++e) {
        const int state = memo.lane[e];
        if (state == -2) {
            if (r.free < 0) r.free = e;
        } else if (same_bits(memo.eta[e], eta_i, m)) {
            r.found = e;
            return r;
        }
    }
    if (r.free < 0) {  // replace a known entry; pending ones stay till the block ends
        for (index k = 0; k < kWays && r.free < 0; ++k) {
            const index e = set + (memo.victim + k) % kWays;
            if (memo.lane[e] == -1) r.free = e;
        }
        memo.victim = (memo.victim + 1) % kWays;
    }
    return r;
}

// Where each observation's log S_i comes from: the literal sums (a
// non-finite eta), the memo, or a lane of the batch, the lanes still to be
// scored packed to the front.  Returns the number of lanes to score.
QUORVEL_BLOCK_HELPER index assign_lanes(Pass& p, bool finite, index& nslots) noexcept {
    Block& w = p.w;
    Batch& b = w.batch;
    double eta_i[kMaxVar];
    index count = 0;
    nslots = 0;
    for (index l = 0; l < w.count; ++l) {
        for (index j = 0; j < p.m; ++j) eta_i[j] = b.eta[j][l];
        if (!finite && !all_finite(eta_i, p.m)) {
            w.lane[l] = -1;
            w.log_s[l] = literal_log_sum(p.d, eta_i, p.theta, p.rows);
            continue;
        }
        if (p.use_memo) {
            const MemoLookup r = memo_lookup(p.memo, eta_i, p.m);
            if (r.found >= 0) {
                ++p.hits;
                w.lane[l] = p.memo.lane[r.found];
                if (p.memo.lane[r.found] == -1) w.log_s[l] = p.memo.log_s[r.found];
                continue;
            }
            if (r.free >= 0) {
                for (index j = 0; j < p.m; ++j) p.memo.eta[r.free][j] = eta_i[j];
                p.memo.lane[r.free] = static_cast<int>(count);
                w.slots[nslots++] = r.free;
            }
        }
        if (count != l)
            for (index j = 0; j < p.m; ++j) b.eta[j][count] = eta_i[j];
        w.lane[l] = static_cast<int>(count++);
    }
    return count;
}

// Scores the packed lanes, completes the memo entries they compute, and
// adds T_norm in observation order.
QUORVEL_BLOCK_HELPER void score_assigned(Pass& p, index count, index nslots, Totals& t) noexcept {
    Block& w = p.w;
    Batch& b = w.batch;
    b.count = count;
    if (count > 0) p.kernel.run(b, p.m, p.rows, p.theta, p.pair_row);
    for (index e = 0; e < nslots; ++e) {
        p.memo.log_s[w.slots[e]] = b.log_s[p.memo.lane[w.slots[e]]];
        p.memo.lane[w.slots[e]] = -1;
    }
    for (index l = 0; l < w.count; ++l)
        t.t_norm = t.t_norm + (w.lane[l] >= 0 ? b.log_s[w.lane[l]] : w.log_s[l]);
}

// The totals with the given batch kernel.  Observations go in blocks of the
// kernel's width: linear predictors and outcomes built for the whole block,
// T_lin and T_int added observation by observation, the normalising sums of
// the block's new linear predictors scored together, then T_norm added in
// observation order.
template <class Form>
QUORVEL_BLOCK_OPTIONS Totals evaluate(const Data& d, const double* beta,
                                   BatchLogSums kernel) noexcept {
    const index m = d.nvar;
    const index rows = pattern_rows(d.nvar);
    const double* theta = beta + Form::interaction_base(d.ncov, d.nvar);
    if (d.nobs <= 0) return Totals{0.0, 0.0, 0.0};
    if (m < 1 || m > kMaxVar || !all_finite(theta, pair_count(m)) ||
        !standard_table(d.patterns, m, rows))
        return literal_totals<Form>(d, beta);

    Pass p(d, theta, kernel);
    Totals t{0.0, 0.0, 0.0};  // a local of its own, kept in registers
    for (index i0 = 0; i0 < d.nobs; i0 += kernel.lanes) {
        const index nb = d.nobs - i0 < kernel.lanes ? d.nobs - i0 : kernel.lanes;
        load_block<Form>(p, beta, i0, nb);
        const bool finite = block_finite(p);
        if (finite && !p.use_memo) {
            score_every_lane(p, t);
            continue;
        }
        for (index l = 0; l < nb; ++l) add_observed_lane(p, l, t);  // before the lanes are packed
        index nslots = 0;
        const index count = assign_lanes(p, finite, nslots);
        score_assigned(p, count, nslots, t);
        if (p.hits == 0 && i0 + nb >= kMemoTrial) p.use_memo = false;
    }
    return t;
}

}  // namespace

template <class Form>
Totals totals(const Data& d, const double* beta) noexcept {
    return evaluate<Form>(d, beta, batch_log_sums());
}

template Totals totals<FormA>(const Data&, const double*) noexcept;
template Totals totals<FormB>(const Data&, const double*) noexcept;
template Totals totals<FormC>(const Data&, const double*) noexcept;

}  // namespace quorvel::model
