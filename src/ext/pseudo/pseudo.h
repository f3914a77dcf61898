// pseudo.h - the pseudo-likelihood of the joint model for binary outcomes,
// and Gibbs sampling from the model, for any number of outcomes.
//
// Given the other outcomes, outcome j of observation i is a logistic
// regression: P(y_ij = 1 | y_i,-j) = F(c_ij), F the logistic function,
//     c_ij = eta_ij + sum_{k != j} theta_jk y_ik.
// The log pseudo-likelihood (Besag 1975) with frequency weights w_i,
//     pl(beta) = sum_i w_i sum_j [y_ij c_ij - log(1 + exp(c_ij))],
// needs no normalising sum over the 2^m patterns: it costs O(n m (m + p)).
// It is concave in beta; with r_ij = w_i (y_ij - F(c_ij)),
// u_ij = w_i F(c_ij) (1 - F(c_ij)) and D_ij = d c_ij / d beta,
//     gradient     sum_ij r_ij D_ij
//     information  sum_ij u_ij D_ij D_ij'    (minus the Hessian).
// D_ij holds value(t) at the coefficients of eta_j and y_ik at theta_jk, so
// theta_jk collects the residuals of both of its outcomes: one symmetric
// interaction per pair, as in the exact model.
//
// Parameter layouts are those of the exact engine (engine.h's FormLayout).
// Rows are visited in fixed blocks of kBlockRows (or Threads::block_rows
// when set) by the engine's block loop (blocks.h): each block's sums start
// from zero in its own slot and are folded into the totals in block order,
// so the results are the same bits on any number of threads.
//
// Conventions as engine.h's: plain data in, caller-owned arrays, nothing
// thrown, no objects with destructors in frames that call the poll hook;
// counts and offsets 64-bit; matrices column-major.  Any m >= 0.
#ifndef QUORVEL_EXT_PSEUDO_PSEUDO_H
#define QUORVEL_EXT_PSEUDO_PSEUDO_H

#include "ext/engine/engine.h"

