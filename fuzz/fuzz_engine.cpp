// fuzz_engine - the derivative engine of the package's own code
// (src/ext/engine): grouping, log-likelihood with score and information,
// per-observation scores, and the normal prior.
// Counts inside the contract: m = 0 .. 8, n = 0 .. 24, p = 0 .. 4 (model C:
// p >= 1), weights >= 0 (zeros common); every array sized exactly from
// them, the workspace included.  Checked: inputs are never written; at most
// n groups, each of positive weight; the compact groups give the bits of
// the dense ones; the information is symmetric to the bit; and with moderate inputs, 0/1 outcomes and unit weights the value is
// minus the library's own negative log-likelihood, the score is finite and
// the per-observation scores add up to it.
#include <cmath>

#include "ext/engine/engine.h"
#include "fuzz_common.h"
#include "quorvel.h"

using namespace quorvel_fuzz;
namespace eng = quorvel::engine;

namespace {

using NegLL = void (*)(const int*, const int*, const int*, const int*, const int*, const double*,
                       const double*, int*, double*);

bool close(double a, double b, double tol) {
    return std::fabs(a - b) <= tol * (1.0 + std::fabs(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int form = in.ConsumeIntegralInRange<int>(0, 2);
    const int m = in.ConsumeIntegralInRange<int>(0, 8);
    const int n = in.ConsumeIntegralInRange<int>(0, 24);
    const int p = in.ConsumeIntegralInRange<int>(form == 2 ? 1 : 0, 4);
    const bool edges = in.ConsumeBool();
    const bool unit = in.ConsumeBool();
    const eng::Shape s{static_cast<eng::Form>(form), m, p};
    const idx k = eng::param_count(s), q = eng::stat_count(m);

    Heap<int> y(idx{n} * m);
    Heap<double> x(idx{n} * p), w(n), beta(k);
    bool binary = true;
    for (idx i = 0; i < y.size(); ++i) {
        y[i] = in.ConsumeIntegralInRange<int>(0, 9) == 0 ? in.ConsumeIntegralInRange<int>(-3, 3)
                                                        : in.ConsumeIntegralInRange<int>(0, 1);
        binary = binary && (y[i] == 0 || y[i] == 1);
    }
    // Repeated covariate rows are common: a row copies an earlier one.
    for (idx i = 0; i < n; ++i) {
        const idx from = i > 0 && in.ConsumeBool() ? in.ConsumeIntegralInRange<idx>(0, i - 1) : i;
        for (idx c = 0; c < p; ++c)
            x[c * n + i] = from != i ? x[c * n + from] : edges ? pick_double(in) : pick_moderate(in);
    }
    for (idx i = 0; i < n; ++i)
        w[i] = unit ? 1.0 : in.ConsumeIntegralInRange<int>(0, 3) == 0 ? 0.0
                                                                    : pick_moderate(in, 3.0) + 3.0;
    fill_doubles(in, beta, edges);
    const auto y0 = y.bytes(), x0 = x.bytes(), w0 = w.bytes(), b0 = beta.bytes();

    Heap<double> gx(idx{n} * p), gt(idx{n} * q), gw(n);
    Heap<eng::index> gwork(eng::group_work_size(s, n));
    const idx g = eng::group_rows(s, n, y.data(), x.data(), w.data(), gx.data(), gt.data(),
                                  gw.data(), gwork.data());
    FUZZ_CHECK(g >= 0 && g <= n);
    for (idx i = 0; i < g; ++i) FUZZ_CHECK(gw[i] > 0.0);

    const eng::Groups groups{s, g, gx.data(), gt.data(), gw.data()};
    Heap<double> work(eng::workspace_size(s)), grad(k), info(k * k);
    fill_garbage(work);
    double value = 0.0;
    FUZZ_CHECK(eng::log_likelihood(groups, beta.data(), &value, {grad.data(), info.data()},
                                   work.data()) == eng::Status::ok);
    for (idx a = 0; a < k; ++a)
        for (idx b = 0; b < k; ++b)
            FUZZ_CHECK(same_bits(info[a * k + b], info[b * k + a]));

    {
        const eng::Prepared compact = eng::prepare(s, n, y.data(), x.data(), w.data());
        FUZZ_CHECK(compact.ngroups == g);
        Heap<double> grad2(k), info2(k * k);
        double value2 = 0.0;
        FUZZ_CHECK(eng::log_likelihood(compact.view(), beta.data(), &value2,
                                       {grad2.data(), info2.data()}, work.data()) ==
                   eng::Status::ok);
        FUZZ_CHECK(same_bits(value, value2));
        for (idx a = 0; a < k; ++a) FUZZ_CHECK(same_bits(grad[a], grad2[a]));
        for (idx e = 0; e < k * k; ++e) FUZZ_CHECK(same_bits(info[e], info2[e]));
    }

    Heap<double> scores(idx{n} * k);
    FUZZ_CHECK(eng::observation_scores(s, n, y.data(), x.data(), w.data(), beta.data(),
                                       scores.data(), work.data()) == eng::Status::ok);
    FUZZ_CHECK(y.bytes() == y0 && x.bytes() == x0 && w.bytes() == w0 && beta.bytes() == b0);

    if (!edges) {
        FUZZ_CHECK(std::isfinite(value));
        for (idx a = 0; a < k; ++a) {
            FUZZ_CHECK(std::isfinite(grad[a]));
            double sum = 0.0, scale = 1.0;
            for (idx i = 0; i < n; ++i) {
                sum += scores[a * n + i];
                scale += std::fabs(scores[a * n + i]);
            }
            FUZZ_CHECK(std::fabs(sum - grad[a]) <= 1e-9 * scale);
            FUZZ_CHECK(info[a * k + a] >= -1e-9 * (1.0 + std::fabs(info[a * k + a])));
        }
        if (unit && binary && m >= 1 && n >= 1) {
            const NegLL f = form == 0 ? cloga_ : form == 1 ? clogb_ : clogc_;
            const int nint = m * (m - 1) / 2;
            Heap<int> patterns((idx{1} << m) * m);
            double negll = 0.0;
            f(&m, &n, &p, &nint, y.data(), x.data(), beta.data(), patterns.data(), &negll);
            FUZZ_CHECK(close(value, -negll, 1e-9));
        }
    }

    // The prior from the information plus the identity: positive definite.
    if (!edges && k >= 1) {
        Heap<double> cov(k * k), precision(k * k), pwork(k * k);
        for (idx e = 0; e < k * k; ++e) cov[e] = info[e];
        for (idx a = 0; a < k; ++a) cov[a * k + a] += 1.0;
        double log_const = 0.0;
        FUZZ_CHECK(eng::make_normal_prior(k, cov.data(), precision.data(), &log_const,
                                          pwork.data()));
        FUZZ_CHECK(std::isfinite(log_const));
    }
    return 0;
}
