// engine.cpp - exact log-likelihood, score and information of the three
// model forms over data grouped by distinct covariate row (see engine.h).
//
// For one covariate row with lambda = (eta, theta) the work is:
//  1. the 2^m pattern weights exp(s(z) - c), s(z) = eta . z + thetapart(z).
//     The score separates: exp(s(z) - c) = e(z) * prod_j (z_j ? a_j : b_j)
//     with e(z) = exp(thetapart(z) - T), T the largest theta part, built once
//     per evaluation (it does not depend on the row), and a_j = exp(min(eta_j,
//     0)), b_j = exp(-max(eta_j, 0)), one of which is 1; c = T + the sum of
//     the positive eta_j.  So a row costs m exponentials, not 2^m, and every
//     factor is at most 1: nothing overflows.  The product is built as a
//     Kronecker product, outcome by outcome (2^(m+1) products).
//     When the weights' sum falls below 2^-800 (theta working against eta
//     by more than about 550), or a predictor is not finite, the row takes
//     the direct route instead: exp(s(z) - M) from the 2^m scores, M the
//     largest, so that no score beyond the range of exp overflows or
//     underflows the whole sum;
//  2. the superset sums f(S) = sum over z >= S of the weights (Yates'
//     transform, m 2^(m-1) additions), which divided by their sum f(empty)
//     are the moments E[prod_{j in S} z_j]: E t_a = f(S_a) and E[t_a t_b] =
//     f(S_a | S_b), so the covariance of t needs no further pass over the
//     patterns.
// Rows go kLanes at a time, their pattern arrays interleaved, so that both
// steps run as vector operations over the block's rows; both run tile by
// tile, and step 2 only as far as the block's reader reads (pattern_sums.h:
// the sets of at most 2 outcomes for the score, 4 for the information).
// The chain rule to beta uses the terms of each linear predictor: eta_j is
// the sum over t < p of beta[coef(j, t)] * value(t), value a covariate or
// the constant 1 (form C's intercepts), the same for every outcome; and
// theta_a the sum over c of beta[base + c P + a] * u_c, u the row's
// association values (u = 1 and one block for constant associations, whose
// products by 1 keep their bits).
// When the associations depend on covariates, the theta part differs by
// row: each row gets its own theta and its exponentials of step 1 by the
// products of assoc_theta.h, and takes the direct route when its theta is
// too large for them.
#include "ext/engine/engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ext/engine/assoc_theta.h"
#include "ext/engine/pattern_sums.h"
#include "model/model.h"
#include "model/pattern_walk.h"

namespace quorvel::engine {

index pair_count(int nvar) noexcept { return model::pair_count(nvar); }

index stat_count(int nvar) noexcept { return index{nvar} + pair_count(nvar); }

namespace {

constexpr index kMaxVar = 30;
constexpr index kMaxStat = kMaxVar + kMaxVar * (kMaxVar - 1) / 2;

using patterns::Block;
using patterns::kLanes;
using patterns::Lanes;
using patterns::lanes_at;

// One thread's workspace, carved from the caller's array; tp and etp are
// shared by all threads (written once per evaluation, then only read).
struct Work {
    double* tp;     // 2^m: theta part of each pattern score
    double* etp;    // 2^m: exp(tp - its largest value)
    double* f;      // kLanes * 2^m: weights, then their superset sums
    double* f1;     // 2^m: one row's scores (the direct route), or its cumulative probabilities
    double* eta;    // kLanes * m: the block's linear predictors, row by row
    double* mu;     // q: E t
    double* r;      // q: tsum - W E t
    double* xrow;   // kLanes * (p + r): the block's rows
    double* v;      // p: the term values of a row
    // The information's scratch, for the kLanes rows of a block at once:
    double* lmu;    // kLanes * q: E t, lanes interleaved
    double* lwmu;   // kLanes * q: weight * E t, lanes interleaved
    double* lce;    // kLanes * m * m: weighted covariances of the z_j, interleaved
    double* lcs;    // kLanes * m(m-1)/2: their sums over j with the pair products, interleaved
    double* lv;     // kLanes * p: each row's term values, row after row
    double* lvo;    // kLanes * own(own+1)/2: each row's products of its own terms, row after row
    double* g;      // k: a gradient in beta
    // Covariate-dependent associations only (null otherwise):
    double* theta;  // kLanes * P: the block's theta, row by row
    double* etl;    // kLanes * 2^m: the block's theta exponentials, interleaved
    double* tpl;    // 2^m: one row's theta part, for the direct route
    double* walk;   // 2^m: scratch of the subset walks
    double* cpp;    // P * P: a row's weighted covariance of the pair products
    // the information's scratch of one row at a time:
    double* ce;     // m * m: a row's weighted covariance of the z_j
    double* cr;     // P: ... of one z_j with the pair products
    double* cs;     // P: ... of their sum with the pair products
    double* vv;     // p * p: products of the term values
    double* wmu;    // q: weight * E t
    // The tiles of the pattern arrays (pattern_sums.h):
    double* low;    // kLanes * 2^t when m > t: the low outcomes' product
    double* tile;   // kLanes * 2^t: one tile
    const std::uint32_t* sets;  // shared: the sets the evaluation's order keeps
};

index rows_of(int nvar) noexcept { return index{1} << nvar; }

// n rounded up to whole 64-byte lines: each thread's workspace and each
// slot start on a line of their own (the arena starts on one, arena_of),
// so that the pattern arrays are aligned and no two threads write to one
// line.
index padded(index n) noexcept { return (n + 7) / 8 * 8; }

index own_pairs(const Shape& s) noexcept {
    const index no = form_layout(s).own;
    return no * (no + 1) / 2;
}

// The arrays of Work up to g, in doubles.
index work_core_size(const Shape& s) noexcept {
    const index m = s.nvar, p = s.ncov, q = stat_count(s.nvar);
    return (1 + kLanes) * rows_of(s.nvar) + kLanes * m + 2 * q + kLanes * row_width(s) + p + 1 +
           kLanes * (2 * q + m * m + pair_count(s.nvar) + p + own_pairs(s)) + param_count(s);
}

// p rounded up to a whole vector of kLanes doubles (the arena itself is
// aligned to 64 bytes): the two-lane scratch is read and written as vectors.
double* whole_lanes(double* p) noexcept {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    constexpr std::uintptr_t bytes = kLanes * sizeof(double);
    return reinterpret_cast<double*>((a + bytes - 1) / bytes * bytes);
}

// The association arrays, after the others, the interleaved etl on a line
// of its own (none for constant associations).
index assoc_size(const Shape& s) noexcept {
    if (s.nassoc == 0) return 0;
    const index m = s.nvar, p = s.ncov, pr = pair_count(s.nvar);
    return padded(kLanes * pr) +
           padded((kLanes + 2) * rows_of(s.nvar) + pr * pr + m * m + 2 * pr + p * p +
                  stat_count(s.nvar));
}

// The patterns of a tile of pattern_sums.h.
index tile_rows(const Shape& s) noexcept {
    return rows_of(std::min(s.nvar, patterns::kTileBits));
}

index thread_size(const Shape& s) noexcept {
    // a tile, and with more than one tile the low outcomes' product beside it
    const index tiles = s.nvar > patterns::kTileBits ? 2 : 1;
    return padded(work_core_size(s)) + assoc_size(s) + padded(tiles * kLanes * tile_rows(s));
}

// The shared arrays: tp, etp, and the sets that an order keeps.
index shared_size(const Shape& s) noexcept {
    return padded(2 * rows_of(s.nvar)) + padded((patterns::sets_size(s.nvar) + 1) / 2);
}

index info_blocks_size(const FormLayout& fl) noexcept;

// A block's partial results, one vector: its value, its sum over rows of
// r_j value(t) (m x p, moved to the coefficients at the end), its gradient
// (the theta part) and its information (InfoBlocks).
struct Partial {
    double* value;
    double* acc;
    double* gradient;
    double* info;
};

index partial_size(const Shape& s) noexcept {
    return padded(1 + index{s.nvar} * s.ncov + param_count(s) + info_blocks_size(form_layout(s)));
}

Partial partial_at(const Shape& s, double* v) noexcept {
    Partial pt{};
    pt.value = v;
    pt.acc = v + 1;
    pt.gradient = pt.acc + index{s.nvar} * s.ncov;
    pt.info = pt.gradient + param_count(s);
    return pt;
}

BlockPlan plan_of(const Shape& s, const Threads& t) noexcept {
    return plan_blocks(static_cast<double>(rows_of(s.nvar)) * (s.nvar + 1), kLanes,
                       partial_size(s), t);
}

// The caller's array: the shared arrays (tp, etp, the kept sets, and the
// totals of the partial results), then one Work per thread, then the slots
// of a wave.
struct Arena {
    Shape shape;
    BlockPlan plan;
    double* base;

