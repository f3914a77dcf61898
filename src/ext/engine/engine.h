// engine.h - exact log-likelihood, score and information of the joint model
// for binary outcomes, for fitting and gradient-based sampling.
//
// The model is a canonical exponential family.  With the sufficient
// statistics t(z) = (z_1, ..., z_m, z_1 z_2, z_1 z_3, ..., z_{m-1} z_m) (pairs
// in the order (1,2), (1,3), ..., (m-1,m)) and lambda_i = (eta_i1 .. eta_im,
// theta) the pattern score is s_i(z) = lambda_i . t(z), and with frequency
// weights w_i
//     l(beta)  = sum_i w_i [lambda_i . t(y_i) - log S_i],
//     score    = sum_i w_i D_i' (t(y_i) - E_i t),
//     info     = sum_i w_i D_i' Cov_i(t) D_i     (observed = expected),
// D_i the Jacobian of lambda_i in beta, E_i and Cov_i under observation i's
// pattern distribution.  Observations with identical covariate rows share
// lambda_i: the data are grouped once (group_rows / prepare), and each
// evaluation visits the distinct rows only.  For each row the 2^m pattern
// weights are built as a product of m per-outcome factors and the theta
// part's exponentials (m exponentials per row, every factor at most 1, so
// nothing overflows; rows whose weights underflow take the direct route
// from the scores less their maximum); all moments E[z_S], |S| <= 4, come
// from one superset-sum transform of the 2^m weights (m 2^(m-1)
// additions, fewer where only the sets of up to 2 or 4 outcomes are kept),
// so the information costs little more than the gradient.  Both run tile
// by tile in a core's cache (pattern_sums.h), with the same bits whatever
// the tile.
// The sums over rows run on several threads in the fixed blocks of
// blocks.h: the results are the same bits for any number of threads.
//
// Parameter layouts are those of the library (inst/include/quorvel.h),
// stated once below (FormLayout).  Form C never reads covariate column 1
// and needs p >= 1.
//
// Associations that depend on covariates: with r = nassoc > 0 association
// columns u (a row of the data holds its p covariates, then its r
// association values), theta_jk(u) = sum_c gamma_c,jk u_c, and the
// interactions become r blocks of m(m-1)/2, block c the gamma_c of every
// pair in pair order.  The sufficient statistics are then z_j z_k u_c,
// still a canonical family.  r = 0 is the constant theta (one block read as
// theta itself, no association columns).
//
// Conventions: plain data in, caller-owned arrays, nothing thrown, and no
// objects with destructors in any frame that calls the poll hook, so the
// hook may leave by a long jump (R's interrupt check).  Counts and offsets
// are 64-bit.  Matrices are column-major unless stated.  Supported m:
// 0 .. 30 (the workspace grows like 2^m).
#ifndef QUORVEL_EXT_ENGINE_ENGINE_H
#define QUORVEL_EXT_ENGINE_ENGINE_H

#include <cstdint>
#include <vector>

#include "ext/engine/blocks.h"

