// mcmc.h - posterior simulation and summaries inside the library: the
// random-walk Metropolis-Hastings chain of the three model forms and the
// interval summary of one sample.  Everything works on caller-owned arrays
// and allocates nothing.
#ifndef QUORVEL_MCMC_MCMC_H
#define QUORVEL_MCMC_MCMC_H

#include <cstddef>

#include "model/model.h"

namespace quorvel::mcmc {

using index = std::ptrdiff_t;

// The scalars of one run, read once by the entry point.
struct RunSpec {
    int niter;   // iterations after the burn-in
    int nburn;   // burn-in iterations
    int nthin;   // thinning interval; 0 stores nothing
    int nsave;   // rows of samples; rows past it are never written
    int seed1, seed2, seed3;
    int nint;    // interaction parameters, for the prior dimension only
    int npar;    // order of the proposal, columns of samples
};

// The caller's arrays of one run.  Plain pointers only: the chain's frames
// must hold nothing with a destructor, since the host's interrupt check may
// leave them by a long jump.
struct ChainArrays {
    const double* propcov;  // npar x npar, upper triangle read
    int* patterns;          // 2^m x m, filled at the start
    double* beta;           // npar: start in, final state out
    double* prop;           // npar: the last proposal
    const double* pmean;    // k
    const double* pcov;     // k x k
    double* samples;        // nsave x npar
    double* ufac;           // npar(npar+1)/2
    double* zwork;          // npar
    model::PriorScratch prior;
};

// Runs one chain of nburn + niter iterations of the form on data (whose
// pattern table is arrays.patterns) and returns the acceptance rate
// a / (nburn + niter); 0.0 / T, that is NaN or -0.0, when T <= 0.
template <class Form>
double run_chain(const RunSpec& run, const model::Data& data, const ChainArrays& arrays) noexcept;

extern template double run_chain<model::FormA>(const RunSpec&, const model::Data&,
                                               const ChainArrays&) noexcept;
extern template double run_chain<model::FormB>(const RunSpec&, const model::Data&,
                                               const ChainArrays&) noexcept;
extern template double run_chain<model::FormC>(const RunSpec&, const model::Data&,
                                               const ChainArrays&) noexcept;

// Sorts sample[0..n) ascending by the exchange sort: for i < j in
// lexicographic order, swap when sample[i] > sample[j].  Equal values and
// any comparison with a NaN leave the pair in place.
void exchange_sort(index n, double* sample) noexcept;

// Whether any sort into ascending order gives exactly the array of
// exchange_sort: no NaN, and not both +0 and -0 in sample[0..n).
bool fast_sort_is_exact(index n, const double* sample) noexcept;

// Sorts sample[0..n) ascending in place (radix sort, no allocation).  Only
// for a sample for which fast_sort_is_exact holds.
void radix_sort(index n, double* sample) noexcept;

// sample[0..n) <- the array exchange_sort leaves, by radix_sort when
// fast_sort_is_exact, by exchange_sort otherwise.
void sort_sample(index n, double* sample) noexcept;

// The HPD interval (lower[0], upper[0]) and the equal-tail interval
// (lower[1], upper[1]) at level 1 - alpha; sample sorted in place.
void hpd_interval(int nsample, double alpha, double* sample, double* lower,
                  double* upper) noexcept;

}  // namespace quorvel::mcmc

#endif
