// metropolis.cpp - random-walk Metropolis-Hastings chains of the three model
// forms (mha_, mhb_, mhc_).
//
// Metropolis et al. (1953), Hastings (1970), with the symmetric proposal
// prop = beta + U'z, U'U = propcov, z standard normal: the acceptance ratio
// is the posterior ratio alone, r = exp(L* - L), and a proposal is taken iff
// a fresh uniform u satisfies u < r.  Every iteration draws exactly npar + 1
// uniforms, the proposal's npar first, so a run of T iterations moves the
// seed block T (npar + 1) steps whatever is accepted.
//
// Per iteration, in this order: the host's interrupt check, the factor of
// propcov (a failure prints its two lines and the draw uses what is left),
// the proposal, its log posterior, the test, and, when i > nburn and nthin
// divides i, row s of samples <- beta.
//
// Neither propcov nor the prior covariance changes during a run, so the
// factor of propcov is computed once, at the first iteration, and the prior
// covariance is decomposed and inverted once, at the start value; every
// later proposal costs the likelihood, the draw and the prior's quadratic
// form only.  The results are those of refactorising at every step, bit for
// bit: the factor, the LU factors and the inverse are deterministic, so
// ufac, acopy, ainv, vv and indx hold what the repeated computations would
// leave, and a factorisation or decomposition that failed prints its two
// lines again at every iteration, where the repeated call would.
//
// Unchecked by the contract, made safe here: nthin = 0 stores no row (the
// run is otherwise unchanged); a run that would store more rows than nsave
// stores rows 1 .. nsave only; T = nburn + niter and the counts are formed
// in 64 bits, so no count can overflow.  A negative nthin divides i exactly
// when |nthin| does.
//
// The frames of the chain hold no object with a destructor: the host's
// interrupt check may leave them by a long jump.
#include <cmath>

#include "host/host.h"
#include "linalg/linalg.h"
#include "mcmc/mcmc.h"
#include "model/model.h"
#include "quorvel.h"
#include "random/random.h"

namespace quorvel::mcmc {

template <class Form>
double run_chain(const RunSpec& run, const model::Data& data, const ChainArrays& arrays) noexcept {
    random::set_seeds(run.seed1, run.seed2, run.seed3);
    model::fill_patterns(data.nvar, arrays.patterns);

    // The start value, as the form's log-posterior routine forms it:
    // likelihood first, then the prior density, whose decomposition is kept.
    const model::PriorScratch& w = arrays.prior;
    const int k = Form::prior_dim(data.ncov, run.nint, data.nvar);
    const double start_loglik = model::log_likelihood<Form>(data, arrays.beta);
    const linalg::PriorFactor prior =
        linalg::decompose_prior(k, arrays.pcov, w.vv, w.acopy, w.ainv, w.indx);
    double current =
        start_loglik + linalg::prior_log_density_at(prior, arrays.beta, arrays.pmean, w.ainv, w.diff);

    const index total = index{run.nburn} + index{run.niter};
    if (total <= 0) return 0.0 / static_cast<double>(total);  // NaN for 0, -0.0 below

    const index npar = run.npar;
    const index nsave = run.nsave;
    index accepted = 0;
    index stored = 0;
    bool factored = true;
    for (index i = 1; i <= total; ++i) {
        host::check_interrupt();
        if (i == 1)
            factored = linalg::cholesky(run.npar, arrays.propcov, arrays.ufac);
        else if (!factored)  // the lines a repeated factorisation would print
            linalg::report_not_positive_definite();
        random::mvn_from_factor(run.npar, arrays.ufac, arrays.beta, arrays.zwork, arrays.prop);
        const double loglik = model::log_likelihood<Form>(data, arrays.prop);
        linalg::repeat_prior_report(prior);
        const double candidate =
            loglik + linalg::prior_log_density_at(prior, arrays.prop, arrays.pmean, w.ainv, w.diff);
        const double ratio = std::exp(candidate - current);
        const float u = random::uniform();  // drawn whatever the ratio
        if (u < ratio) {  // strict: a NaN ratio rejects, r = 0 never accepts
            for (index j = 0; j < npar; ++j) arrays.beta[j] = arrays.prop[j];
            ++accepted;
            current = candidate;
        }
        if (i > run.nburn && run.nthin != 0 && i % run.nthin == 0 && stored < nsave) {
            for (index j = 0; j < npar; ++j) arrays.samples[j * nsave + stored] = arrays.beta[j];
            ++stored;
        }
    }
    return static_cast<double>(accepted) / static_cast<double>(total);
}

template double run_chain<model::FormA>(const RunSpec&, const model::Data&,
                                        const ChainArrays&) noexcept;
template double run_chain<model::FormB>(const RunSpec&, const model::Data&,
                                        const ChainArrays&) noexcept;
template double run_chain<model::FormC>(const RunSpec&, const model::Data&,
                                        const ChainArrays&) noexcept;

namespace {

template <class Form>
void sampler_entry(const int* niter, const int* nburn, const int* nthin, const int* nsave,
                   const int* seed1, const int* seed2, const int* seed3, const double* propcov,
                   const int* ncov, const int* nint, const int* npar, const int* nvar,
                   const int* nobs, const int* y, const double* x, int* patterns, double* beta,
                   double* prop, const double* pmean, const double* pcov, double* samples,
                   double* accrate, double* ufac, double* acopy, double* ainv, double* zwork,
                   double* vv, double* diff, int* indx) noexcept {
    const RunSpec run{*niter, *nburn, *nthin, *nsave, *seed1, *seed2, *seed3, *nint, *npar};
    const model::Data data{*nvar, *nobs, *ncov, y, x, patterns};
    const ChainArrays arrays{propcov, patterns, beta,  prop,  pmean,
                             pcov,    samples,  ufac,  zwork, {vv, acopy, ainv, diff, indx}};
    *accrate = run_chain<Form>(run, data, arrays);
}

}  // namespace
}  // namespace quorvel::mcmc

