// literal_likelihood.h - the joint log-likelihood exactly as first written:
// every linear predictor rebuilt for every pattern, every term of every
// pattern score added (zeros included), one exponential per row of the
// pattern table.  Kept as the reference that the optimised totals of the
// library must reproduce bit for bit; it is deliberately slow.
//
// For each observation the normalising sum S_i adds exp of the raw pattern
// score over every row of the pattern table (no maximum subtracted, no
// log-sum-exp).  The score of a row is accumulated as q = q + eta_ij z_j over
// j, then q = q + (theta_jk z_j) z_k over the pairs (1,2), (1,3), ..., (m-1,m).
//
// The linear predictors and the position of theta_12 are the reference's
// own, written from the parameter layout of each form (quorvel.h), not the
// library's: with p = ncov, x_ik = x[k * nobs + i] and 0-based j, k,
//   model A  eta_ij = sum_k beta[k] x_ik,                 theta at beta[p]
//   model B  eta_ij = sum_k beta[j p + k] x_ik,           theta at beta[m p]
//   model C  eta_ij = beta[j] + sum_{k>=1} beta[m + k - 1] x_ik,
//                                                         theta at beta[m + p - 1]
// each sum starting at 0 (model C at its intercept) in increasing k.
#ifndef QUORVEL_TEST_REFERENCE_LITERAL_LIKELIHOOD_H
#define QUORVEL_TEST_REFERENCE_LITERAL_LIKELIHOOD_H

#include <cmath>
#include <type_traits>

#include "model/model.h"

namespace quorvel_reference {

using quorvel::model::Data;
using quorvel::model::index;
using quorvel::model::pattern_rows;
using quorvel::model::Totals;

template <class Form>
double literal_eta(const Data& d, const double* beta, index i, index j) noexcept {
    const index m = d.nvar, p = d.ncov;
    double s = 0.0;
    if constexpr (std::is_same_v<Form, quorvel::model::FormA>) {
        for (index k = 0; k < p; ++k) s = s + beta[k] * d.x[k * d.nobs + i];
    } else if constexpr (std::is_same_v<Form, quorvel::model::FormB>) {
        for (index k = 0; k < p; ++k) s = s + beta[j * p + k] * d.x[k * d.nobs + i];
    } else {
        static_assert(std::is_same_v<Form, quorvel::model::FormC>);
        s = beta[j];
        for (index k = 1; k < p; ++k) s = s + beta[m + k - 1] * d.x[k * d.nobs + i];
    }
    return s;
}

template <class Form>
const double* literal_theta(const Data& d, const double* beta) noexcept {
    const index m = d.nvar, p = d.ncov;
    if constexpr (std::is_same_v<Form, quorvel::model::FormA>) return beta + p;
    else if constexpr (std::is_same_v<Form, quorvel::model::FormB>) return beta + m * p;
    else return beta + (m + p - 1);
}

template <class Form>
Totals literal_totals(const Data& d, const double* beta) noexcept {
    Totals t{0.0, 0.0, 0.0};
    const index m = d.nvar;
    const index rows = pattern_rows(d.nvar);
    const double* theta = literal_theta<Form>(d, beta);
    for (index i = 0; i < d.nobs; ++i) {
        double s = 0.0;
        for (index r = 0; r < rows; ++r) {
            const int* z = d.patterns + r;  // z[j * rows] is entry (r, j)
            double q = 0.0;
            for (index j = 0; j < m; ++j)
                q = q + literal_eta<Form>(d, beta, i, j) * static_cast<double>(z[j * rows]);
            index pair = 0;
            for (index j = 0; j < m; ++j)
                for (index k = j + 1; k < m; ++k, ++pair)
                    q = q + theta[pair] * static_cast<double>(z[j * rows]) *
                                static_cast<double>(z[k * rows]);
            s = s + std::exp(q);
        }
        t.t_norm = t.t_norm + std::log(s);
        // y[j * nobs + i] is outcome j of observation i; indexed from d.y
        // itself, which is an empty (possibly null) array when m = 0.
        const int* y = d.y;
        for (index j = 0; j < m; ++j)
            t.t_lin = t.t_lin + literal_eta<Form>(d, beta, i, j) * static_cast<double>(y[j * d.nobs + i]);
        index pair = 0;
        for (index j = 0; j < m; ++j)
            for (index k = j + 1; k < m; ++k, ++pair)
                t.t_int = t.t_int + theta[pair] * static_cast<double>(y[j * d.nobs + i]) *
                                        static_cast<double>(y[k * d.nobs + i]);
    }
    return t;
}

// The negative log-likelihood routines' grouping, T_norm - (T_lin + T_int).
template <class Form>
double literal_negative_log_likelihood(const Data& d, const double* beta) noexcept {
    const Totals t = literal_totals<Form>(d, beta);
    return t.t_norm - (t.t_lin + t.t_int);
}

}  // namespace quorvel_reference

#endif