    index rows() const noexcept { return rows_of(shape.nvar); }
    double* tp() const noexcept { return base; }
    double* etp() const noexcept { return base + rows(); }
    std::uint32_t* sets() const noexcept {
        return reinterpret_cast<std::uint32_t*>(base + padded(2 * rows()));
    }
    double* total() const noexcept { return base + shared_size(shape); }
    double* slots() const noexcept {
        return total() + plan.partial_size + plan.nthreads * thread_size(shape);
    }
    Work thread(int t) const noexcept {
        const index q = stat_count(shape.nvar);
        Work k{};
        k.tp = tp();
        k.etp = etp();
        k.f = total() + plan.partial_size + t * thread_size(shape);
        k.f1 = k.f + kLanes * rows();
        k.eta = k.f1 + rows();
        k.mu = k.eta + kLanes * shape.nvar;
        k.r = k.mu + q;
        k.xrow = k.r + q;
        k.v = k.xrow + kLanes * row_width(shape);
        k.lmu = whole_lanes(k.v + shape.ncov);
        k.lwmu = k.lmu + kLanes * q;
        k.lce = k.lwmu + kLanes * q;
        k.lcs = k.lce + kLanes * shape.nvar * shape.nvar;
        k.lv = k.lcs + kLanes * pair_count(shape.nvar);
        k.lvo = k.lv + kLanes * shape.ncov;
        k.g = k.lvo + kLanes * own_pairs(shape);
        k.low = k.f + padded(work_core_size(shape)) + assoc_size(shape);
        k.tile = shape.nvar > patterns::kTileBits ? k.low + kLanes * tile_rows(shape) : k.low;
        k.sets = sets();
        if (shape.nassoc > 0) {
            k.theta = k.f + padded(work_core_size(shape));
            k.etl = k.theta + padded(kLanes * pair_count(shape.nvar));
            k.tpl = k.etl + kLanes * rows();
            k.walk = k.tpl + rows();
            k.cpp = k.walk + rows();
            k.ce = k.cpp + pair_count(shape.nvar) * pair_count(shape.nvar);
            k.cr = k.ce + index{shape.nvar} * shape.nvar;
            k.cs = k.cr + pair_count(shape.nvar);
            k.vv = k.cs + pair_count(shape.nvar);
            k.wmu = k.vv + index{shape.ncov} * shape.ncov;
        }
        return k;
    }
};

// The arena starts at the first 64-byte boundary of the caller's array
// (workspace_size counts the 7 doubles this may skip): the interleaved
// lanes are then aligned however the caller allocated.
Arena arena_of(const Shape& s, double* work, const Threads& t) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(work);
    const std::uintptr_t aligned = (at + 63) & ~std::uintptr_t{63};
    return {s, plan_of(s, t), work + (aligned - at) / sizeof(double)};
}

// The sets that `order` keeps (pattern_sums.h), once an evaluation.
void keep_sets(const Arena& lay, int order) noexcept {
    const int m = lay.shape.nvar;
    if (order >= 1 && order <= patterns::kMaxOrder && order < m)
        patterns::sparse_sets(m, order, lay.sets());
}

// Bit masks of the statistics: outcome j is bit j.
void stat_masks(index m, std::uint32_t* mask) noexcept {
    for (index j = 0; j < m; ++j) mask[j] = std::uint32_t{1} << j;
    model::for_each_pair(m, [&](index j, index k, index pair) {
        mask[m + pair] = (std::uint32_t{1} << j) | (std::uint32_t{1} << k);
    });
}

// tp[z] <- sum over pairs j < k in z of theta_jk for z in [from, to): the
// theta part of z less its lowest outcome (read from tp), plus that
// outcome's pairs with the others in z.
void theta_part(index m, const double* theta, double* tp, index from, index to) noexcept {
    for (index z = from; z < to; ++z) {
        if (z == 0) {
            tp[0] = 0.0;
            continue;
        }
        const auto bits = static_cast<std::uint32_t>(z);
        const index low = __builtin_ctz(bits);
        const std::uint32_t rest = bits & (bits - 1);
        double s = tp[rest];
        for (std::uint32_t b = rest; b != 0; b &= b - 1)
            s += theta[model::pair_index(low, __builtin_ctz(b), m)];
        tp[z] = s;
    }
}

// The evaluation's shared theta part (constant associations): lay.tp() <-
// the theta part of every pattern, lay.etp() <- exp(tp - T); returns T,
// the largest tp (not finite when a theta is not).  On the evaluation's
// threads in runs of 2^10 patterns, a run a block (at m = 16 each of the
// 64 runs takes some 0.05 ms, so every thread gets some): a run's first
// pattern less its lowest outcome is an earlier run's first, so the first
// patterns go first, in order, then each run from its first; every entry
// gets the same operations however the runs are shared out, so the same
// bits.
double shared_theta(const Arena& lay, const double* theta) noexcept {
    const int m = lay.shape.nvar;
    const index rows = rows_of(m);
    double* tp = lay.tp();
    double* etp = lay.etp();
    constexpr int kRunBits = 10;
    const index run = rows_of(std::min(m, kRunBits)), runs = rows / run;
    const BlockPlan plan =
        plan_blocks(static_cast<double>(run) * (m + 20), 1, 0, Threads{lay.plan.nthreads, 1});
    const auto each_run = [&](auto&& fill) {
        for_each_block(plan, runs, 0, lay.total(), lay.slots(), Poll{},
                       [&](index begin, index end, double*, int) {
                           for (index r = begin; r < end; ++r) fill(r * run, (r + 1) * run);
                       });
    };
    for (index r = 0; r < runs; ++r) theta_part(m, theta, tp, r * run, r * run + 1);
    each_run([&](index from, index to) { theta_part(m, theta, tp, from + 1, to); });
    double top = -std::numeric_limits<double>::infinity();
    for (index z = 0; z < rows; ++z) top = tp[z] > top ? tp[z] : top;
    each_run([&](index from, index to) {
        for (index z = from; z < to; ++z) etp[z] = std::exp(tp[z] - top);
    });
    return top;
}

// eta[j] <- sum over t of beta[coef(j, t)] * value(t), in increasing t
// (the library's order: so form C's starts from its intercept), once for
// all outcomes when every coefficient is shared (form A).
void linear_predictors(const FormLayout& fl, const double* beta, const double* v,
                       double* eta) noexcept {
    const index m = fl.nvar, p = fl.ncov;
    for (index j = 0; j < m; ++j) {
        if (j > 0 && fl.own == 0) {
            eta[j] = eta[0];
            continue;
        }
        double sum = 0.0;
        for (index t = 0; t < p; ++t) sum = sum + beta[fl.coef(j, t)] * v[t];
        eta[j] = sum;
    }
}

// Associations that depend on covariates: each row l of the block gets its
// theta (w.theta + l P) and its theta exponentials (lane l of w.etl); a lane
// beyond the block's rows, or of a row too large for the products, gets
// ones.
void row_thetas(const Shape& s, const FormLayout& fl, const double* beta,
                const double* const* xr, const Work& w, Block& b) noexcept {
    const index m = s.nvar, pairs = pair_count(s.nvar), rows = rows_of(s.nvar);
    for (index l = 0; l < kLanes; ++l) {
        double* theta = w.theta + l * pairs;
        if (l < b.count) {
            assoc::row_theta(m, s.nassoc, beta + fl.theta_base(), xr[l] + s.ncov, theta);
            b.direct[l] = !assoc::theta_products(m, theta, w.etl + l, kLanes, w.walk);
        } else {
            b.direct[l] = false;
        }
        if (l >= b.count || b.direct[l])
            for (index z = 0; z < rows; ++z) w.etl[z * kLanes + l] = 1.0;
    }
}

// Row i of ungrouped data (nobs x p values, column-major: the covariates
// and the association values), copied into buf (p Doubles): the row reader
// of each_row for data that are not grouped.
struct ColumnRows {
    const double* x;
    index nobs, p;
    const double* operator()(index i, double* buf) const noexcept {
        for (index c = 0; c < p; ++c) buf[c] = x[c * nobs + i];
        return buf;
    }
};

// Runs over rows begin .. end-1 kLanes at a time: row_x(i, buf) gives row
// i's values (buf: p + r Doubles it may fill), then, after block_moments
// with `order` (what visit reads of w.f: pattern_sums.h), visit(i, l, xrow,
// block) for each row i, lane l of the block.
template <class RowX, class Visit>
void each_row(const Shape& s, index begin, index end, const double* beta, const Work& w,
              double ttop, int order, RowX row_x, Visit visit) noexcept {
    const index m = s.nvar;
    const FormLayout fl = form_layout(s);
    const patterns::Arrays pa{w.eta, w.tp,  w.etp, w.etl, w.theta, w.tpl,
                              w.walk, w.f, w.f1,  w.low, w.tile,  w.sets};
    const double* xr[kLanes];
    for (index i0 = begin; i0 < end; i0 += kLanes) {
        Block b{};
        b.count = std::min(kLanes, end - i0);
        for (index l = 0; l < b.count; ++l) {
            xr[l] = row_x(i0 + l, w.xrow + l * row_width(s));
            term_values(fl, xr[l], w.v);
            linear_predictors(fl, beta, w.v, w.eta + l * m);
        }
        if (s.nassoc > 0) row_thetas(s, fl, beta, xr, w, b);
        patterns::block_moments(s.nvar, patterns::kTileBits, pa, ttop, order, b);
        for (index l = 0; l < b.count; ++l) visit(i0 + l, l, xr[l], b);
    }
}



// The association values u of a row: its last r values, or the constant
// 1 of constant associations.
constexpr double kConstantAssoc[1] = {1.0};

const double* assoc_values(const FormLayout& fl, const double* xrow) noexcept {
    return fl.nassoc > 0 ? xrow + fl.ncov : kConstantAssoc;
}

// The theta part of pattern z (bit j: outcome j) for one row's theta.
double pattern_theta(index m, const double* theta, std::uint32_t z) noexcept {
    double sum = 0.0;
    model::for_each_pair(m, [&](index j, index k, index pair) {
        if (((z >> j) & 1u) != 0 && ((z >> k) & 1u) != 0) sum += theta[pair];
    });
    return sum;
}

// gradient += D' r for the row with term values v and association values
// u, the eta part gathered in acc (m x p) and moved to the coefficients by
// add_gathered.
void add_chain(const FormLayout& fl, const double* v, const double* u, const double* r,
               double* acc, double* gradient) noexcept {
    const index m = fl.nvar, p = fl.ncov, base = fl.theta_base(), pairs = pair_count(fl.nvar);
    for (index j = 0; j < m; ++j)
        for (index t = 0; t < p; ++t) acc[j * p + t] += r[j] * v[t];
    for (index c = 0; c < fl.assoc_blocks(); ++c)
        for (index a = 0; a < pairs; ++a) gradient[base + c * pairs + a] += r[m + a] * u[c];
}

void add_gathered(const FormLayout& fl, const double* acc, double* gradient) noexcept {
    for (index j = 0; j < fl.nvar; ++j)
        for (index t = 0; t < fl.ncov; ++t) gradient[fl.coef(j, t)] += acc[j * fl.ncov + t];
}

// The information D' Cov(t) D summed over rows, held by blocks of the
// statistics and the terms, so that a row costs few operations and only
// contiguous updates.  With own = the terms with a coefficient per outcome
// (o < own) and shared = the others (s), C = weight * Cov(t), r_j = sum
// over j2 of C[j, j2], c_a = sum over j of C[j, a] (a an interaction):
//   oo[j <= j2][o <= o2] += C[j, j2] v_o v_o2
//   os[j][o][s]          += r_j v_o v_s
//   ss[s <= s2]          += (sum_j r_j) v_s v_s2
//   ot[j][o][a]          += C[j, a] v_o
//   st[s][a]             += c_a v_s
//   tt[a <= b]           += C[a, b]
// (C[j, j2] v_o v_o2 is also the term of the coefficients (j, o2) and
// (j2, o): one triangle of each block of terms; with association values
// u, a runs over the interaction coefficients (c, a) and the terms get
// u_c: C[j, a] v_o u_c, c_a v_s u_c and C[a, b] u_c u_c2), and
// expand_information moves each to its coefficients once, both triangles
// from the one sum (so the result is symmetric to the bit).  With constant
// associations the kLanes rows of a block are taken together, each
// covariance computed for all of them as one vector; a sum's term is the
// sum of the rows' terms in lane order.  With associations that depend on
// covariates, add_row_information takes one row at a time.
struct InfoBlocks {
    double* oo;
    double* os;
    double* ss;
    double* ot;
    double* st;
    double* tt;
};

index triangle(index n) noexcept { return n * (n + 1) / 2; }

index info_blocks_size(const FormLayout& fl) noexcept {
    const index m = fl.nvar, no = fl.own, ns = fl.ncov - fl.own, pr = fl.theta_count();
    return triangle(m) * triangle(no) + m * no * ns + triangle(ns) + m * no * pr + ns * pr +
           triangle(pr);
}

InfoBlocks info_blocks_at(const FormLayout& fl, double* v) noexcept {
    const index m = fl.nvar, no = fl.own, ns = fl.ncov - fl.own, pr = fl.theta_count();
    InfoBlocks ib{};
    ib.oo = v;
    ib.os = ib.oo + triangle(m) * triangle(no);
    ib.ss = ib.os + m * no * ns;
    ib.ot = ib.ss + triangle(ns);
    ib.st = ib.ot + m * no * pr;
    ib.tt = ib.st + ns * pr;
    return ib;
}

// One row's terms of InfoBlocks, for associations that depend on
// covariates (each row its own theta, so its own superset sums).  f: the
// row's superset sums (lane stride kLanes), inv: 1 / their total, so
// E[prod_{j in S} z_j] = f[S] inv; mu = E t; u the association values.
// Scratch: ce (m x m), cr and cs (pairs each), vv (p x p), wmu (q), cpp
// (pairs x pairs).
void add_row_information(const FormLayout& fl, double weight, const double* v, const double* u,
                     const double* f, double inv, const double* mu, const std::uint32_t* mask,
                     const InfoBlocks& ib, double* ce, double* cr, double* cs, double* vv,
                     double* wmu, double* cpp) noexcept {
    const index m = fl.nvar, p = fl.ncov, no = fl.own, ns = p - no, pr = pair_count(fl.nvar);
    const index nu = fl.assoc_blocks(), nt = fl.theta_count();
    // weight * (E[t_a t_b] - mu_a mu_b) as wf * f[S_a | S_b] - wmu_a mu_b.
    const double wf = weight * inv;
    for (index a = 0; a < m + pr; ++a) wmu[a] = weight * mu[a];
    const auto cov = [&](index a, index b) {
        return wf * f[(mask[a] | mask[b]) * kLanes] - wmu[a] * mu[b];
    };
    for (index t = 0; t < p; ++t)
        for (index t2 = 0; t2 < p; ++t2) vv[t * p + t2] = v[t] * v[t2];
    for (index j = 0; j < m; ++j)
        for (index j2 = j; j2 < m; ++j2) ce[j * m + j2] = ce[j2 * m + j] = cov(j, j2);
    if (no > 0) {
        double* oo = ib.oo;
        for (index j = 0; j < m; ++j)
            for (index j2 = j; j2 < m; ++j2) {
                const double c = ce[j * m + j2];
                for (index o = 0; o < no; ++o) {
                    const double* __restrict vrow = vv + o * p;
                    for (index o2 = o; o2 < no; ++o2) *oo++ += c * vrow[o2];
                }
            }
    }
    if (ns > 0) {
        double total = 0.0;
        for (index j = 0; j < m; ++j) {
            double r = 0.0;
            for (index j2 = 0; j2 < m; ++j2) r += ce[j * m + j2];
            total += r;
            for (index o = 0; o < no; ++o)
                for (index sh = 0; sh < ns; ++sh)
                    ib.os[(j * no + o) * ns + sh] += r * vv[o * p + no + sh];
        }
        double* ss = ib.ss;
        for (index sh = 0; sh < ns; ++sh)
            for (index sh2 = sh; sh2 < ns; ++sh2)
                *ss++ += total * vv[(no + sh) * p + no + sh2];
        std::fill(cs, cs + pr, 0.0);
    }
    // The updates below read and write separate arrays (__restrict), so
    // that the compiler may run them as vector operations: lane-wise, the
    // same bits.
    const double* __restrict mu_t = mu + m;
    const double* __restrict wmu_t = wmu + m;
    const std::uint32_t* __restrict mask_t = mask + m;
    double* __restrict crow = cr;
    double* __restrict csum = cs;
    for (index j = 0; j < m; ++j) {
        const double wj = wmu[j];
        const std::uint32_t mj = mask[j];
        for (index a = 0; a < pr; ++a)
            crow[a] = wf * f[(mj | mask_t[a]) * kLanes] - wj * mu_t[a];
        for (index o = 0; o < no; ++o)
            for (index c = 0; c < nu; ++c) {
                double* __restrict ot = ib.ot + (j * no + o) * nt + c * pr;
                const double vo = v[o] * u[c];
                for (index a = 0; a < pr; ++a) ot[a] += vo * crow[a];
            }
        if (ns > 0)
            for (index a = 0; a < pr; ++a) csum[a] += crow[a];
    }
    for (index sh = 0; sh < ns; ++sh)
        for (index c = 0; c < nu; ++c) {
            double* __restrict st = ib.st + sh * nt + c * pr;
            const double vs = v[no + sh] * u[c];
            for (index a = 0; a < pr; ++a) st[a] += vs * csum[a];
        }
    double* __restrict tt = ib.tt;
    // C[a, b] of the pairs once, from its upper triangle, then each
    // coefficient pair (c, a) <= (c2, b) in the order c * P + a.
    for (index a = 0; a < pr; ++a) {
        const double wa = wmu_t[a];
        const std::uint32_t ma = mask_t[a];
        for (index b = a; b < pr; ++b)
            cpp[a * pr + b] = cpp[b * pr + a] = wf * f[(ma | mask_t[b]) * kLanes] - wa * mu_t[b];
    }
    for (index c = 0; c < nu; ++c)
        for (index a = 0; a < pr; ++a)
            for (index c2 = c; c2 < nu; ++c2) {
                const double uu = u[c] * u[c2];
                const index b0 = c2 == c ? a : 0;
                const double* __restrict crow_ab = cpp + a * pr;
                for (index b = b0; b < pr; ++b) tt[b - b0] += crow_ab[b] * uu;
                tt += pr - b0;
            }
}

static_assert(kLanes == 2, "the information's lane sums are written for two lanes");

// a[0 .. kLanes-1] += v, lane by lane, at any double's alignment.
void add_lanes(double* a, Lanes v) noexcept {
    Lanes t;
    std::memcpy(&t, a, sizeof t);
    t += v;
    std::memcpy(a, &t, sizeof t);
}

// {x[0] + x[1], y[0] + y[1]}: two sums of the lanes, in lane order.
Lanes lane_sums(Lanes x, Lanes y) noexcept {
    const Lanes lo = {x[0], y[0]}, hi = {x[1], y[1]};
    return lo + hi;
}

// The terms of InfoBlocks of one block of rows (after block_moments): f
// the rows' superset sums, lanes interleaved; weight and x (row-major, p
// columns) those of the block's b.count rows; mask the statistics' bit
// masks.  A lane without a row counts with weight 0 and terms 0.  For
// constant associations only (rows of p values, u = 1).
void add_information(const FormLayout& fl, const Work& w, const Block& b, const double* weight,
                     const double* x, const std::uint32_t* mask, const InfoBlocks& ib) noexcept {
    const index m = fl.nvar, p = fl.ncov, no = fl.own, ns = p - no, pr = pair_count(fl.nvar);
    const index q = m + pr, nvo = triangle(no);
    const double* f = w.f;
    Lanes wt, wf;  // each row's weight, and weight / its sum of weights
    Lanes inv;
    for (index l = 0; l < kLanes; ++l) {
        double* v = w.lv + l * p;
        if (l < b.count) {
            wt[l] = weight[l];
            inv[l] = b.inv[l];
            term_values(fl, x + l * p, v);
        } else {
            wt[l] = 0.0;
            inv[l] = 0.0;
            std::fill(v, v + p, 0.0);
        }
        wf[l] = wt[l] * inv[l];
        double* vo = w.lvo + l * nvo;
        for (index o = 0; o < no; ++o)
            for (index o2 = o; o2 < no; ++o2) *vo++ = v[o] * v[o2];
    }
    // weight * (E[t_a t_b] - mu_a mu_b) as wf * f[S_a | S_b] - wmu_a mu_b.
    Lanes* __restrict mu = reinterpret_cast<Lanes*>(w.lmu);
    Lanes* __restrict wmu = reinterpret_cast<Lanes*>(w.lwmu);
    for (index a = 0; a < q; ++a) {
        mu[a] = lanes_at(f, mask[a]) * inv;
        wmu[a] = wt * mu[a];
    }
    const double* v0 = w.lv;
    const double* v1 = w.lv + p;
    Lanes* __restrict ce = reinterpret_cast<Lanes*>(w.lce);
    if (no > 0 || ns > 0) {
        const double* vo0 = w.lvo;
        const double* vo1 = w.lvo + nvo;
        double* oo = ib.oo;
        for (index j = 0; j < m; ++j)
            for (index j2 = j; j2 < m; ++j2, oo += nvo) {
                const Lanes c = wf * lanes_at(f, mask[j] | mask[j2]) - wmu[j] * mu[j2];
                if (ns > 0) ce[j * m + j2] = ce[j2 * m + j] = c;
                const double c0 = c[0], c1 = c[1];
                double* __restrict acc = oo;
                index e = 0;
                for (; e + 1 < nvo; e += 2) {
                    add_lanes(acc + e, c0 * lanes_at(vo0 + e, 0) + c1 * lanes_at(vo1 + e, 0));
                }
                if (e < nvo) acc[e] += c0 * vo0[e] + c1 * vo1[e];
            }
    }
    Lanes* __restrict cs = reinterpret_cast<Lanes*>(w.lcs);
    if (ns > 0) {
        Lanes total = {0.0, 0.0};
        for (index j = 0; j < m; ++j) {
            Lanes r = {0.0, 0.0};
            for (index j2 = 0; j2 < m; ++j2) r += ce[j * m + j2];
            total += r;
            for (index o = 0; o < no; ++o)
                for (index sh = 0; sh < ns; ++sh) {
                    const Lanes t = r * Lanes{v0[o] * v0[no + sh], v1[o] * v1[no + sh]};
                    ib.os[(j * no + o) * ns + sh] += t[0] + t[1];
                }
        }
        double* ss = ib.ss;
        for (index sh = 0; sh < ns; ++sh)
            for (index sh2 = sh; sh2 < ns; ++sh2) {
                const Lanes t =
                    total * Lanes{v0[no + sh] * v0[no + sh2], v1[no + sh] * v1[no + sh2]};
                *ss++ += t[0] + t[1];
            }
        for (index a = 0; a < pr; ++a) cs[a] = Lanes{0.0, 0.0};
    }
    // C[j, a] for two interactions at a time, transposed so that each
    // row's pair multiplies its term values as one vector.
    const Lanes* __restrict mu_t = mu + m;
    const Lanes* __restrict wmu_t = wmu + m;
    const std::uint32_t* __restrict mask_t = mask + m;
    for (index j = 0; j < m; ++j) {
        const Lanes wj = wmu[j];
        const std::uint32_t mj = mask[j];
        double* ot = ib.ot + j * no * pr;
        index a = 0;
        for (; a + 1 < pr; a += 2) {
            const Lanes c = wf * lanes_at(f, mj | mask_t[a]) - wj * mu_t[a];
            const Lanes d = wf * lanes_at(f, mj | mask_t[a + 1]) - wj * mu_t[a + 1];
            if (ns > 0) {
                cs[a] += c;
                cs[a + 1] += d;
            }
            const Lanes r0 = {c[0], d[0]}, r1 = {c[1], d[1]};
            for (index o = 0; o < no; ++o) {
                add_lanes(ot + o * pr + a, r0 * v0[o] + r1 * v1[o]);
            }
        }
        if (a < pr) {
            const Lanes c = wf * lanes_at(f, mj | mask_t[a]) - wj * mu_t[a];
            if (ns > 0) cs[a] += c;
            for (index o = 0; o < no; ++o) ot[o * pr + a] += c[0] * v0[o] + c[1] * v1[o];
        }
    }
    for (index sh = 0; sh < ns; ++sh) {
        double* __restrict st = ib.st + sh * pr;
        const double vs0 = v0[no + sh], vs1 = v1[no + sh];
        for (index a = 0; a < pr; ++a) st[a] += cs[a][0] * vs0 + cs[a][1] * vs1;
    }
    double* tt = ib.tt;
    for (index a = 0; a < pr; ++a) {
        const Lanes wa = wmu_t[a];
        const std::uint32_t ma = mask_t[a];
        double* __restrict row = tt - a;  // row[b] for b >= a
        index b2 = a;
        for (; b2 + 1 < pr; b2 += 2) {
            const Lanes c = wf * lanes_at(f, ma | mask_t[b2]) - wa * mu_t[b2];
            const Lanes d = wf * lanes_at(f, ma | mask_t[b2 + 1]) - wa * mu_t[b2 + 1];
            add_lanes(row + b2, lane_sums(c, d));
        }
        if (b2 < pr) {
            const Lanes c = wf * lanes_at(f, ma | mask_t[b2]) - wa * mu_t[b2];
            row[b2] += c[0] + c[1];
        }
        tt += pr - a;
    }
}

// info (k x k, both triangles) <- the blocks' sums at their coefficients.
void expand_information(const FormLayout& fl, const InfoBlocks& ib, double* info) noexcept {
    const index m = fl.nvar, no = fl.own, ns = fl.ncov - fl.own, nt = fl.theta_count();
    const index k = fl.param_count(), base = fl.theta_base();
    const auto put = [&](index c1, index c2, double v) {
        info[c1 * k + c2] = v;
        info[c2 * k + c1] = v;
    };
    const double* oo = ib.oo;
    for (index j = 0; j < m; ++j)
        for (index j2 = j; j2 < m; ++j2)
            for (index o = 0; o < no; ++o)
                for (index o2 = o; o2 < no; ++o2) {
                    const double v = *oo++;
                    put(fl.coef(j, o), fl.coef(j2, o2), v);
                    put(fl.coef(j, o2), fl.coef(j2, o), v);
                }
    for (index j = 0; j < m; ++j)
        for (index o = 0; o < no; ++o) {
            for (index sh = 0; sh < ns; ++sh)
                put(fl.coef(j, o), fl.coef(0, no + sh), ib.os[(j * no + o) * ns + sh]);
            for (index a = 0; a < nt; ++a) put(fl.coef(j, o), base + a, ib.ot[(j * no + o) * nt + a]);
        }
    const double* ss = ib.ss;
    for (index sh = 0; sh < ns; ++sh) {
        for (index sh2 = sh; sh2 < ns; ++sh2) put(fl.coef(0, no + sh), fl.coef(0, no + sh2), *ss++);
        for (index a = 0; a < nt; ++a) put(fl.coef(0, no + sh), base + a, ib.st[sh * nt + a]);
    }
    const double* tt = ib.tt;
    for (index a = 0; a < nt; ++a)
        for (index b = a; b < nt; ++b) put(base + a, base + b, *tt++);
}

}  // namespace

