// missing.h - the log-likelihood of partly observed outcome vectors, its
// score and its observed information, by exact marginalisation over the
// outcomes that were not observed.
//
// An observation with observed outcomes O (values y_O) and missing outcomes
// M contributes
//     l_i = w_i [log sum_{z : z_O = y_O} exp(s_i(z)) - log S_i],
// whose score is w_i D_i' (E_i[t | y_O] - E_i t) and whose observed
// information is w_i D_i' (Cov_i(t) - Cov_i(t | y_O)) D_i (Louis, 1982).
// Given z_O = y_O the missing outcomes follow the same model on |M|
// outcomes, with linear predictors eta_j + sum_{k in O} theta_jk y_k and the
// interactions among M: so the conditional moments come from one
// superset-sum transform of 2^|M| weights, not 2^m.  The conditional part
// then enters the complete-data engine (engine.h) unchanged, through the
// identities
//     l_i     = [lambda_i . T_i - w_i log S_i] + w_i H_i,
//     score   = the complete-data score with T_i = w_i E_i[t | y_O],
//     info    = the complete-data information - w_i D_i' Cov_i(t | y_O) D_i,
// H_i = log sum_{z_O = y_O} exp(s_i(z)) - lambda_i . E_i[t | y_O] (the
// entropy of the conditional distribution).  Fully observed rows keep the
// complete-data path and its cost; their statistics and the conditional
// means of the other rows are added into one statistic vector per distinct
// covariate row.
//
// With associations that depend on covariates (engine.h) each covariate
// row's theta is its own, in the conditional as in the complete-data part.
//
// Missing outcomes are marked by kMissing in y (R's NA_integer_).  Rows
// whose outcomes are all missing contribute nothing and are dropped, as
// are rows of zero weight.  Rows with the same covariates, the same
// missing outcomes and the same observed values are computed once.
#ifndef QUORVEL_EXT_ENGINE_MISSING_H
#define QUORVEL_EXT_ENGINE_MISSING_H

#include <climits>
#include <cstdint>
#include <vector>

#include "ext/engine/engine.h"

namespace quorvel::engine {

constexpr int kMissing = INT_MIN;

// Grouped partly observed data.  The complete-data groups (one per distinct
// covariate row of positive weight): x (nx x (p + r), row-major: the
// covariates, then the association values), tsum (nx x q,
// the statistics of the fully observed rows only) and weight (nx, the
// weights of all rows of that covariate row).  Then the partial groups
// (distinct covariates, missing set and observed values), sorted by their
// covariate group: xgroup (index into the complete-data groups), missing
// (bit j set when outcome j is missing), ones (bit j set when outcome j is
// observed as 1), weight.
struct PartialGroups {
    Shape shape;
    index nx;
    const double* x;
    const double* tsum;
    const double* weight;
    index npart;
    const index* xgroup;
    const std::uint32_t* missing;
    const std::uint32_t* ones;
    const double* pweight;
};

// Groups nobs observations as group_rows does (y with kMissing allowed);
// writes at most nobs entries into each output (gx: nobs*(p + r), gt: nobs*q,
// gw, px, pm, po, pw: nobs each), and *npart; returns nx.  order: nobs
// scratch.  Weights finite and >= 0 (not checked).
index group_partial_rows(const Shape& s, index nobs, const int* y, const double* x,
                         const double* w, double* gx, double* gt, double* gw, index* px,
                         std::uint32_t* pm, std::uint32_t* po, double* pw, index* npart,
                         index* order) noexcept;

// The same, owning its arrays (allocates; may throw std::bad_alloc).
struct PreparedPartial {
    Shape shape{Form::A, 0, 0};
    index nx = 0, npart = 0;
    std::vector<double> x, tsum, weight, pweight;
    std::vector<index> xgroup;
    std::vector<std::uint32_t> missing, ones;
    PartialGroups view() const noexcept {
        return {shape,         nx,           x.data(),       tsum.data(),   weight.data(),
                npart,         xgroup.data(), missing.data(), ones.data(),   pweight.data()};
    }
};
PreparedPartial prepare_partial(const Shape& s, index nobs, const int* y, const double* x,
                                const double* w);

// Doubles of workspace of one evaluation over g on `threads`: the
// complete-data engine's workspace_size, nx q + m^2, 2 + 2q a block of
// partial groups, 1 + k(k+1)/2 for the totals and each slot of a wave of
// blocks, and q^2 + 2^m + O(q) a thread.
index partial_workspace_size(const PartialGroups& g, const Threads& threads = {}) noexcept;

// *value <- the observed-data log-likelihood (NaN for non-finite beta);
// out.gradient its score; out.information its observed information (which
// need not be positive definite away from the maximum); complete_information
// (k x k, or null) the information the data would have if the conditional
// means were observed, sum_i w_i D_i' Cov_i(t) D_i, positive semidefinite
// and never below the observed one: the expected information's stand-in
// for Newton's steps where the observed one is indefinite.  The
// conditionals run on the block loop (blocks.h) over the partial groups,
// their means added into the statistics in group order afterwards, so the
// results depend on threads.block_rows only, never on threads.count.
Status partial_log_likelihood(const PartialGroups& g, const double* beta, double* value,
                              Derivatives out, double* complete_information, double* work,
                              Poll poll = {}, const Threads& threads = {}) noexcept;

// *value <- the observed-data log-likelihood + log N(beta; prior); the
// gradient and information of that (the information the observed one plus
// the precision).  work: partial_workspace_size(g, threads) Doubles.
Status partial_log_posterior(const PartialGroups& g, const NormalPrior& prior, const double* beta,
                             double* value, Derivatives out, double* work, Poll poll = {},
                             const Threads& threads = {}) noexcept;

// Per observation of ungrouped data (y with kMissing, x, w as for
// group_rows): loglik[i] <- l_i (0 for weight 0 or all outcomes missing)
// and scores (nobs x k, column-major) the rows w_i D_i' (E_i[t | y_O] -
// E_i t); either may be null.  One pass of the engine's per-row terms
// (row_values, observation_scores) over y0, y with its missing outcomes 0,
// then each partly observed row's 2^|M| completions move them to the
// observed data: l_i = w_i [log P(y0_i) + log sum_{z_O = y_O} exp(s_i(z) -
// s_i(y0_i))], and the score by w_i D_i' E_i[t | y_O] over the statistics
// with a missing factor (where t(y0) is 0).  work:
// partial_observation_workspace_size(s, nobs, threads) Doubles.  Rows are
// independent, so any thread count gives the same bits.
Status partial_observation_terms(const Shape& s, index nobs, const int* y, const double* x,
                                 const double* w, const double* beta, double* loglik,
                                 double* scores, double* work, Poll poll = {},
                                 const Threads& threads = {}) noexcept;
index partial_observation_workspace_size(const Shape& s, index nobs,
                                         const Threads& threads = {}) noexcept;

// E_i[z_j | y_O] of every outcome of every observation (nobs x m,
// column-major): y_ij where observed, the conditional probability of a 1
// where missing.  work: conditional_means_workspace_size(s, threads).
Status conditional_outcome_means(const Shape& s, index nobs, const int* y, const double* x,
                                 const double* beta, double* means, double* work,
                                 Poll poll = {}, const Threads& threads = {}) noexcept;
index conditional_means_workspace_size(const Shape& s, const Threads& threads = {}) noexcept;

}  // namespace quorvel::engine

#endif
