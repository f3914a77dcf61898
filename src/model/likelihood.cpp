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
// the cost is one exponential per non-zero row and observation and one
// logarithm per observation, plus a few vector additions.  Why each shortcut
// is exact:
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
//    vector lanes, the same IEEE addition in every lane.
//  - Observations whose linear predictors are bit-identical share S_i and
//    log S_i (theta is fixed within a call): a small direct-mapped table of
//    recently seen eta vectors reuses them.
// Every exponential and logarithm is the scalar std::exp / std::log of the
// same argument as in the literal sums.  An observation with a non-finite
// eta_ij takes the literal sums; non-finite theta, a table that is not the
// standard pattern table, or m outside 1..30 send the whole call there.
// Nothing is allocated: all buffers are fixed-size locals.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "model/model.h"

namespace quorvel::model {
namespace {

constexpr index kMaxVar = 30;      // largest m with a pattern table
constexpr index kWidth = 4;        // lanes of one vector
constexpr index kVectors = 4;      // vectors of one batch
constexpr index kLanes = kWidth * kVectors;  // observations scored side by side
constexpr index kWindow = 256;     // observations waiting for their log S_i
constexpr index kSlots = 64;       // entries of the table of eta vectors

typedef double Vec __attribute__((vector_size(kWidth * sizeof(double))));

bool all_finite(const double* v, index n) noexcept {
    for (index k = 0; k < n; ++k)
        if (!std::isfinite(v[k])) return false;
    return true;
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
        index pair = 0;
        for (index j = 0; j < m; ++j)
            for (index k = j + 1; k < m; ++k, ++pair)
                q = q + theta[pair] * static_cast<double>(z[j * rows]) *
                            static_cast<double>(z[k * rows]);
        s = s + std::exp(q);
    }
    return std::log(s);
}

// T_lin and T_int of observation i, added literally.
void add_observed(const Data& d, const double* eta_i, const double* theta, index i,
                  Totals& t) noexcept {
    const index m = d.nvar;
    const int* y = d.y + i;  // y[j * nobs] is outcome j of observation i
    for (index j = 0; j < m; ++j) t.t_lin = t.t_lin + eta_i[j] * static_cast<double>(y[j * d.nobs]);
    index pair = 0;
    for (index j = 0; j < m; ++j)
        for (index k = j + 1; k < m; ++k, ++pair)
            t.t_int = t.t_int + theta[pair] * static_cast<double>(y[j * d.nobs]) *
                                    static_cast<double>(y[k * d.nobs]);
}

// Up to kLanes observations with finite eta, scored together.
struct Batch {
    Vec eta[kMaxVar][kVectors];  // eta[j][l / kWidth][l % kWidth]: eta_j of lane l
    index count;
    double log_s[kLanes];
};

// batch.log_s[l] <- log S of lane l, finite eta and theta, standard table.
void batch_log_sums(Batch& b, index m, index rows, const double* theta,
                    const index* pair_row) noexcept {
    for (index j = 0; j < m; ++j)  // idle lanes score zeros; their exp is never taken
        for (index l = b.count; l < kLanes; ++l) b.eta[j][l / kWidth][l % kWidth] = 0.0;
    Vec prefix[kMaxVar + 1][kVectors];  // eta part of the latest row with c ones
    for (index v = 0; v < kVectors; ++v) prefix[0][v] = Vec{} + 0.0;
    double s[kLanes];
    for (index l = 0; l < b.count; ++l) s[l] = 1.0;  // 0 + exp(+0): the all-zero row
    alignas(sizeof(Vec)) double score[kLanes];
    index ones[kMaxVar];
    for (index r = 1; r < rows; ++r) {
        // Columns holding a 1 in row r, column 1 (the most significant bit) first.
        index c = 0;
        for (std::uint32_t bits = static_cast<std::uint32_t>(r); bits != 0;) {
            const int top = 31 - __builtin_clz(bits);
            ones[c++] = m - 1 - top;
            bits ^= std::uint32_t{1} << top;
        }
        const index last = ones[c - 1];
        Vec q[kVectors];
        for (index v = 0; v < kVectors; ++v) {
            prefix[c][v] = prefix[c - 1][v] + b.eta[last][v];
            q[v] = prefix[c][v];
        }
        for (index a = 0; a + 1 < c; ++a) {
            const double* th = theta + pair_row[ones[a]];  // th[k] is theta_jk, j = ones[a]
            for (index e = a + 1; e < c; ++e) {
                const double t = th[ones[e]];
                const Vec tv = Vec{} + t;
                for (index v = 0; v < kVectors; ++v) q[v] = q[v] + tv;
            }
        }
        std::memcpy(score, q, sizeof score);
        for (index l = 0; l < b.count; ++l) s[l] = s[l] + std::exp(score[l]);
    }
    for (index l = 0; l < b.count; ++l) b.log_s[l] = std::log(s[l]);
}

// Recently seen eta vectors with their log S.  A pending entry waits for the
// lane of the current batch that computes it.
struct Memo {
    double eta[kSlots][kMaxVar];
    double log_s[kSlots];
    int lane[kSlots];  // -2 empty, -1 known, >= 0 pending in that lane
};

index slot_of(const double* eta_i, index m) noexcept {
    std::uint64_t h = 0;
    for (index j = 0; j < m; ++j) {
        std::uint64_t u;
        std::memcpy(&u, eta_i + j, sizeof u);
        h = (h ^ u) * 0x9E3779B97F4A7C15u;
    }
    return static_cast<index>(h >> 58);  // 64 slots
}

bool same_bits(const double* a, const double* b, index m) noexcept {
    return std::memcmp(a, b, static_cast<std::size_t>(m) * sizeof(double)) == 0;
}

// Observations whose log S_i is still to be added to T_norm, in order.
struct Window {
    index count;
    int lane[kWindow];  // >= 0: lane of the batch; -1: value in log_s
    double log_s[kWindow];
};

// The fast evaluation's buffers: the batch being filled, the memo entries
// it will complete, and the observations waiting for it.
struct Pending {
    Batch batch;
    Memo memo;
    index slots[kLanes];
    index nslots;
    Window window;
};

// Scores the batch, completes its memo entries and adds the window's
// log S_i to T_norm in observation order.
void flush(Pending& w, index m, index rows, const double* theta, const index* pair_row,
           Totals& t) noexcept {
    if (w.batch.count > 0) batch_log_sums(w.batch, m, rows, theta, pair_row);
    for (index e = 0; e < w.nslots; ++e) {
        const index slot = w.slots[e];
        w.memo.log_s[slot] = w.batch.log_s[w.memo.lane[slot]];
        w.memo.lane[slot] = -1;
    }
    for (index o = 0; o < w.window.count; ++o) {
        const double log_s =
            w.window.lane[o] >= 0 ? w.batch.log_s[w.window.lane[o]] : w.window.log_s[o];
        t.t_norm = t.t_norm + log_s;
    }
    w.batch.count = 0;
    w.nslots = 0;
    w.window.count = 0;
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
            const int* y = d.y + i;
            for (index j = 0; j < m; ++j)
                t.t_lin = t.t_lin + Form::eta(d, beta, i, j) * static_cast<double>(y[j * d.nobs]);
            index pair = 0;
            for (index j = 0; j < m; ++j)
                for (index k = j + 1; k < m; ++k, ++pair)
                    t.t_int = t.t_int + theta[pair] * static_cast<double>(y[j * d.nobs]) *
                                            static_cast<double>(y[k * d.nobs]);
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

}  // namespace

template <class Form>
Totals totals(const Data& d, const double* beta) noexcept {
    const index m = d.nvar;
    const index rows = pattern_rows(d.nvar);
    const double* theta = beta + Form::interaction_base(d.ncov, d.nvar);
    const index npair = m * (m - 1) / 2;
    if (d.nobs <= 0) return Totals{0.0, 0.0, 0.0};
    if (m < 1 || m > kMaxVar || !all_finite(theta, npair) ||
        !standard_table(d.patterns, m, rows))
        return literal_totals<Form>(d, beta);

    index pair_row[kMaxVar];  // theta + pair_row[j] + k is theta_jk (0-based j < k)
    for (index j = 0; j < m; ++j) pair_row[j] = j * (2 * m - j - 1) / 2 - j - 1;

    Totals t{0.0, 0.0, 0.0};
    Pending w;
    w.batch.count = 0;
    w.nslots = 0;
    w.window.count = 0;
    for (index e = 0; e < kSlots; ++e) w.memo.lane[e] = -2;
    double eta_i[kMaxVar];
    for (index i = 0; i < d.nobs; ++i) {
        Form::linear_predictors(d, beta, i, eta_i);
        const index o = w.window.count++;
        if (!all_finite(eta_i, m)) {
            w.window.lane[o] = -1;
            w.window.log_s[o] = literal_log_sum(d, eta_i, theta, rows);
        } else {
            const index slot = slot_of(eta_i, m);
            const int state = w.memo.lane[slot];
            if (state != -2 && same_bits(w.memo.eta[slot], eta_i, m)) {
                w.window.lane[o] = state;
                if (state == -1) w.window.log_s[o] = w.memo.log_s[slot];
            } else {
                const index l = w.batch.count++;
                for (index j = 0; j < m; ++j) w.batch.eta[j][l / kWidth][l % kWidth] = eta_i[j];
                w.window.lane[o] = static_cast<int>(l);
                if (state < 0) {  // a pending entry keeps its slot until the flush
                    std::memcpy(w.memo.eta[slot], eta_i,
                                static_cast<std::size_t>(m) * sizeof(double));
                    w.memo.lane[slot] = static_cast<int>(l);
                    w.slots[w.nslots++] = slot;
                }
            }
        }
        add_observed(d, eta_i, theta, i, t);
        if (w.batch.count == kLanes || w.window.count == kWindow)
            flush(w, m, rows, theta, pair_row, t);
    }
    flush(w, m, rows, theta, pair_row, t);
    return t;
}

template Totals totals<FormA>(const Data&, const double*) noexcept;
template Totals totals<FormB>(const Data&, const double*) noexcept;
template Totals totals<FormC>(const Data&, const double*) noexcept;

}  // namespace quorvel::model