FormLayout form_layout(const Shape& s) noexcept {
    switch (s.form) {
        case Form::A: return {s.nvar, s.ncov, 0, false, s.nassoc};
        case Form::B: return {s.nvar, s.ncov, s.ncov, false, s.nassoc};
        case Form::C: return {s.nvar, s.ncov, 1, true, s.nassoc};
    }
    return {s.nvar, s.ncov, 0, false, s.nassoc};
}

index param_count(const Shape& s) noexcept { return form_layout(s).param_count(); }

index row_width(const Shape& s) noexcept { return index{s.ncov} + s.nassoc; }

index workspace_size(const Shape& s, const Threads& threads) noexcept {
    const BlockPlan plan = plan_of(s, threads);
    return 7 + shared_size(s) + plan.partial_size * (1 + plan.nslots) +
           plan.nthreads * thread_size(s);
}

namespace {

// The bits of covariate col of row i: rows compare bit for bit.
std::uint64_t covariate_bits(const double* x, index nobs, index i, index col) noexcept {
    std::uint64_t b;
    std::memcpy(&b, x + col * nobs + i, sizeof b);
    return b;
}

// The sort of sort_rows: least significant digit first (Knuth, TAOCP
// vol. 3, 5.2.5), the last column first, each column's 64 bits in digits
// of kDigitBits, every pass a stable counting sort.  A stable pass keeps
// the order of the rows its digit does not tell apart, so the result is
// the lexicographic order of the columns' bits, rows of equal values in
// increasing position: the one order of that comparison, in O(n p) passes
// over contiguous keys.  A digit that all rows share (a constant column,
// such as the intercept) costs no pass.
constexpr int kDigitBits = 11;
constexpr int kDigits = (64 + kDigitBits - 1) / kDigitBits;
constexpr index kBuckets = index{1} << kDigitBits;

index digit_of(std::uint64_t key, int d) noexcept {
    return static_cast<index>((key >> (d * kDigitBits)) & (kBuckets - 1));
}

// t[a] += wt t_a(z) for each statistic a of pattern code z (mask: the
// statistics' bit masks): the one place the statistics of an observation
// are added.  A term t_a(z) = 0 adds +0, which leaves the sum's bits as
// they are (the sums start at +0 and wt is finite and positive); adding it
// all the same keeps the loop free of branches on the data.
void add_pattern(index q, const std::uint32_t* mask, std::uint32_t code, double wt,
                 double* t) noexcept {
    for (index a = 0; a < q; ++a)
        t[a] += (code & mask[a]) == mask[a] ? wt : 0.0;
}

// The same added to sums of +0: t[a] <- wt t_a(z) (+0 + v is v, bit for bit).
void set_pattern(index q, const std::uint32_t* mask, std::uint32_t code, double wt,
                 double* t) noexcept {
    for (index a = 0; a < q; ++a) t[a] = (code & mask[a]) == mask[a] ? wt : 0.0;
}

// codes[i] <- the pattern of row i of y (nobs x m, column-major), bit j
// outcome j, for the rows b .. e-1, column by column (contiguous reads).
void pattern_codes(const int* y, index nobs, index m, index b, index e,
                   std::uint32_t* codes) noexcept {
    std::fill(codes + b, codes + e, std::uint32_t{0});
    for (index j = 0; j < m; ++j)
        for (index i = b; i < e; ++i)
            if (y[j * nobs + i] != 0) codes[i] |= std::uint32_t{1} << j;
}

// The scratch of sort_rows and fill_groups, in index values: the other
// order and two key arrays during the sort, then the sorted rows (kept x
// width Doubles); after them the rows' pattern codes (nobs), then the
// counts of the sort's digits.
index rows_room(const Shape& s, index nobs) noexcept {
    return std::max<index>(3, row_width(s)) * nobs;
}

// Many rows are sorted on several threads in chunks of at least
// kSortChunkRows rows, at most kSortChunks of them: each pass over a digit
// counts each chunk's rows by bucket, then moves each chunk's rows to the
// places that the counts give them, bucket by bucket and chunk after chunk
// within a bucket.  That is the one stable order of the serial sort,
// whatever the chunks.
constexpr index kSortChunks = 64, kSortChunkRows = index{1} << 14;

// The count arrays of a sort of nobs rows: one per digit for the serial
// sort (all digits counted in one pass), one per chunk for the chunked one.
index count_room(index nobs) noexcept {
    return (nobs >= 4 * kSortChunkRows ? kSortChunks : kDigits) * kBuckets;
}

// The chunks of a sort of n rows on t: 1 (the serial sort) on one thread
// or with fewer than 4 kSortChunkRows rows.
index sort_chunks(index n, const Threads& t) noexcept {
    const index threads = plan_blocks(1.0, 1, 0, t).nthreads;
    if (threads <= 1 || n < 4 * kSortChunkRows) return 1;
    return std::min({kSortChunks, 4 * threads, n / kSortChunkRows});
}

// f(chunk, begin, end) for the nchunks chunks of rows 0 .. n-1, on t's
// threads; each writes outputs of its own.
template <class F>
void on_chunks(index n, index nchunks, const Threads& t, F&& f) noexcept {
    const index rows = (n + nchunks - 1) / nchunks;
    const BlockPlan plan = plan_blocks(1.0, 1, 0, Threads{t.count, rows, t.team});
    for_each_block(plan, n, 0, nullptr, nullptr, Poll{},
                   [&](index begin, index end, double*, int) { f(begin / rows, begin, end); });
}

bool same_row(const double* a, const double* b, index width) noexcept {
    return width == 0 || std::memcmp(a, b, static_cast<std::size_t>(width) * sizeof(double)) == 0;
}

}  // namespace

