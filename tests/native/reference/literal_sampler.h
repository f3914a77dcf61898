// literal_sampler.h - the Metropolis-Hastings chain exactly as first
// written: at every iteration the interrupt check, the factorisation of
// propcov, the proposal and the whole log posterior of the proposal (the
// form's log-posterior routine, so the prior covariance is copied,
// decomposed and inverted again each time), then the test and the store.
// Kept as the reference that the samplers must reproduce bit for bit,
// console lines and scratch contents included; it calls only the exported
// routines, each where the chain's step calls it.
//
// The run rules are the samplers' own: T = nburn + niter and the counts in
// 64 bits, T <= 0 returns 0.0 / T, nthin = 0 stores nothing, a negative
// nthin stores as its magnitude does, rows past nsave are not written.  Its
// frames hold no object with a destructor, like the samplers', so a test
// may leave it by a long jump from the interrupt check.
#ifndef QUORVEL_TEST_REFERENCE_LITERAL_SAMPLER_H
#define QUORVEL_TEST_REFERENCE_LITERAL_SAMPLER_H

#include <cmath>
#include <cstddef>

#include "host/host.h"
#include "quorvel.h"
#include "support/forms.h"

namespace quorvel_literal_sampler {

using index = std::ptrdiff_t;

using quorvel_test::LogPost;

// The 29 arguments of mha_ / mhb_ / mhc_, with the form's log-posterior
// routine in front.
inline void literal_chain(LogPost logpost, const int* niter, const int* nburn, const int* nthin,
                          const int* nsave, const int* seed1, const int* seed2, const int* seed3,
                          const double* propcov, const int* ncov, const int* nint,
                          const int* npar, const int* nvar, const int* nobs, const int* y,
                          const double* x, int* patterns, double* beta, double* prop,
                          const double* pmean, const double* pcov, double* samples,
                          double* accrate, double* ufac, double* acopy, double* ainv,
                          double* zwork, double* vv, double* diff, int* indx) noexcept {
    rrunif_.ix = *seed1;
    rrunif_.iy = *seed2;
    rrunif_.iz = *seed3;
    permuta_(nvar, patterns);
    double current = 0.0;
    logpost(ncov, nint, beta, pmean, pcov, nobs, nvar, y, x, patterns, &current, vv, acopy, ainv,
            diff, indx);

    const index total = index{*nburn} + index{*niter};
    if (total <= 0) {
        *accrate = 0.0 / static_cast<double>(total);
        return;
    }

    const index np = *npar;
    const index rows = *nsave;
    index accepted = 0;
    index stored = 0;
    for (index i = 1; i <= total; ++i) {
        rchkusr_();
        cholesky_(npar, propcov, ufac);
        mvnchol_(npar, ufac, beta, zwork, prop);
        double candidate = 0.0;
        logpost(ncov, nint, prop, pmean, pcov, nobs, nvar, y, x, patterns, &candidate, vv, acopy,
                ainv, diff, indx);
        const double ratio = std::exp(candidate - current);
        const float u = runif_();
        if (u < ratio) {
            for (index j = 0; j < np; ++j) beta[j] = prop[j];
            ++accepted;
            current = candidate;
        }
        if (i > *nburn && *nthin != 0 && i % *nthin == 0 && stored < rows) {
            for (index j = 0; j < np; ++j) samples[j * rows + stored] = beta[j];
            ++stored;
        }
    }
    *accrate = static_cast<double>(accepted) / static_cast<double>(total);
}

}  // namespace quorvel_literal_sampler

#endif
