// logpost.cpp - log posterior of the three model forms under a multivariate
// normal prior (logposta_, logpostb_, logpostc_).
//
// logpost = ((T_lin - T_norm) + T_int) + log N(beta[1..k]; pmean, pcov) with
// k = ncov + nint (A), nvar*ncov + nint (B), nvar + ncov - 1 + nint (C).  The
// pattern table is read as the caller filled it.
#include "linalg/linalg.h"
#include "model/model.h"
#include "quorvel.h"

namespace quorvel::model {

// Evaluates an unnormalised log posterior for binary outcomes, as a log-likelihood plus a
// multivariate normal log prior density. The extern "C" routines each pick a model form and pass
// through logpost_entry, which turns pointer arguments into Data and PriorScratch, to
// log_posterior, which does the sum. No state is kept between calls: the work arrays belong to the
// caller. The pattern table must be filled beforehand for the same nvar, since its column stride
// is 2^nvar.
template <class Form>
double log_posterior(const Data& d, int nint, const double* beta, const double* pmean,
                     const double* pcov, const PriorScratch& w) noexcept {
    // nint sizes only the prior. Data does not carry it, so the likelihood places the interactions
    // from ncov and nvar alone.
    const int k = Form::prior_dim(d.ncov, nint, d.nvar);
    const double loglik = log_likelihood<Form>(d, beta);
    // pmean and pcov must follow the order of beta: regression coefficients first, then
    // interactions from Form::interaction_base on.
    const double logprior = linalg::mvn_log_density(k, beta, pmean, pcov, w.vv, w.acopy,
                                                    w.ainv, w.diff, w.indx);
    return loglik + logprior;
}

// The template body is visible only here, so each form declared extern in model.h needs its
// instantiation or callers fail to link.
template double log_posterior<FormA>(const Data&, int, const double*, const double*,
                                     const double*, const PriorScratch&) noexcept;
template double log_posterior<FormB>(const Data&, int, const double*, const double*,
                                     const double*, const PriorScratch&) noexcept;
template double log_posterior<FormC>(const Data&, int, const double*, const double*,
                                     const double*, const PriorScratch&) noexcept;

namespace {

template <class Form>
void logpost_entry(const int* ncov, const int* nint, const double* beta, const double* pmean,
                   const double* pcov, const int* nobs, const int* nvar, const int* y,
                   const double* x, const int* patterns, double* logpost, double* vv,
                   double* acopy, double* ainv, double* diff, int* indx) noexcept {
    // Data starts with nvar, nobs, ncov, unlike the argument list. All three are int, so a swap
    // would compile silently.
    const Data d{*nvar, *nobs, *ncov, y, x, patterns};
    *logpost = log_posterior<Form>(d, *nint, beta, pmean, pcov,
                                   PriorScratch{vv, acopy, ainv, diff, indx});
}

}  // namespace
}  // namespace quorvel::model

using quorvel::model::logpost_entry;

extern "C" {

// With ncov = 2 and nint = 3, beta holds 2 shared coefficients and then 3 interactions, k = 5.
void logposta_(const int* ncov, const int* nint, const double* beta, const double* pmean,
               const double* pcov, const int* nobs, const int* nvar, const int* y,
               const double* x, const int* patterns, double* logpost, double* vv,
               double* acopy, double* ainv, double* diff, int* indx) noexcept {
    logpost_entry<quorvel::model::FormA>(ncov, nint, beta, pmean, pcov, nobs, nvar, y, x,
                                         patterns, logpost, vv, acopy, ainv, diff, indx);
}

// Coefficients lie outcome by outcome, ncov apiece. With ncov = 2, nvar = 3 and nint = 3, k = 3*2
// + 3 = 9.
void logpostb_(const int* ncov, const int* nint, const double* beta, const double* pmean,
               const double* pcov, const int* nobs, const int* nvar, const int* y,
               const double* x, const int* patterns, double* logpost, double* vv,
               double* acopy, double* ainv, double* diff, int* indx) noexcept {
    logpost_entry<quorvel::model::FormB>(ncov, nint, beta, pmean, pcov, nobs, nvar, y, x,
                                         patterns, logpost, vv, acopy, ainv, diff, indx);
}

// beta holds nvar intercepts, ncov - 1 shared slopes, then the interactions: the same sizes give k
// = 3 + 2 - 1 + 3 = 7. x still needs its unread first column, because slopes start at the second.
void logpostc_(const int* ncov, const int* nint, const double* beta, const double* pmean,
               const double* pcov, const int* nobs, const int* nvar, const int* y,
               const double* x, const int* patterns, double* logpost, double* vv,
               double* acopy, double* ainv, double* diff, int* indx) noexcept {
    logpost_entry<quorvel::model::FormC>(ncov, nint, beta, pmean, pcov, nobs, nvar, y, x,
                                         patterns, logpost, vv, acopy, ainv, diff, indx);
}

}  // extern "C"