index sort_work_size(const Shape& s, index nobs) noexcept {
    return rows_room(s, nobs) + nobs + count_room(nobs);
}

index group_work_size(const Shape& s, index nobs) noexcept {
    // the order, the sort's scratch, then the compact form's first, ow and code
    return nobs + sort_work_size(s, nobs) + (nobs + 1) + nobs + (nobs + 1) / 2;
}

index sort_rows(const Shape& s, index nobs, const double* x, const double* w, index* order,
                index* kept, index* work, const Threads& threads) noexcept {
    const index p = row_width(s);
    index n = 0;
    for (index i = 0; i < nobs; ++i)
        if (w == nullptr || w[i] > 0.0) order[n++] = i;
    index* from = order;
    index* to = work;
    auto* key = reinterpret_cast<std::uint64_t*>(work + nobs);
    auto* key2 = reinterpret_cast<std::uint64_t*>(work + 2 * nobs);
    index* count = work + rows_room(s, nobs) + nobs;
    const index nchunks = sort_chunks(n, threads);
    for (index col = p - 1; col >= 0 && n > 1; --col) {
        on_chunks(n, nchunks, threads, [&](index, index b, index e) {
            for (index r = b; r < e; ++r) key[r] = covariate_bits(x, nobs, from[r], col);
        });
        // One chunk: every digit's counts in one pass, as the digits' passes
        // leave them the same; several: each chunk's counts of the digit of
        // the pass, as the rows stand before it.
        if (nchunks == 1) {
            std::fill(count, count + kDigits * kBuckets, index{0});
            for (index r = 0; r < n; ++r)
                for (int d = 0; d < kDigits; ++d) ++count[d * kBuckets + digit_of(key[r], d)];
        }
        for (int d = 0; d < kDigits; ++d) {
            index* cd = nchunks == 1 ? count + d * kBuckets : count;  // chunk c's at c * kBuckets
            if (nchunks > 1) {
                on_chunks(n, nchunks, threads, [&](index c, index b, index e) {
                    index* cnt = cd + c * kBuckets;
                    std::fill(cnt, cnt + kBuckets, index{0});
                    for (index r = b; r < e; ++r) ++cnt[digit_of(key[r], d)];
                });
            }
            const index v0 = digit_of(key[0], d);
            index same = 0;
            for (index c = 0; c < nchunks; ++c) same += cd[c * kBuckets + v0];
            if (same == n) continue;  // a digit every row shares: no pass
            index start = 0;
            for (index v = 0; v < kBuckets; ++v)
                for (index c = 0; c < nchunks; ++c) {
                    const index here = cd[c * kBuckets + v];
                    cd[c * kBuckets + v] = start;
                    start += here;
                }
            on_chunks(n, nchunks, threads, [&](index c, index b, index e) {
                index* cnt = cd + c * kBuckets;
                for (index r = b; r < e; ++r) {
                    const index at = cnt[digit_of(key[r], d)]++;
                    key2[at] = key[r];
                    to[at] = from[r];
                }
            });
            std::swap(key, key2);
            std::swap(from, to);
        }
    }
    if (from != order) std::copy(from, from + n, order);
    // the rows in order, row-major, for counting and then filling the groups
    auto* rows = reinterpret_cast<double*>(work);
    on_chunks(n, nchunks, threads, [&](index, index b, index e) {
        for (index r = b; r < e; ++r)
            for (index col = 0; col < p; ++col) rows[r * p + col] = x[col * nobs + order[r]];
    });
    index groups = 0;
    for (index r = 0; r < n; ++r)
        if (r == 0 || !same_row(rows + r * p, rows + (r - 1) * p, p)) ++groups;
    *kept = n;
    return groups;
}

