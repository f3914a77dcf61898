// sampler.h - one sampler call with its 29 arguments in the exported order,
// taken from the parts a test keeps them in: the counts (m, n, p, nint,
// npar), the read-only inputs (y, x, propcov, pmean, pcov) and the other
// arrays (patterns, beta, prop, samples, ufac, acopy, ainv, zwork, vv,
// diff, indx), each reached through .data().  The chain is a sampler or any
// callable with the same arguments (the literal chain with its log
// posterior bound).
#ifndef QUORVEL_TEST_SUPPORT_SAMPLER_H
#define QUORVEL_TEST_SUPPORT_SAMPLER_H

namespace quorvel_test {

struct RunLengths {
    int niter, nburn, nthin, nsave;
};

template <class Chain, class Counts, class Inputs, class Arrays>
void call_chain(Chain&& chain, const RunLengths& len, const int (&seeds)[3], const Counts& c,
                const Inputs& in, Arrays& a, double* accrate) {
    chain(&len.niter, &len.nburn, &len.nthin, &len.nsave, &seeds[0], &seeds[1], &seeds[2],
          in.propcov.data(), &c.p, &c.nint, &c.npar, &c.m, &c.n, in.y.data(), in.x.data(),
          a.patterns.data(), a.beta.data(), a.prop.data(), in.pmean.data(), in.pcov.data(),
          a.samples.data(), accrate, a.ufac.data(), a.acopy.data(), a.ainv.data(),
          a.zwork.data(), a.vv.data(), a.diff.data(), a.indx.data());
}

}  // namespace quorvel_test

#endif
