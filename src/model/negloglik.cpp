// negloglik.cpp - negative log-likelihood of the three model forms
// (cloga_, clogb_, clogc_).
//
// Each call rebuilds the pattern table in the caller's scratch array, then
// stores T_norm - (T_lin + T_int).  The fourth argument (nint) is not read:
// the interaction parameters are found from ncov and nvar alone.
#include "model/model.h"
#include "quorvel.h"

namespace quorvel::model {
namespace {

template <class Form>
void negll_entry(const int* nvar, const int* nobs, const int* ncov, const int* y,
                 const double* x, const double* beta, int* patterns, double* negll) noexcept {
    fill_patterns(*nvar, patterns);
    const Data d{*nvar, *nobs, *ncov, y, x, patterns};
    *negll = negative_log_likelihood<Form>(d, beta);
}

}  // namespace
}  // namespace quorvel::model

using quorvel::model::negll_entry;

extern "C" {

void cloga_(const int* nvar, const int* nobs, const int* ncov, const int* /*nint*/,
            const int* y, const double* x, const double* beta, int* patterns,
            double* negll) noexcept {
    negll_entry<quorvel::model::FormA>(nvar, nobs, ncov, y, x, beta, patterns, negll);
}

void clogb_(const int* nvar, const int* nobs, const int* ncov, const int* /*nint*/,
            const int* y, const double* x, const double* beta, int* patterns,
            double* negll) noexcept {
    negll_entry<quorvel::model::FormB>(nvar, nobs, ncov, y, x, beta, patterns, negll);
}

void clogc_(const int* nvar, const int* nobs, const int* ncov, const int* /*nint*/,
            const int* y, const double* x, const double* beta, int* patterns,
            double* negll) noexcept {
    negll_entry<quorvel::model::FormC>(nvar, nobs, ncov, y, x, beta, patterns, negll);
}

}  // extern "C"