// The groups in chunks of the sorted rows (one on one thread): the
// observations' codes and weights by chunk of rows, each group by the chunk
// where it starts, which sums its weight over its rows in order (into the
// next chunks if it runs on), so that every value gets the same operations
// in the same order whatever the chunks.
void fill_groups(const Shape& s, index nobs, const int* y, const double* w, const index* order,
                 index kept, index* work, double* gx, double* gw, index* first,
                 std::uint32_t* code, double* ow, const Threads& threads) noexcept {
    const index p = row_width(s), m = s.nvar;
    const auto* rows = reinterpret_cast<const double*>(work);
    auto* codes = reinterpret_cast<std::uint32_t*>(work + rows_room(s, nobs));
    const index nchunks = sort_chunks(kept, threads);
    const auto starts = [&](index r) {
        return r == 0 || !same_row(rows + r * p, rows + (r - 1) * p, p);
    };
    on_chunks(nobs, nchunks, threads,
              [&](index, index b, index e) { pattern_codes(y, nobs, m, b, e, codes); });
    index before[kSortChunks + 1] = {};  // the groups that start before each chunk
    if (nchunks > 1) {
        on_chunks(kept, nchunks, threads, [&](index c, index b, index e) {
            index n = 0;
            for (index r = b; r < e; ++r) n += starts(r) ? 1 : 0;
            before[c + 1] = n;
        });
        for (index c = 0; c < nchunks; ++c) before[c + 1] += before[c];
    }
    index groups = 0;
    on_chunks(kept, nchunks, threads, [&](index c, index b, index e) {
        index g = before[c];
        for (index r = b; r < e; ++r) {
            const index i = order[r];
            code[r] = codes[i];
            if (ow != nullptr) ow[r] = w == nullptr ? 1.0 : w[i];
            if (!starts(r)) continue;
            const double* row = rows + r * p;
            std::copy(row, row + p, gx + g * p);
            if (first != nullptr) first[g] = r;
            double sum = 0.0;
            for (index t = r; t < kept && (t == r || !starts(t)); ++t)
                sum += w == nullptr ? 1.0 : w[order[t]];
            gw[g++] = sum;
        }
        if (nchunks == 1) groups = g;
    });
    if (nchunks > 1) groups = before[nchunks];
    if (first != nullptr) first[groups] = kept;
}

