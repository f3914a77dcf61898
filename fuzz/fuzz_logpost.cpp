// fuzz_logpost - the log posterior of the three forms (logposta_,
// logpostb_, logpostc_) under a multivariate normal prior.
// Counts inside the contract: m = 0 .. 6, n = 0 .. 16, p = 0 .. 3 (model C:
// p >= 1), nint = 0 .. m(m-1)/2 + 1; the prior dimension k follows from
// them, beta is sized max(k, parameter count), every other array exactly.
// The prior covariance is either a positive definite matrix, a matrix of
// arbitrary values or one with a zero row.  Checked: inputs are never
// written, the content of the scratch arrays on entry never changes the
// result, and the console shows only whole two-line messages.
#include <algorithm>

#include "fuzz_common.h"
#include "quorvel.h"

using namespace quorvel_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto [form, m, n, p] = consume_counts(in, 0, 6, 16, 3);
    const int pairs = quorvel_test::pair_count(m);
    const int nint = in.ConsumeIntegralInRange<int>(0, pairs + 1);
    const int prior_kind = in.ConsumeIntegralInRange<int>(0, 2);
    const bool edges = in.ConsumeBool();

    const int k = form.prior_dim(m, p, nint);
    const idx count = form.npar(m, p);
    const idx rows = idx{1} << m;

    Heap<int> y(idx{n} * m), patterns(rows * m), indx(k);
    Heap<double> x(idx{n} * p), beta(std::max<idx>(k, count)), pmean(k), pcov(idx{k} * k);
    Heap<double> vv(k), acopy(idx{k} * k), ainv(idx{k} * k), diff(k);
    for (idx i = 0; i < y.size(); ++i) y[i] = in.ConsumeIntegralInRange<int>(0, 1);
    fill_doubles(in, x, edges);
    fill_doubles(in, beta, edges);
    fill_doubles(in, pmean, edges);
    if (prior_kind == 0) {
        fill_positive_definite(in, k, pcov);
    } else {
        fill_doubles(in, pcov, edges);
        if (prior_kind == 2 && k > 0) {
            const idx r = in.ConsumeIntegralInRange<idx>(0, k - 1);
            for (idx j = 0; j < k; ++j) pcov[j * k + r] = 0.0;
        }
    }
    permuta_(&m, patterns.data());
    const auto in0 = y.bytes(), x0 = x.bytes(), b0 = beta.bytes(), pm0 = pmean.bytes(),
               pc0 = pcov.bytes(), t0 = patterns.bytes();

    double first = 0.0;
    long lines_first = 0;
    for (int pass = 0; pass < 2; ++pass) {
        fill_scratch(pass, vv, acopy, ainv, diff, indx);
        quorvel_test::clear_console();
        double logpost = -12345.0;
        form.logpost(&p, &nint, beta.data(), pmean.data(), pcov.data(), &n, &m, y.data(), x.data(),
                    patterns.data(), &logpost, vv.data(), acopy.data(), ainv.data(), diff.data(),
                    indx.data());
        FUZZ_CHECK(y.bytes() == in0 && x.bytes() == x0 && beta.bytes() == b0);
        FUZZ_CHECK(pmean.bytes() == pm0 && pcov.bytes() == pc0 && patterns.bytes() == t0);
        FUZZ_CHECK(console_lines() == 0 || console_lines() == 2);
        if (prior_kind == 2 && k > 0) FUZZ_CHECK(console_lines() == 2);
        if (pass == 0) first = logpost, lines_first = console_lines();
        else FUZZ_CHECK(same_bits(first, logpost) && lines_first == console_lines());
    }
    return 0;
}