namespace quorvel::engine {

using index = std::int64_t;

enum class Form : int { A = 0, B = 1, C = 2 };

// The shape of a model: form, m outcomes, p covariate columns, r
// association columns.
struct Shape {
    Form form;
    int nvar;         // m
    int ncov;         // p
    int nassoc = 0;   // r: 0 for constant associations
};

// m(m-1)/2, m + m(m-1)/2 (the length q of t), and k, the parameter count.
index pair_count(int nvar) noexcept;
index stat_count(int nvar) noexcept;
index param_count(const Shape& s) noexcept;

// p + r, the values a row of the data holds.
index row_width(const Shape& s) noexcept;

// Where each coefficient of a form goes: the one statement of the layout
// in the engine.  Outcome j's linear predictor is eta_j = sum over the p
// terms t of beta[coef(j, t)] * value(t), value(t) = covariate t, except
// that form C's first term is the constant 1 (its intercepts).  The first
// `own` terms have one coefficient per outcome, outcome j's at j own + t;
// the others one coefficient shared by all outcomes, at m own + t - own;
// the m(m-1)/2 interactions follow, in pair order (one block of them per
// association column when there are any):
//     A  own = 0: p shared coefficients;
//     B  own = p: p coefficients of outcome 1, then of outcome 2, ...;
//     C  own = 1: m intercepts, then the p - 1 shared slopes.
struct FormLayout {
    int nvar;         // m
    int ncov;         // p
    int own;          // terms with a coefficient per outcome
    bool unit_first;  // term 0 is the constant 1, not covariate 0
    index coef(index j, index t) const noexcept {
        return t < own ? j * own + t : index{nvar} * own + t - own;
    }
    int nassoc = 0;   // r, association columns (0: constant associations)
    index theta_base() const noexcept { return index{nvar} * own + ncov - own; }
    // the association blocks: r, or the one block of constant associations
    index assoc_blocks() const noexcept { return nassoc > 0 ? nassoc : 1; }
    index theta_count() const noexcept { return assoc_blocks() * pair_count(nvar); }
    index param_count() const noexcept { return theta_base() + theta_count(); }
};

FormLayout form_layout(const Shape& s) noexcept;

// v[t] <- value(t) for the covariate row xrow (p Doubles).
inline void term_values(const FormLayout& fl, const double* xrow, double* v) noexcept {
    for (index t = 0; t < fl.ncov; ++t) v[t] = fl.unit_first && t == 0 ? 1.0 : xrow[t];
}

// Data grouped by distinct covariate row (its p covariates and r
// association values), in the order sort_rows gives the rows.  Group g's
// row is at x + g*(p + r) (row-major).  Its statistics, the sum of
// w_i t(y_i) over its observations, are held one of two ways:
//   dense    tsum + g*q (G x q, row-major);
//   compact  (tsum null) the group's observations o = first[g] ..
//            first[g+1]-1, in the order group_rows adds them, each by its
//            pattern code[o] (bit j: outcome j) and its weight ow[o]; with
//            first null every group is one observation, o = g; with ow
//            null an observation weighs 1, or with first null too its
//            group's weight.
// The compact form takes 4 to 12 bytes per observation where the dense one
// takes 8q per group (168 bytes at m = 6), and group_stats gives the
// statistics of the same bits from either.
struct Groups {
    Shape shape;
    index ngroups;         // G, distinct covariate rows with positive weight
    const double* x;       // G x (p + r), row-major
    const double* tsum;    // G x q, row-major; null for the compact form
    const double* weight;  // G: sum of w_i over the group
    const index* first = nullptr;         // G + 1, or null: one observation per group
    const std::uint32_t* code = nullptr;  // the observations' patterns (compact)
    const double* ow = nullptr;           // the observations' weights, or null
};

// The statistics of group grp: g.tsum + grp*q (dense), or written into t
// (q Doubles) from the observations (compact), added in the order of
// group_rows, so that both forms give the same bits.
const double* group_stats(const Groups& g, index grp, double* t) noexcept;

// Groups nobs observations (y: nobs x m Integers, 0 or 1, a value other
// than 0 counting as 1; x: nobs x (p + r) Doubles, the association columns
// last, both column-major with leading dimension nobs; w: nobs weights, or
// null for all 1).  Rows compare bit for bit; rows of zero weight are
// dropped.
// Writes at most nobs groups into gx (capacity nobs*(p + r)), gt (nobs*q),
// gw (nobs) and returns G, the dense form; work (group_work_size(s, nobs))
// is scratch.  Weights must be finite and >= 0 (not checked).
index group_rows(const Shape& s, index nobs, const int* y, const double* x, const double* w,
                 double* gx, double* gt, double* gw, index* work) noexcept;
index group_work_size(const Shape& s, index nobs) noexcept;

// group_rows in two steps, so that a caller can size the groups' arrays
// first: sort_rows puts the rows of positive weight (*kept of them) into
// order (nobs, out), sorted by their p + r covariate values (the bits of
// each, as unsigned integers, column by column; rows of equal values in
// increasing position), and returns G, on `threads` (the same order on any
// number); work: sort_work_size(s, nobs) index values, which then hold the
// sorted rows for fill_groups.
// fill_groups writes the G groups from that order and work in the compact
// form: gx (G*(p + r)), gw (G), first (G + 1, or null when G = kept),
// code (kept) and ow (kept, or null to leave the observations' weights
// out: valid when each kept weight is 1, or when G = kept), on `threads`
// (the same values on any number).
index sort_rows(const Shape& s, index nobs, const double* x, const double* w, index* order,
                index* kept, index* work, const Threads& threads = {}) noexcept;
index sort_work_size(const Shape& s, index nobs) noexcept;
void fill_groups(const Shape& s, index nobs, const int* y, const double* w, const index* order,
                 index kept, index* work, double* gx, double* gw, index* first,
                 std::uint32_t* code, double* ow, const Threads& threads = {}) noexcept;

// The same, owning its arrays in the compact form (allocates; may throw
// std::bad_alloc).
struct Prepared {
    Shape shape{Form::A, 0, 0};
    index ngroups = 0;
    std::vector<double> x, weight, ow;
    std::vector<index> first;
    std::vector<std::uint32_t> code;
    Groups view() const noexcept {
        return {shape,
                ngroups,
                x.data(),
                nullptr,
                weight.data(),
                first.empty() ? nullptr : first.data(),
                code.data(),
                ow.empty() ? nullptr : ow.data()};
    }
};
Prepared prepare(const Shape& s, index nobs, const int* y, const double* x, const double* w);

// Poll, Status and Threads: blocks.h.  Long evaluations call the poll hook
// from the calling thread, between waves of blocks, at least every 0.1 s.
// Every evaluation takes a Threads: its results depend on
// threads.block_rows (0: a default from the shape), never on threads.count.

// Doubles of workspace that one evaluation on `threads` needs: 2^(m+1)
// shared and the sets the superset sums keep (at most 16 + C(m-1, <= 4) / 2),
// 3 * 2^m + 2^(t+1) + O(q + m p) per thread, t = min(m, 14) (another
// 2^(t+1) when m > 14: the tiles of pattern_sums.h; linear in q; and
// (2 + kLanes) 2^m + O(kLanes q) more when the associations depend on
// covariates), and 1 + m p + k + k^2 for the totals and for each slot of a
// wave of blocks (blocks.h: plan_blocks).
index workspace_size(const Shape& s, const Threads& threads = {}) noexcept;

// What an evaluation writes besides the value; either pointer may be null.
//   gradient     k: the score, d l / d beta
//   information  k x k, column-major, both triangles: -d^2 l / d beta^2
struct Derivatives {
    double* gradient = nullptr;
    double* information = nullptr;
};

// *value <- l(beta) (non-finite beta gives NaN); the derivatives as asked.
// work: workspace_size(g.shape, threads) Doubles.  On Status::interrupted
// the outputs are unspecified.
Status log_likelihood(const Groups& g, const double* beta, double* value, Derivatives out,
                      double* work, Poll poll = {}, const Threads& threads = {}) noexcept;

// A multivariate normal prior N(mean, cov) over the whole parameter vector,
// held as its precision and the log of its normalising constant.
struct NormalPrior {
    index dim;                // k
    const double* mean;       // k
    const double* precision;  // k x k, the inverse of cov
    double log_const;         // -(k log(2 pi) + log det cov) / 2
};

// precision (k x k, out) <- cov^-1 and *log_const, by Cholesky; work: k*k
// Doubles.  False (outputs unspecified) when cov is not positive definite.
bool make_normal_prior(index k, const double* cov, double* precision, double* log_const,
                       double* work) noexcept;

// Log density of the prior at beta; gradient (k) and information (k x k)
// get -P (beta - mean) and P added when non-null.
double add_log_prior(const NormalPrior& prior, const double* beta, Derivatives out) noexcept;

// *value <- l(beta) + log N(beta; prior); gradient of that, information =
// minus its Hessian (the likelihood's information plus the precision).
Status log_posterior(const Groups& g, const NormalPrior& prior, const double* beta,
                     double* value, Derivatives out, double* work, Poll poll = {},
                     const Threads& threads = {}) noexcept;

// Per-observation scores w_i D_i' (t(y_i) - E_i t) of ungrouped data (y, x,
// w as for group_rows), into scores (nobs x k, column-major, leading
// dimension nobs); their column sums are the score.  work:
// workspace_size(s, threads).
Status observation_scores(const Shape& s, index nobs, const int* y, const double* x,
                          const double* w, const double* beta, double* scores, double* work,
                          Poll poll = {}, const Threads& threads = {}) noexcept;

// What row_values writes for each of nobs rows, at out[i * row_stride +
// c * col_stride] for row i and column c:
//   log_likelihood  1 column: log P(y_i | x_i) = s_i(y_i) - log S_i
//   pattern         2^m columns: P(z | x_i), column c the pattern whose
//                   outcome j (from 0) is bit m-1-j of c (qv_patterns' order)
//   marginal        m columns: P(z_j = 1 | x_i)
//   conditional     m columns: P(z_j = 1 | x_i, y_ik for k != j), the
//                   logistic function of eta_ij + sum_k theta_jk y_ik
//   link            m columns: eta_ij
//   marginal_se     m columns: sqrt(g' V g), g = d P(z_j = 1 | x_i) / d beta
//                   (= Cov(z_j, t) D_i), V = vcov (k x k): the delta method
//   link_se         m columns: the same for g = d eta_ij / d beta
enum class RowValue : int {
    log_likelihood = 0,
    pattern = 1,
    marginal = 2,
    conditional = 3,
    link = 4,
    marginal_se = 5,
    link_se = 6
};

// The quantities `what` of ungrouped rows: x (nobs x p Doubles) and, for
// log_likelihood and conditional, y (nobs x m Integers, 0 or 1), both
// column-major with leading dimension nobs.  A row with a NaN covariate
// gets NaN.  vcov (k x k, column-major) for the standard errors, else
// unread.  work: workspace_size(s, threads).  Each row is computed alone,
// so the values do not depend on threads at all.
Status row_values(const Shape& s, index nobs, const double* x, const int* y, const double* beta,
                  RowValue what, double* out, index row_stride, index col_stride, double* work,
                  Poll poll = {}, const Threads& threads = {},
                  const double* vcov = nullptr) noexcept;

// Draws from each row's distribution over the 2^m patterns, by inversion:
// row i (covariates x, nobs x p column-major) has the units first[i] ..
// first[i+1]-1, and unit u gets pattern[u] = the first pattern c (in
// qv_patterns' order, as for RowValue::pattern, from 0) whose cumulative
// probability exceeds u[u] (a uniform variate in [0, 1), the caller's), by
// bisection of the row's 2^m cumulative sums.  Rows with a NaN covariate
// draw -1.  work: workspace_size(s, threads).
Status row_draws(const Shape& s, index nobs, const double* x, const double* beta,
                 const index* first, const double* u, int* pattern, double* work, Poll poll = {},
                 const Threads& threads = {}) noexcept;

}  // namespace quorvel::engine

#endif