namespace {

// group_stats with the statistics' bit masks given (stat_masks), as an
// evaluation has them.
const double* stats_of(const Groups& g, index grp, const std::uint32_t* mask,
                       double* t) noexcept {
    const index q = stat_count(g.shape.nvar);
    if (g.tsum != nullptr) return g.tsum + grp * q;
    if (g.first == nullptr) {
        set_pattern(q, mask, g.code[grp], g.ow != nullptr ? g.ow[grp] : g.weight[grp], t);
        return t;
    }
    // every group holds at least one observation
    const index o0 = g.first[grp];
    set_pattern(q, mask, g.code[o0], g.ow != nullptr ? g.ow[o0] : 1.0, t);
    for (index o = o0 + 1; o < g.first[grp + 1]; ++o)
        add_pattern(q, mask, g.code[o], g.ow != nullptr ? g.ow[o] : 1.0, t);
    return t;
}

}  // namespace

const double* group_stats(const Groups& g, index grp, double* t) noexcept {
    std::uint32_t mask[kMaxStat];
    stat_masks(g.shape.nvar, mask);
    return stats_of(g, grp, mask, t);
}

// The dense form by way of the compact one: the same additions, in the
// same order, so both forms give the same bits by construction.
index group_rows(const Shape& s, index nobs, const int* y, const double* x, const double* w,
                 double* gx, double* gt, double* gw, index* work) noexcept {
    const index q = stat_count(s.nvar);
    index* order = work;
    index* rest = order + nobs;
    index* first = rest + sort_work_size(s, nobs);
    auto* ow = reinterpret_cast<double*>(first + nobs + 1);
    auto* code = reinterpret_cast<std::uint32_t*>(ow + nobs);
    index kept = 0;
    const index groups = sort_rows(s, nobs, x, w, order, &kept, rest);
    fill_groups(s, nobs, y, w, order, kept, rest, gx, gw, first, code, ow);
    const Groups compact{s, groups, gx, nullptr, gw, first, code, ow};
    std::uint32_t mask[kMaxStat];
    stat_masks(s.nvar, mask);
    for (index g = 0; g < groups; ++g) stats_of(compact, g, mask, gt + g * q);
    return groups;
}

Prepared prepare(const Shape& s, index nobs, const int* y, const double* x, const double* w) {
    Prepared out;
    out.shape = s;
    const index n = nobs > 0 ? nobs : 0;
    std::vector<index> order(static_cast<std::size_t>(n)),
        work(static_cast<std::size_t>(sort_work_size(s, n)));
    index kept = 0;
    out.ngroups = sort_rows(s, n, x, w, order.data(), &kept, work.data());
    const bool single = out.ngroups == kept;
    bool unit = true;
    for (index r = 0; r < kept && w != nullptr; ++r) unit = unit && w[order[r]] == 1.0;
    out.x.resize(static_cast<std::size_t>(out.ngroups * row_width(s)));
    out.weight.resize(static_cast<std::size_t>(out.ngroups));
    out.code.resize(static_cast<std::size_t>(kept));
    if (!single) out.first.resize(static_cast<std::size_t>(out.ngroups + 1));
    if (!single && !unit) out.ow.resize(static_cast<std::size_t>(kept));
    fill_groups(s, n, y, w, order.data(), kept, work.data(), out.x.data(), out.weight.data(),
                single ? nullptr : out.first.data(), out.code.data(),
                out.ow.empty() ? nullptr : out.ow.data());
    return out;
}

