// prior_density.cpp - the normal log density of a fixed covariance at many
// points, for the samplers' prior.
//
// mvn_log_density recomputes the LU decomposition and the inverse of sigma
// at every point, although they depend on sigma alone.  Here they are made
// once (decompose_prior: the copy into acopy, invert into ainv, the
// log-determinant), and each point costs only diff = x - mu and the
// quadratic form (prior_log_density_at), formed as mvn_log_density forms
// them: one running sum over all n^2 elements of ainv, rows outer, each term
// (ainv(i,j) diff(i)) diff(j), then ((C - log|det|) - Q) / 2 with
// C = -(n log(2 pi)).  The results are the same bits, and since every
// repeated decomposition would write the same values, acopy, ainv, vv and
// indx hold what the repeated calls would leave.
//
// A sigma with a zero row: the decomposition prints "ERROR: inverting a
// zero matrix" / "in dludcmp subroutine" and leaves no inverse (ainv NaN,
// log|det| = -Inf, so the density is NaN); repeat_prior_report prints the
// two lines again where a repeated decomposition would.
#include "linalg/linalg.h"

#include <limits>

namespace quorvel::linalg {
namespace {

constexpr double log_two_pi = 1.8378770664093453;  // the Double nearest log(2 pi)

}  // namespace

PriorFactor decompose_prior(int n, const double* sigma, double* vv, double* acopy,
                            double* ainv, int* indx) noexcept {
    const index nn = n;
    if (nn >= 1)
        for (index k = 0; k < nn * nn; ++k) acopy[k] = sigma[k];
    PriorFactor f{n, 0.0, true};
    // invert tells a zero row only by its log-determinant, -Inf.  A matrix
    // that decomposes never gives it: every pivot is non-zero (a zero one
    // becomes 1e-22), so each log|u_ii| is finite or NaN.
    invert(acopy, n, ainv, &f.logdet, indx, vv);
    f.decomposed = !(nn >= 1 && f.logdet == -std::numeric_limits<double>::infinity());
    return f;
}

double prior_log_density_at(const PriorFactor& f, const double* x, const double* mu,
                            const double* ainv, double* diff) noexcept {
    const index nn = f.n;
    const double c = -(static_cast<double>(f.n) * log_two_pi);
    double q = 0.0;
    if (nn >= 1) {
        for (index i = 0; i < nn; ++i) diff[i] = x[i] - mu[i];
        for (index i = 0; i < nn; ++i)
            for (index j = 0; j < nn; ++j) q = q + (ainv[j * nn + i] * diff[i]) * diff[j];
    }
    return ((c - f.logdet) - q) * 0.5;
}

void repeat_prior_report(const PriorFactor& f) noexcept {
    if (!f.decomposed) report_zero_row();
}

}  // namespace quorvel::linalg
