// fuzz_sampler - short runs of the Metropolis-Hastings samplers mha_, mhb_,
// mhc_.
// Counts inside the contract: m = 0 .. 4, n = 0 .. 10, p = 0 .. 2 (model C:
// p >= 1), nint = m(m-1)/2 or one less or more, npar the larger of k and
// the parameter count (plus one at times), T = nburn + niter up to 24 with
// nburn possibly negative, nthin = -1 .. 4, nsave from 0 to a row more than
// the run stores; seeds anywhere in the 32-bit range; covariances positive
// definite or arbitrary.  Every array is sized exactly from the counts.
// Checked: inputs are never written; rows of `samples` past the ones the
// run stores stay untouched; the seed block ends T(npar + 1) steps after the
// seeds; scratch content on entry never changes any result; the console
// shows only whole two-line messages.
#include <algorithm>

#include "fuzz_common.h"
#include "quorvel.h"

using namespace quorvel_fuzz;

namespace {

void covariance(FuzzedDataProvider& in, idx n, bool definite, Heap<double>& a) {
    if (!definite) {
        fill_doubles(in, a, true);
        return;
    }
    for (idx j = 0; j < n; ++j)
        for (idx i = 0; i < n; ++i)
            a[j * n + i] = i == j ? in.ConsumeFloatingPointInRange<double>(0.01, 2.0)
                                  : (i < j ? in.ConsumeFloatingPointInRange<double>(-0.004, 0.004)
                                           : a[i * n + j]);
}

struct Outputs {
    std::vector<unsigned char> beta, samples, patterns;
    double accrate;
    quorvel_seed_block seeds;
    long lines;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto [form, m, n, p] = consume_counts(in, 0, 4, 10, 2);
    const int pairs = quorvel_test::pair_count(m);
    const int nint = std::max(0, pairs + in.ConsumeIntegralInRange<int>(-1, 1));
    const int k = form.prior_dim(m, p, nint);
    const int count = form.npar(m, p);
    const int npar = std::max(k, count) + in.ConsumeIntegralInRange<int>(0, 1);
    const int nburn = in.ConsumeIntegralInRange<int>(-2, 10);
    const int niter = in.ConsumeIntegralInRange<int>(0, 14);
    const int nthin = in.ConsumeIntegralInRange<int>(-1, 4);
    const int total = nburn + niter;
    int stored = 0;
    // The literal rule: a row when i > nburn and the remainder of i by nthin
    // is 0 (so nthin = -3 stores as 3 does); nthin = 0 stores nothing.
    for (int i = 1; i <= total; ++i) stored += (i > nburn && nthin != 0 && i % nthin == 0);
    const int nsave = std::max(0, stored + in.ConsumeIntegralInRange<int>(-stored - 1, 1));
    int seed[3];
    for (int& s : seed)
        s = in.ConsumeBool() ? in.ConsumeIntegral<int>() : in.ConsumeIntegralInRange<int>(1, 30268);
    const bool prop_definite = in.ConsumeIntegralInRange<int>(0, 3) != 0;
    const bool prior_definite = in.ConsumeIntegralInRange<int>(0, 3) != 0;
    const bool edges = in.ConsumeBool();

    const idx rows = idx{1} << m;
    Heap<int> y(idx{n} * m), patterns(rows * m), indx(k);
    Heap<double> x(idx{n} * p), propcov(idx{npar} * npar), beta0(npar), beta(npar),
        prop(npar), pmean(k), pcov(idx{k} * k), samples(idx{nsave} * npar),
        ufac(idx{npar} * (npar + 1) / 2), acopy(idx{k} * k), ainv(idx{k} * k),
        zwork(npar), vv(k), diff(k);
    for (idx i = 0; i < y.size(); ++i) y[i] = in.ConsumeIntegralInRange<int>(0, 1);
    fill_doubles(in, x, edges);
    fill_doubles(in, beta0, edges);
    fill_doubles(in, pmean, false);
    covariance(in, npar, prop_definite, propcov);
    covariance(in, k, prior_definite, pcov);
    const auto y0 = y.bytes(), x0 = x.bytes(), pc0 = propcov.bytes(), pm0 = pmean.bytes(),
               pv0 = pcov.bytes();

    // Where the seed block must end: T (npar + 1) steps on.
    quorvel_seed_block end{};
    {
        setrand_(&seed[0], &seed[1], &seed[2]);
        for (long s = 0; s < static_cast<long>(std::max(total, 0)) * (npar + 1); ++s)
            (void)runif_();
        end = rrunif_;
    }

    Outputs first{};
    for (int pass = 0; pass < 2; ++pass) {
        beta.copy_from(beta0);
        samples.fill_bytes(0x7f);  // same in both passes: unstored rows must stay so
        double accrate = -12345.0;
        fill_scratch(pass, patterns, prop, ufac, acopy, ainv, zwork, vv, diff, indx);
        rrunif_ = quorvel_seed_block{0, 0, 0};
        quorvel_test::clear_console();
        form.sampler(&niter, &nburn, &nthin, &nsave, &seed[0], &seed[1], &seed[2], propcov.data(),
                    &p, &nint, &npar, &m, &n, y.data(), x.data(), patterns.data(), beta.data(),
                    prop.data(), pmean.data(), pcov.data(), samples.data(), &accrate, ufac.data(),
                    acopy.data(), ainv.data(), zwork.data(), vv.data(), diff.data(), indx.data());
        FUZZ_CHECK(y.bytes() == y0 && x.bytes() == x0 && propcov.bytes() == pc0);
        FUZZ_CHECK(pmean.bytes() == pm0 && pcov.bytes() == pv0);
        FUZZ_CHECK(rrunif_.ix == end.ix && rrunif_.iy == end.iy && rrunif_.iz == end.iz);
        FUZZ_CHECK(console_lines() % 2 == 0);
        if (total <= 0) FUZZ_CHECK(beta.bytes() == beta0.bytes());
        for (idx j = 0; j < npar; ++j)
            for (idx r = std::min(stored, nsave); r < nsave; ++r) {
                unsigned char b[sizeof(double)];
                std::memcpy(b, samples.data() + j * nsave + r, sizeof b);
                for (unsigned char c : b) FUZZ_CHECK(c == 0x7f);
            }
        Outputs now{beta.bytes(), samples.bytes(), patterns.bytes(), accrate, rrunif_,
                    console_lines()};
        if (pass == 0) {
            first = now;
        } else {
            FUZZ_CHECK(now.beta == first.beta && now.samples == first.samples);
            FUZZ_CHECK(now.patterns == first.patterns && same_bits(now.accrate, first.accrate));
            FUZZ_CHECK(now.lines == first.lines);
        }
    }
    return 0;
}