Status log_likelihood(const Groups& g, const double* beta, double* value, Derivatives out,
                      double* work, Poll poll, const Threads& threads) noexcept {
    const Shape& s = g.shape;
    const FormLayout fl = form_layout(s);
    const index m = s.nvar, p = s.ncov, q = stat_count(s.nvar), k = fl.param_count();
    const index mp = m * p, width = row_width(s), pairs = pair_count(s.nvar);
    const Arena lay = arena_of(s, work, threads);
    std::uint32_t mask[kMaxStat];
    stat_masks(m, mask);
    const double* theta = beta + fl.theta_base();
    double ttop = 0.0;
    if (s.nassoc == 0) {
        ttop = shared_theta(lay, theta);
    }
    const bool moments = out.gradient != nullptr || out.information != nullptr;
    // the score reads E t (sets of up to two outcomes), the information
    // E[t_a t_b] (up to four)
    const int order = out.information != nullptr ? 4 : moments ? 2 : 0;
    keep_sets(lay, order);
    // The partial results in use: the value, with the score its acc and
    // gradient, with the information also that.
    const index size = out.information != nullptr ? partial_size(s)
                       : out.gradient != nullptr  ? 1 + mp + k
                                                  : 1;
    std::fill(lay.total(), lay.total() + size, 0.0);
    const auto run = [&](index begin, index end, double* partial, int thread) {
        const Work w = lay.thread(thread);
        const Partial pt = partial_at(s, partial);
        each_row(
            s, begin, end, beta, w, ttop, order,
            [&](index grp, double*) { return g.x + grp * width; },
            [&](index grp, index l, const double* xrow, const Block& b) {
                double stats[kMaxStat];
                const double* tsum = stats_of(g, grp, mask, stats);
                const double* eta = w.eta + l * m;
                const double* th = s.nassoc > 0 ? w.theta + l * pairs : theta;
                const double weight = g.weight[grp];
                double lin = 0.0;
                for (index j = 0; j < m; ++j) lin += eta[j] * tsum[j];
                for (index a = m; a < q; ++a) lin += th[a - m] * tsum[a];
                *pt.value += lin - weight * b.log_s[l];
                if (!moments) return;
                for (index a = 0; a < q; ++a) {
                    w.mu[a] = w.f[mask[a] * kLanes + l] * b.inv[l];
                    w.r[a] = tsum[a] - weight * w.mu[a];
                }
                term_values(fl, xrow, w.v);
                const double* u = assoc_values(fl, xrow);
                if (out.gradient != nullptr) add_chain(fl, w.v, u, w.r, pt.acc, pt.gradient);
                if (out.information == nullptr) return;
                if (s.nassoc > 0)
                    add_row_information(fl, weight, w.v, u, w.f + l, b.inv[l], w.mu, mask,
                                        info_blocks_at(fl, pt.info), w.ce, w.cr, w.cs, w.vv,
                                        w.wmu, w.cpp);
                else if (l == b.count - 1)
                    add_information(fl, w, b, g.weight + (grp - l), g.x + (grp - l) * width,
                                    mask, info_blocks_at(fl, pt.info));
            });
    };
    const Status st =
        for_each_block(lay.plan, g.ngroups, size, lay.total(), lay.slots(), poll, run);
    if (st != Status::ok) return st;
    const Partial total = partial_at(s, lay.total());
    if (out.gradient != nullptr) {
        std::copy(total.gradient, total.gradient + k, out.gradient);
        add_gathered(fl, total.acc, out.gradient);
    }
    if (out.information != nullptr)
        expand_information(fl, info_blocks_at(fl, total.info), out.information);
    *value = *total.value;
    return Status::ok;
}

bool make_normal_prior(index k, const double* cov, double* precision, double* log_const,
                       double* work) noexcept {
    // cov = L L' (L in the lower triangle of work), then cov^-1 column by column.
    double* l = work;
    double logdet = 0.0;
    for (index j = 0; j < k; ++j) {
        for (index i = j; i < k; ++i) {
            double v = cov[j * k + i];
            for (index c = 0; c < j; ++c) v -= l[c * k + i] * l[c * k + j];
            if (i == j) {
                if (!(v > 0.0) || !std::isfinite(v)) return false;
                l[j * k + j] = std::sqrt(v);
                logdet += 2.0 * std::log(l[j * k + j]);
            } else {
                l[j * k + i] = v / l[j * k + j];
            }
        }
    }
    for (index b = 0; b < k; ++b) {  // column b of cov^-1: L y = e_b, then L' x = y
        double* x = precision + b * k;
        for (index i = 0; i < k; ++i) {
            double v = i == b ? 1.0 : 0.0;
            for (index c = 0; c < i; ++c) v -= l[c * k + i] * x[c];
            x[i] = v / l[i * k + i];
        }
        for (index i = k - 1; i >= 0; --i) {
            double v = x[i];
            for (index c = i + 1; c < k; ++c) v -= l[i * k + c] * x[c];
            x[i] = v / l[i * k + i];
        }
    }
    for (index a = 0; a < k; ++a)  // symmetric to the last bit
        for (index b = a + 1; b < k; ++b) {
            const double v = 0.5 * (precision[b * k + a] + precision[a * k + b]);
            precision[b * k + a] = v;
            precision[a * k + b] = v;
        }
    constexpr double log_two_pi = 0x1.d67f1c864beb4p+0;  // log(2 pi) as std::log gives it
    *log_const = -0.5 * (static_cast<double>(k) * log_two_pi + logdet);
    return std::isfinite(*log_const);
}

double add_log_prior(const NormalPrior& prior, const double* beta, Derivatives out) noexcept {
    const index k = prior.dim;
    double quad = 0.0;
    for (index a = 0; a < k; ++a) {
        double pd = 0.0;  // (P (beta - mean))_a
        for (index b = 0; b < k; ++b) pd += prior.precision[b * k + a] * (beta[b] - prior.mean[b]);
        quad += (beta[a] - prior.mean[a]) * pd;
        if (out.gradient != nullptr) out.gradient[a] -= pd;
    }
    if (out.information != nullptr)
        for (index e = 0; e < k * k; ++e) out.information[e] += prior.precision[e];
    return prior.log_const - 0.5 * quad;
}

Status log_posterior(const Groups& g, const NormalPrior& prior, const double* beta,
                     double* value, Derivatives out, double* work, Poll poll,
                     const Threads& threads) noexcept {
    double loglik = 0.0;
    const Status st = log_likelihood(g, beta, &loglik, out, work, poll, threads);
    if (st != Status::ok) return st;
    *value = loglik + add_log_prior(prior, beta, out);
    return Status::ok;
}

Status observation_scores(const Shape& s, index nobs, const int* y, const double* x,
                          const double* w, const double* beta, double* scores, double* work,
                          Poll poll, const Threads& threads) noexcept {
    const FormLayout fl = form_layout(s);
    const index m = s.nvar, p = s.ncov, q = stat_count(s.nvar), k = fl.param_count();
    const Arena lay = arena_of(s, work, threads);
    std::uint32_t mask[kMaxStat];
    stat_masks(m, mask);
    const index base = fl.theta_base(), width = row_width(s), pairs = pair_count(s.nvar);
    double ttop = 0.0;
    if (s.nassoc == 0) {
        ttop = shared_theta(lay, beta + base);
    }
    keep_sets(lay, 2);  // E t
    const auto run = [&](index begin, index end, double*, int thread) {
        const Work wk = lay.thread(thread);
        each_row(
            s, begin, end, beta, wk, ttop, 2,
            ColumnRows{x, nobs, width},
            [&](index i, index l, const double* xrow, const Block& b) {
                const double wi = w == nullptr ? 1.0 : w[i];
                // t(y_i), an outcome other than 0 counting as 1 as in group_rows
                for (index j = 0; j < m; ++j) wk.r[j] = y[j * nobs + i] != 0 ? 1.0 : 0.0;
                model::for_each_pair(m, [&](index j, index kk, index pair) {
                    wk.r[m + pair] = wk.r[j] * wk.r[kk];
                });
                for (index a = 0; a < q; ++a)
                    wk.r[a] = wi * (wk.r[a] - wk.f[mask[a] * kLanes + l] * b.inv[l]);
                term_values(fl, xrow, wk.v);
                const double* u = assoc_values(fl, xrow);
                for (index c = 0; c < k; ++c) scores[c * nobs + i] = 0.0;
                for (index j = 0; j < m; ++j)
                    for (index t = 0; t < p; ++t)
                        scores[fl.coef(j, t) * nobs + i] += wk.v[t] * wk.r[j];
                for (index c = 0; c < fl.assoc_blocks(); ++c)
                    for (index a = m; a < q; ++a)
                        scores[(base + c * pairs + a - m) * nobs + i] += wk.r[a] * u[c];
            });
    };
    return for_each_block(disjoint_blocks(lay.plan, nobs, kLanes), nobs, 0, lay.total(),
                          lay.slots(), poll, run);
}