using quorvel::mcmc::sampler_entry;

extern "C" {

void mha_(const int* niter, const int* nburn, const int* nthin, const int* nsave,
          const int* seed1, const int* seed2, const int* seed3, const double* propcov,
          const int* ncov, const int* nint, const int* npar, const int* nvar, const int* nobs,
          const int* y, const double* x, int* patterns, double* beta, double* prop,
          const double* pmean, const double* pcov, double* samples, double* accrate,
          double* ufac, double* acopy, double* ainv, double* zwork, double* vv, double* diff,
          int* indx) noexcept {
    sampler_entry<quorvel::model::FormA>(niter, nburn, nthin, nsave, seed1, seed2, seed3,
                                         propcov, ncov, nint, npar, nvar, nobs, y, x, patterns,
                                         beta, prop, pmean, pcov, samples, accrate, ufac, acopy,
                                         ainv, zwork, vv, diff, indx);
}

void mhb_(const int* niter, const int* nburn, const int* nthin, const int* nsave,
          const int* seed1, const int* seed2, const int* seed3, const double* propcov,
          const int* ncov, const int* nint, const int* npar, const int* nvar, const int* nobs,
          const int* y, const double* x, int* patterns, double* beta, double* prop,
          const double* pmean, const double* pcov, double* samples, double* accrate,
          double* ufac, double* acopy, double* ainv, double* zwork, double* vv, double* diff,
          int* indx) noexcept {
    sampler_entry<quorvel::model::FormB>(niter, nburn, nthin, nsave, seed1, seed2, seed3,
                                         propcov, ncov, nint, npar, nvar, nobs, y, x, patterns,
                                         beta, prop, pmean, pcov, samples, accrate, ufac, acopy,
                                         ainv, zwork, vv, diff, indx);
}

void mhc_(const int* niter, const int* nburn, const int* nthin, const int* nsave,
          const int* seed1, const int* seed2, const int* seed3, const double* propcov,
          const int* ncov, const int* nint, const int* npar, const int* nvar, const int* nobs,
          const int* y, const double* x, int* patterns, double* beta, double* prop,
          const double* pmean, const double* pcov, double* samples, double* accrate,
          double* ufac, double* acopy, double* ainv, double* zwork, double* vv, double* diff,
          int* indx) noexcept {
    sampler_entry<quorvel::model::FormC>(niter, nburn, nthin, nsave, seed1, seed2, seed3,
                                         propcov, ncov, nint, npar, nvar, nobs, y, x, patterns,
                                         beta, prop, pmean, pcov, samples, accrate, ufac, acopy,
                                         ainv, zwork, vv, diff, indx);
}

}  // extern "C"