namespace quorvel::pseudo {

using engine::Derivatives;
using engine::Form;
using engine::index;
using engine::Poll;
using engine::Shape;
using engine::Status;
using engine::Threads;

inline constexpr index kBlockRows = 256;

// Ungrouped data: y nobs x m Integers (0/1), x nobs x p Doubles, both with
// leading dimension nobs; w nobs frequency weights (finite, >= 0), or null
// for all 1.  Nothing is checked.
struct Data {
    Shape shape;
    index nobs;
    const int* y;
    const double* x;
    const double* w;
};

// Doubles of workspace for an evaluation on t's threads; information:
// whether the information matrix is asked for (it needs m (m^2 + p^2 + p m)
// Doubles more per slot of t, and once more for the totals).
index workspace_size(const Shape& s, bool information, const Threads& t = {}) noexcept;

// *value <- pl(beta); gradient (k) and information (k x k, both triangles)
// when non-null.  work: workspace_size(s, out.information != nullptr, t).
Status log_pseudo_likelihood(const Data& d, const double* beta, double* value,
                             Derivatives out, double* work, Poll poll = {},
                             const Threads& t = {}) noexcept;

// u (nobs x m) <- u_ij = w_i F(c_ij) (1 - F(c_ij)) at beta, the weights of
// the information: the information at beta is sum_ij u_ij D_ij D_ij'.
// work: workspace_size(s, false, t).
Status information_weights(const Data& d, const double* beta, double* u, double* work,
                           Poll poll = {}, const Threads& t = {}) noexcept;

// out (k) <- the information of weights u times v (k), without forming the
// matrix: O(n m (m + p)), for conjugate-gradient Newton steps at large m.
// work: workspace_size(s, false, t).
Status information_times(const Data& d, const double* u, const double* v, double* out,
                         double* work, Poll poll = {}, const Threads& t = {}) noexcept;

// out (k) <- the diagonal of the information of weights u, for
// preconditioning.  work: workspace_size(s, false, t).
Status information_diagonal(const Data& d, const double* u, double* out, double* work,
                            Poll poll = {}, const Threads& t = {}) noexcept;

// The information as m per-outcome Gram blocks, the route of the truncated
// Newton steps at moderate m: for outcome j, with u_ij as above, v_i the
// term values and y_i the outcomes,
//     Q_j(k, l) = sum_i u_ij y_ik y_il   (k <= l, packed by k then l),
//     P_j(t, k) = sum_i u_ij v_it y_ik,   R_j(t, t2) = sum_i u_ij v_it v_it2,
// stored with j innermost: Q at (q(k, l) m + j), P at m^2 (m + 1) / 2 +
// (k p + t) m + j, R after P at (t p + t2) m + j.  gram_size(s) Doubles:
// m (m (m + 1) / 2 + m p + p^2).  An information-vector product from them
// costs O(m (m + p)^2), free of n.
index gram_size(const Shape& s) noexcept;
index gram_workspace_size(const Shape& s, const Threads& t = {}) noexcept;

// *value <- pl(beta), gradient (k) and gram (gram_size(s)) <- the Gram
// blocks at beta, in one pass over the rows.  work: gram_workspace_size(s,
// t).  The same bits on any number of threads.
Status log_pseudo_likelihood_gram(const Data& d, const double* beta, double* value,
                                  double* gradient, double* gram, double* work, Poll poll = {},
                                  const Threads& t = {}) noexcept;

// out (k) <- the information of the Gram blocks times v (k); its diagonal.
// work: gram_times_size(s) Doubles.
index gram_times_size(const Shape& s) noexcept;
void gram_times(const Shape& s, const double* gram, const double* v, double* out,
                double* work) noexcept;
void gram_diagonal(const Shape& s, const double* gram, double* out) noexcept;

// step (k) <- the truncated Newton step over the parameters with free[c]
// != 0 (0 elsewhere): conjugate gradients on I step = g (g: k, read over
// free only), I the information of the Gram blocks, preconditioned by its
// diagonal (entries not above 0 taken as 1), from 0, stopped when the
// residual's norm is at most min(0.1, sqrt(|g|)) |g| or after maxit
// products, or when a direction has no positive curvature.  Returns the
// products made.  work: gram_cg_size(s) Doubles.
index gram_cg_size(const Shape& s) noexcept;
index gram_cg(const Shape& s, const double* gram, const double* g, const int* free, index maxit,
              double* step, double* work) noexcept;

// scores (nobs x k, leading dimension nobs) <- the per-observation
// pseudo-scores sum_j r_ij D_ij (weighted: their column sums are the
// gradient; rows of weight 0 get 0).  work: workspace_size(s, false, t).
Status observation_scores(const Data& d, const double* beta, double* scores, double* work,
                          Poll poll = {}, const Threads& t = {}) noexcept;

// prob (nobs x m) <- F(c_ij), the probability of y_ij = 1 given the other
// outcomes as y holds them (d.w is not read).  work: workspace_size(s,
// false, t).
Status conditional_probabilities(const Data& d, const double* beta, double* prob, double* work,
                                 Poll poll = {}, const Threads& t = {}) noexcept;

// The Godambe covariance's dense products (sandwich.cpp), on t's threads,
// each entry one sum in a fixed order: the same bits on any number of
// threads (not exactly symmetric: symmetrise the result).  The poll hook
// runs on the calling thread between waves of column blocks.
//   score_outer_sum: meat (k x k) <- sum over rows i with w_i > 0 of
//     s_i s_i' / w_i, s_i row i of scores (n x k, leading dimension n), the
//     weighted pseudo-scores of observation_scores: J of frequency weights.
//     st: n * k + n Doubles of scratch.
//   sandwich_product: out (k x k) <- a b a (a, b k x k); work: k * k.
Status score_outer_sum(index n, index k, const double* scores, const double* w, double* st,
                       double* meat, Poll poll = {}, const Threads& t = {}) noexcept;
Status sandwich_product(index k, const double* a, const double* b, double* work, double* out,
                        Poll poll = {}, const Threads& t = {}) noexcept;

// A source of uniform variates on (0, 1).
struct Uniform {
    double (*fn)(void* ctx);
    void* ctx;
};

// Gibbs sampling (Geman and Geman 1984) of the outcome vectors of nobs
// covariate rows x (leading dimension nobs) under the exact model at beta:
// for each row in turn an own chain from z = 0, by systematic scan (one
// sweep updates z_1, ..., z_m in order, z_j <- [u < F(c_j)], one uniform
// each); burnin sweeps, then nsim draws each after thin sweeps.
// out (nobs x m x nsim Integers) <- the draws, draw s of row i, outcome j
// at i + nobs (j + m s).  c is recomputed from z at the start of every
// sweep, in outcome order, so rounding does not build up along the chain.
// One chain after another on the calling thread: the draws are those of
// one stream of uniforms.  work: gibbs_workspace_size(s) Doubles.
index gibbs_workspace_size(const Shape& s) noexcept;
Status gibbs(const Shape& s, index nobs, const double* x, const double* beta, index nsim,
             index burnin, index thin, Uniform uniform, int* out, double* work,
             Poll poll = {}) noexcept;

}  // namespace quorvel::pseudo

#endif