Status row_values(const Shape& s, index nobs, const double* x, const int* y, const double* beta,
                  RowValue what, double* out, index row_stride, index col_stride, double* work,
                  Poll poll, const Threads& threads, const double* vcov) noexcept {
    const FormLayout fl = form_layout(s);
    const index m = s.nvar, p = s.ncov, rows = rows_of(s.nvar), k = fl.param_count();
    const index base = fl.theta_base(), width = row_width(s), pairs = pair_count(s.nvar);
    // sqrt(g' V g) for the gradient g (k).
    const auto delta_se = [&](const double* g) {
        double quad = 0.0;
        for (index a = 0; a < k; ++a) {
            if (g[a] == 0.0) continue;
            double vg = 0.0;
            for (index b = 0; b < k; ++b) vg += vcov[a * k + b] * g[b];
            quad += g[a] * vg;
        }
        return std::sqrt(quad);
    };
    const Arena lay = arena_of(s, work, threads);
    const double* theta = beta + fl.theta_base();
    double ttop = 0.0;
    if (s.nassoc == 0) {
        ttop = shared_theta(lay, theta);
    }
    // marginal reads E z_j, marginal_se E[z_j t_a] (up to three outcomes),
    // pattern the weights, log_likelihood log S alone
    const int order = what == RowValue::marginal      ? 1
                      : what == RowValue::marginal_se ? 3
                      : what == RowValue::pattern     ? patterns::kWeights
                                                      : 0;
    keep_sets(lay, order);
    const auto run = [&](index begin, index end, double*, int thread) {
        const Work wk = lay.thread(thread);
        const ColumnRows row_x{x, nobs, width};
        if (what == RowValue::link_se) {
            for (index i = begin; i < end; ++i) {
                term_values(fl, row_x(i, wk.xrow), wk.v);
                for (index j = 0; j < m; ++j) {
                    std::fill(wk.g, wk.g + k, 0.0);
                    for (index t = 0; t < p; ++t) wk.g[fl.coef(j, t)] += wk.v[t];
                    out[i * row_stride + j * col_stride] = delta_se(wk.g);
                }
            }
            return;
        }
        if (what == RowValue::link || what == RowValue::conditional) {
            for (index i = begin; i < end; ++i) {
                const double* xrow = row_x(i, wk.xrow);
                term_values(fl, xrow, wk.v);
                linear_predictors(fl, beta, wk.v, wk.eta);
                const double* th = theta;
                if (s.nassoc > 0 && what == RowValue::conditional) {
                    assoc::row_theta(m, s.nassoc, theta, xrow + s.ncov, wk.theta);
                    th = wk.theta;
                }
                for (index j = 0; j < m; ++j) {
                    double lin = wk.eta[j];
                    if (what == RowValue::conditional) {
                        for (index k = 0; k < m; ++k)
                            if (k != j && y[k * nobs + i] != 0)
                                lin += th[model::pair_index(std::min(j, k), std::max(j, k), m)];
                        lin = 1.0 / (1.0 + std::exp(-lin));
                    }
                    out[i * row_stride + j * col_stride] = lin;
                }
            }
            return;
        }
        each_row(s, begin, end, beta, wk, ttop, order, row_x,
                 [&](index i, index l, const double* xrow, const Block& b) {
                     const double* f = wk.f + l;
                     double* o = out + i * row_stride;
                     if (what == RowValue::log_likelihood) {
                         std::uint32_t z = 0;
                         double lin = 0.0;
                         for (index j = 0; j < m; ++j)
                             if (y[j * nobs + i] != 0) {
                                 z |= std::uint32_t{1} << j;
                                 lin += wk.eta[l * m + j];
                             }
                         const double tz = s.nassoc == 0
                                               ? lay.tp()[z]
                                               : pattern_theta(m, wk.theta + l * pairs, z);
                         *o = lin + tz - b.log_s[l];
                     } else if (what == RowValue::marginal_se) {
                         // d mu_j / d eta_l = Cov(z_j, z_l), d mu_j / d theta_ab =
                         // Cov(z_j, z_a z_b), moments from the superset sums
                         const auto moment = [&](std::uint32_t set) {
                             return f[set * kLanes] * b.inv[l];
                         };
                         term_values(fl, xrow, wk.v);
                         for (index j = 0; j < m; ++j) {
                             const std::uint32_t bj = std::uint32_t{1} << j;
                             const double mj = moment(bj);
                             std::fill(wk.g, wk.g + k, 0.0);
                             for (index l2 = 0; l2 < m; ++l2) {
                                 const std::uint32_t bl = std::uint32_t{1} << l2;
                                 const double c = moment(bj | bl) - mj * moment(bl);
                                 for (index t = 0; t < p; ++t) wk.g[fl.coef(l2, t)] += c * wk.v[t];
                             }
                             const double* u = assoc_values(fl, xrow);
                             model::for_each_pair(m, [&](index a, index b2, index pair) {
                                 const std::uint32_t ab = (std::uint32_t{1} << a) |
                                                          (std::uint32_t{1} << b2);
                                 const double cab = moment(bj | ab) - mj * moment(ab);
                                 for (index c = 0; c < fl.assoc_blocks(); ++c)
                                     wk.g[base + c * pairs + pair] = cab * u[c];
                             });
                             o[j * col_stride] = delta_se(wk.g);
                         }
                     } else if (what == RowValue::pattern) {
                         for (index z = 0; z < rows; ++z) {
                             index c = 0;
                             for (index j = 0; j < m; ++j) c |= ((z >> j) & 1) << (m - 1 - j);
                             o[c * col_stride] = f[z * kLanes] * b.inv[l];
                         }
                     } else {
                         for (index j = 0; j < m; ++j)
                             o[j * col_stride] = f[(index{1} << j) * kLanes] * b.inv[l];
                     }
                 });
    };
    return for_each_block(disjoint_blocks(lay.plan, nobs, kLanes), nobs, 0, lay.total(),
                          lay.slots(), poll, run);
}

Status row_draws(const Shape& s, index nobs, const double* x, const double* beta,
                 const index* first, const double* u, int* pattern, double* work, Poll poll,
                 const Threads& threads) noexcept {
    const FormLayout fl = form_layout(s);
    const index m = s.nvar, width = row_width(s), rows = rows_of(s.nvar);
    const Arena lay = arena_of(s, work, threads);
    double ttop = 0.0;
    if (s.nassoc == 0) {
        ttop = shared_theta(lay, beta + fl.theta_base());
    }
    const auto run = [&](index begin, index end, double*, int thread) {
        const Work wk = lay.thread(thread);
        each_row(
            s, begin, end, beta, wk, ttop, patterns::kWeights,
            ColumnRows{x, nobs, width},
            [&](index i, index l, const double*, const Block& b) {
                if (first[i] == first[i + 1]) return;
                // cum[c]: the probabilities of patterns 0 .. c in qv_patterns' order
                double* cum = wk.f1;
                const bool finite = std::isfinite(b.inv[l]);
                double run_sum = 0.0;
                for (index c = 0; c < rows; ++c) {
                    index z = 0;
                    for (index j = 0; j < m; ++j) z |= ((c >> (m - 1 - j)) & 1) << j;
                    run_sum += wk.f[z * kLanes + l] * b.inv[l];
                    cum[c] = run_sum;
                }
                for (index v = first[i]; v < first[i + 1]; ++v) {
                    if (!finite || std::isnan(run_sum)) {
                        pattern[v] = -1;
                        continue;
                    }
                    const double target = u[v] * run_sum;
                    index lo = 0, hi = rows - 1;  // the first c with cum[c] > target
                    while (lo < hi) {
                        const index mid = lo + (hi - lo) / 2;
                        if (cum[mid] > target) hi = mid;
                        else lo = mid + 1;
                    }
                    pattern[v] = static_cast<int>(lo);
                }
            });
    };
    return for_each_block(disjoint_blocks(lay.plan, nobs, kLanes), nobs, 0, lay.total(),
                          lay.slots(), poll, run);
}

}  // namespace quorvel::engine
