// model.h - the joint model for several binary outcomes: the pattern table,
// the three model forms and the one computation of the three totals
//     T_norm = sum_i log S_i,
//     T_lin  = sum_i sum_j eta_ij y_ij,
//     T_int  = sum_i sum_{j<k} theta_jk y_ij y_ik,
// from which the negative log-likelihood, the log posterior and the
// samplers combine their results.
#ifndef QUORVEL_MODEL_MODEL_H
#define QUORVEL_MODEL_MODEL_H

#include <cstddef>

namespace quorvel::model {

using index = std::ptrdiff_t;

// Rows of the pattern table, 2^m for 0 <= m <= 30; 0 (no table) otherwise.
constexpr index pattern_rows(int nvar) noexcept {
    return (nvar >= 0 && nvar <= 30) ? index{1} << nvar : 0;
}

// patterns <- the table for m = nvar (nothing written outside 1..30).
void fill_patterns(int nvar, int* patterns) noexcept;

// The data of one likelihood evaluation, all read only.
struct Data {
    int nvar;             // m
    int nobs;             // n, leading dimension of y and x
    int ncov;             // p
    const int* y;         // n x m outcomes
    const double* x;      // n x p covariates
    const int* patterns;  // 2^m x m pattern table
};

struct Totals {
    double t_norm;
    double t_lin;
    double t_int;
};

// The three model forms.  Each fixes its prior dimension, the 0-based
// position of theta_12 and its linear predictor eta_ij (0-based i and j),
// summed in increasing covariate order.  linear_predictors(d, beta, i, eta)
// stores eta_i1 .. eta_im in eta[0..m), each summed exactly as eta() sums it;
// linear_predictor_block(d, beta, i0, count, out, stride) does the same for
// observations i0 .. i0 + count - 1 at once, eta_(i0+l),j in
// out[j * stride + l] (the additions of each observation in the same order,
// so the observations can run side by side).  same_eta_for_all_outcomes
// says whether eta_i1 .. eta_im are always one value.
struct FormA {  // one coefficient vector for all outcomes
    static constexpr bool same_eta_for_all_outcomes = true;
    static int prior_dim(int ncov, int nint, int /*nvar*/) noexcept { return ncov + nint; }
    static index interaction_base(int ncov, int /*nvar*/) noexcept { return ncov; }
    static double eta(const Data& d, const double* beta, index i, index /*j*/) noexcept {
        double s = 0.0;
        for (index k = 0; k < d.ncov; ++k) s = s + beta[k] * d.x[k * d.nobs + i];
        return s;
    }
    static void linear_predictors(const Data& d, const double* beta, index i,
                                  double* eta_i) noexcept {
        const double s = eta(d, beta, i, 0);
        for (index j = 0; j < d.nvar; ++j) eta_i[j] = s;
    }
    static void linear_predictor_block(const Data& d, const double* beta, index i0, index count,
                                       double* out, index stride) noexcept {
        if (d.nvar < 1) return;
        for (index l = 0; l < count; ++l) out[l] = 0.0;
        for (index k = 0; k < d.ncov; ++k) {
            const double b = beta[k];
            const double* xk = d.x + k * d.nobs + i0;
            for (index l = 0; l < count; ++l) out[l] = out[l] + b * xk[l];
        }
        for (index j = 1; j < d.nvar; ++j)
            for (index l = 0; l < count; ++l) out[j * stride + l] = out[l];
    }
};

struct FormB {  // an own coefficient vector per outcome
    static constexpr bool same_eta_for_all_outcomes = false;
    static int prior_dim(int ncov, int nint, int nvar) noexcept { return nvar * ncov + nint; }
    static index interaction_base(int ncov, int nvar) noexcept {
        return index{ncov} * index{nvar};
    }
    static double eta(const Data& d, const double* beta, index i, index j) noexcept {
        const double* b = beta + j * d.ncov;
        double s = 0.0;
        for (index k = 0; k < d.ncov; ++k) s = s + b[k] * d.x[k * d.nobs + i];
        return s;
    }
    static void linear_predictors(const Data& d, const double* beta, index i,
                                  double* eta_i) noexcept {
        for (index j = 0; j < d.nvar; ++j) eta_i[j] = eta(d, beta, i, j);
    }
    static void linear_predictor_block(const Data& d, const double* beta, index i0, index count,
                                       double* out, index stride) noexcept {
        for (index j = 0; j < d.nvar; ++j) {
            const double* b = beta + j * d.ncov;
            double* o = out + j * stride;
            for (index l = 0; l < count; ++l) o[l] = 0.0;
            for (index k = 0; k < d.ncov; ++k) {
                const double bk = b[k];
                const double* xk = d.x + k * d.nobs + i0;
                for (index l = 0; l < count; ++l) o[l] = o[l] + bk * xk[l];
            }
        }
    }
};

struct FormC {  // own intercepts, shared slopes; column 1 of x never read
    static constexpr bool same_eta_for_all_outcomes = false;
    static int prior_dim(int ncov, int nint, int nvar) noexcept { return nvar + ncov - 1 + nint; }
    static index interaction_base(int ncov, int nvar) noexcept {
        return index{nvar} + ncov - 1;
    }
    static double eta(const Data& d, const double* beta, index i, index j) noexcept {
        const double* slope = beta + d.nvar - 1;  // slope of x column k at slope[k]
        double s = beta[j];
        for (index k = 1; k < d.ncov; ++k) s = s + slope[k] * d.x[k * d.nobs + i];
        return s;
    }
    static void linear_predictors(const Data& d, const double* beta, index i,
                                  double* eta_i) noexcept {
        for (index j = 0; j < d.nvar; ++j) eta_i[j] = eta(d, beta, i, j);
    }
    static void linear_predictor_block(const Data& d, const double* beta, index i0, index count,
                                       double* out, index stride) noexcept {
        const double* slope = beta + d.nvar - 1;
        for (index j = 0; j < d.nvar; ++j) {
            double* o = out + j * stride;
            for (index l = 0; l < count; ++l) o[l] = beta[j];
            for (index k = 1; k < d.ncov; ++k) {
                const double sk = slope[k];
                const double* xk = d.x + k * d.nobs + i0;
                for (index l = 0; l < count; ++l) o[l] = o[l] + sk * xk[l];
            }
        }
    }
};

// The three totals of the form at beta, over observations 1..nobs.
template <class Form>
Totals totals(const Data& d, const double* beta) noexcept;

extern template Totals totals<FormA>(const Data&, const double*) noexcept;
extern template Totals totals<FormB>(const Data&, const double*) noexcept;
extern template Totals totals<FormC>(const Data&, const double*) noexcept;

// T_norm - (T_lin + T_int).
template <class Form>
double negative_log_likelihood(const Data& d, const double* beta) noexcept {
    const Totals t = totals<Form>(d, beta);
    return t.t_norm - (t.t_lin + t.t_int);
}

// (T_lin - T_norm) + T_int: the grouping of the log posterior and samplers.
template <class Form>
double log_likelihood(const Data& d, const double* beta) noexcept {
    const Totals t = totals<Form>(d, beta);
    return (t.t_lin - t.t_norm) + t.t_int;
}

// Scratch of the prior density, k and k x k arrays.
struct PriorScratch {
    double* vv;
    double* acopy;
    double* ainv;
    double* diff;
    int* indx;
};

// log_likelihood + log N(beta[0..k); pmean, pcov), k = Form::prior_dim.
template <class Form>
double log_posterior(const Data& d, int nint, const double* beta, const double* pmean,
                     const double* pcov, const PriorScratch& w) noexcept;

extern template double log_posterior<FormA>(const Data&, int, const double*, const double*,
                                            const double*, const PriorScratch&) noexcept;
extern template double log_posterior<FormB>(const Data&, int, const double*, const double*,
                                            const double*, const PriorScratch&) noexcept;
extern template double log_posterior<FormC>(const Data&, int, const double*, const double*,
                                            const double*, const PriorScratch&) noexcept;

}  // namespace quorvel::model

#endif
